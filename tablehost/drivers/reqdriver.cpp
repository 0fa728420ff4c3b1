/*
 * Connects the server to its request device. Open comes first, then BecomeServer announces the
 * process as the server, and after that Read and Write move whole packets, header included.
 */
#include "drivers/reqdriver.h"

#include <cstdio>

#include "plat/devices.h"
#include "plat/files.h"
#include "plat/reqdrv.h"
#include "plat/sync.h"
#include "server/debugout.h"

namespace {

HANDLE openDevice() {
    return CreateFileW(u"SQL0:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

}  // namespace

bool CReqDriver::Open() {
    mHandle = openDevice();
    if (mHandle != INVALID_HANDLE_VALUE) return true;
    RegisterDevice(u"SQL", 0, u"reqdrv.dll", 0);
    // Waits a second after every failed try, the last one too, so giving up takes about 3 seconds.
    for (int i = 0; i < 3; ++i) {
        mHandle = openDevice();
        if (mHandle != INVALID_HANDLE_VALUE) return true;
        Sleep(1000);
    }
    return printError("SQL_Driver create failed");
}

bool CReqDriver::BecomeServer() {
    DWORD n = 0;
    if (!DeviceIoControl(mHandle, REQDRV_IOCTL_SETSERVER, nullptr, 0, nullptr, 0, &n, nullptr))
        return printError("SetServer failed");
    // Four bytes without a terminator.
    char id[4] = {'T', 'a', 'b', 's'};
    if (!DeviceIoControl(mHandle, REQDRV_IOCTL_SETIDSTR, id, sizeof id, nullptr, 0, &n, nullptr))
        return printError("SetIdStr failed");
    return true;
}

bool CReqDriver::GetVersion(char* out, size_t size) {
    if (!out || size == 0) return false;
    char buf[32] = {};
    DWORD n = 0;
    bool ok = DeviceIoControl(mHandle, REQDRV_IOCTL_VERSION, nullptr, 0, buf, sizeof buf, &n, nullptr) != 0;
    buf[sizeof buf - 1] = 0;
    snprintf(out, size, "%s", ok ? buf : "");
    return ok;
}

bool CReqDriver::Read(RequestPacket* packet, DWORD* got) {
    *got = 0;
    // Asks for 2999 of the packet's 3000 bytes. The text is not terminated here; the caller does
    // that from *got.
    return ReadFile(mHandle, packet, static_cast<DWORD>(kPacketReadSize), got, nullptr) != 0;
}

bool CReqDriver::Write(const RequestPacket* packet, DWORD len) {
    DWORD put = 0;
    // len counts from the header on: a text of 3 characters needs 19.
    return WriteFile(mHandle, packet, len, &put, nullptr) != 0;
}
