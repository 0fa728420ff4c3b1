// Programs that the shell starts when it starts itself: those of the registry key
// "\Software\Varnolt\k7shell\AutoStart" (Launch00-Launch99 with Param00-Param99), then those of the
// flash folder's sys.ini (section "Autostart", Launch01-Launch99 with Param01-Param99). A failed
// start is traced and the next entry is tried; every attempt is followed by a pause of 100 ms.
#pragma once

#include "plat/types.h"

namespace k7shell {

void StartRegistryPrograms();
// flashFolder without leading backslash ("VarnFlash"). A sys.ini value without a backslash names
// a program of the flash folder.
void StartSysIniPrograms(const WCHAR* flashFolder);

}  // namespace k7shell
