/*
 * Talks to a device driver through control calls on one handle, which Open obtains, if need be
 * after registering the driver, and Close gives back. The other calls pass that handle on as it
 * is.
 */
#include "drivers/hwdriver.h"

#include <cstdio>
#include <cstring>

#include "plat/devices.h"
#include "plat/files.h"
#include "server/debugout.h"

namespace {

constexpr DWORD kHwdVersion = 0x30000;
constexpr DWORD kHwdPoolVarBase = 0xF00000;

HANDLE openDevice() {
    return CreateFileW(u"HWD0:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

}  // namespace

bool CHwDriver::Open() {
    // Lets go of an earlier handle, so opening again does not leak it.
    Close();
    mHandle = openDevice();
    if (mHandle == INVALID_HANDLE_VALUE) {
        // The result is not looked at, because the second open shows whether it helped.
        RegisterDevice(u"HWD", 0, u"hwdrv.dll", 0);
        mHandle = openDevice();
    }
    if (mHandle == INVALID_HANDLE_VALUE) return printError("Driver create failed");
    return true;
}

void CHwDriver::Close() {
    if (mHandle != INVALID_HANDLE_VALUE) CloseHandle(mHandle);
    mHandle = INVALID_HANDLE_VALUE;
}

bool CHwDriver::GetVersion(char* out, size_t size) {
    if (!out || size == 0) return false;
    char buf[32] = {};
    DWORD n = 0;
    bool ok = DeviceIoControl(mHandle, kHwdVersion, nullptr, 0, buf, sizeof buf, &n, nullptr) != 0;
    buf[sizeof buf - 1] = 0;
    snprintf(out, size, "%s", ok ? buf : "");
    return ok;
}

bool CHwDriver::SetPoolVar(DWORD n, const char* text) {
    DWORD ret = 0;
    char* in = const_cast<char*>(text ? text : "");
    // The length includes the terminator: "ab" sends 3 bytes, a null text 1. Variable 5 uses
    // control 0xF00005.
    if (!DeviceIoControl(mHandle, kHwdPoolVarBase + n, in, static_cast<DWORD>(strlen(in) + 1), nullptr, 0, &ret,
                         nullptr))
        return printErrorInt("SetPoolVar failed", static_cast<int>(GetLastError()));
    return true;
}
