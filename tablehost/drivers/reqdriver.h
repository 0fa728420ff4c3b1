// The table server's end of the request driver "SQL0:": opening it (registering the driver when the
// device is absent), becoming its server, reading requests and writing answers. One instance for the
// process; the handle is never closed (other programs keep the device while the server lives).
#pragma once

#include "drivers/requestpacket.h"
#include "plat/types.h"

class CReqDriver {
public:
    CReqDriver() = default;
    CReqDriver(const CReqDriver&) = delete;
    CReqDriver& operator=(const CReqDriver&) = delete;

    // Opens "SQL0:"; when that fails registers the device and tries up to 3 more times, 1000 ms apart.
    bool Open();
    // SetServer (42), then SetIdStr (5) with "Tabs"; each failure is printed with its text.
    bool BecomeServer();
    // Version text (control 1) into out (32 bytes); false and an empty text on failure.
    bool GetVersion(char* out, size_t size);
    // One request into the packet; *got bytes (0: none came in time).
    bool Read(RequestPacket* packet, DWORD* got);
    // One answer of len bytes; the last error tells why a write failed.
    bool Write(const RequestPacket* packet, DWORD len);

    HANDLE Handle() const { return mHandle; }

private:
    HANDLE mHandle = INVALID_HANDLE_VALUE;
};
