/*
 * Restarts the controller in a fixed order: flash driver, CMOS byte, then the reset itself. A
 * refusal by the flash driver ends the call before CMOS is touched, while a device that can't be
 * opened is only logged.
 */
#include "reboot.h"

#include "plat/devices.h"
#include "plat/files.h"
#include "plat/portio.h"
#include "plat/reboot.h"
#include "plat/sync.h"
#include "shell.h"

namespace k7shell {
namespace {

constexpr DWORD kFlashPrepareReboot = 0x80530004;

using k7::portio::Port;

}  // namespace

void Reboot(int mode) {
    HANDLE flash = CreateFileW(u"FLS1:", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (flash != INVALID_HANDLE_VALUE) {
        DWORD returned = 0;
        if (!DeviceIoControl(flash, kFlashPrepareReboot, nullptr, 0, nullptr, 0, &returned, nullptr)) {
            CloseHandle(flash);
            return;
        }
        Sleep(2000);
        CloseHandle(flash);
    } else {
        Dbg(kZoneError, "(ReBoot) ERROR Can't open FLS1 !\r\n");
    }
    // Port 0x70 selects the CMOS register that the next write to 0x71 fills, so this order must
    // stay.
    WRITE_PORT_UCHAR(Port(0x70), 0x0F);
    WRITE_PORT_UCHAR(Port(0x71), static_cast<UCHAR>(mode));
    Sleep(1000);
    if (mode == kWarmBoot) {
        DWORD returned = 0;
        KernelIoControl(IOCTL_HAL_REBOOT, nullptr, 0, nullptr, 0, &returned);
    } else {
        // Processor reset through the keyboard controller.
        WRITE_PORT_UCHAR(Port(0x64), 0xFE);
    }
}

}  // namespace k7shell
