// The controller's operating-system interface as the deliverables use it, all areas at once.
#pragma once

#include "plat/clock.h"
#include "plat/debug.h"
#include "plat/devices.h"
#include "plat/files.h"
#include "plat/iphlpapi.h"
#include "plat/mapping.h"
#include "plat/portio.h"
#include "plat/reboot.h"
#include "plat/registry.h"
#include "plat/root.h"
#include "plat/sync.h"
#include "plat/text.h"
#include "plat/time.h"
#include "plat/types.h"
#include "plat/version.h"
#include "plat/winsock.h"
