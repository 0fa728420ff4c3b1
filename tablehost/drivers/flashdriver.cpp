/*
 * Sends one commit control to the flash device on a handle that lives only for the call.
 */
#include "drivers/flashdriver.h"

#include "plat/devices.h"
#include "plat/files.h"
#include "server/debugout.h"

namespace flashdrv {

bool Commit() {
    constexpr DWORD kFlashCommit = 0x80530006u;
    HANDLE h = CreateFileW(u"FLS1:", 0, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return printErrorInt("FLS1: open failed", static_cast<int>(GetLastError()));
    DWORD n = 0;
    bool ok = DeviceIoControl(h, kFlashCommit, nullptr, 0, nullptr, 0, &n, nullptr) != 0;
    // Printed before CloseHandle, which could replace the last error.
    if (!ok) printErrorInt("FLS1: commit failed", static_cast<int>(GetLastError()));
    CloseHandle(h);
    return ok;
}

}  // namespace flashdrv
