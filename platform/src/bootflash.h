// Shared between the port emulation and the boot-flash chip: the chipset's write enable and the
// image files under dev/ that both keep. Internal to platform/.
#pragma once

#include <string>

#include "plat/types.h"

namespace k7::portio {

// The chipset's boot-flash write enable (register 0x21 behind ports 0x22/0x23), per process.
void SetFlashWriteEnable(bool on);
bool FlashWriteEnabled();

// Opens (read-write) an image file of the given size, creating or extending it with `fill`
// durably; the open file descriptor, or -1 with errno set.
int OpenImage(const std::string& path, size_t size, unsigned char fill);

// Writes all of buf at off and makes it durable.
bool WriteDurable(int fd, const void* buf, size_t len, off_t off);

}  // namespace k7::portio
