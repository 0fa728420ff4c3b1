// The comm calls of plat/serial.h: each is one device control on the port handle.
#include "plat/serial.h"

#include "plat/devices.h"
#include "serial_ioctl.h"

namespace {

// Passes no OVERLAPPED, so the calls here return only when the device control is done;
// DeviceIoControl then needs a place for the byte count, which is dropped. The cast only fits the
// parameter type.
BOOL control(HANDLE h, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize) {
    DWORD returned = 0;
    return DeviceIoControl(h, code, const_cast<void*>(in), inSize, out, outSize, &returned, nullptr);
}

// Answers a null pointer before the device is reached, leaving the reason for GetLastError.
BOOL missing() {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

}  // namespace

BOOL GetCommState(HANDLE h, DCB* dcb) {
    if (!dcb) return missing();
    return control(h, k7::serial::kGetDcb, nullptr, 0, dcb, sizeof *dcb);
}

BOOL SetCommState(HANDLE h, const DCB* dcb) {
    if (!dcb) return missing();
    return control(h, k7::serial::kSetDcb, dcb, sizeof *dcb, nullptr, 0);
}

BOOL GetCommTimeouts(HANDLE h, COMMTIMEOUTS* t) {
    if (!t) return missing();
    return control(h, k7::serial::kGetTimeouts, nullptr, 0, t, sizeof *t);
}

BOOL SetCommTimeouts(HANDLE h, const COMMTIMEOUTS* t) {
    if (!t) return missing();
    return control(h, k7::serial::kSetTimeouts, t, sizeof *t, nullptr, 0);
}

BOOL GetCommModemStatus(HANDLE h, LPDWORD status) {
    if (!status) return missing();
    return control(h, IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, status, sizeof *status);
}

// An unknown function code is not caught here; the driver refuses it with ERROR_INVALID_PARAMETER.
BOOL EscapeCommFunction(HANDLE h, DWORD func) {
    return control(h, k7::serial::kEscape, &func, sizeof func, nullptr, 0);
}

// Both outputs may be null. The driver forgets the errors as it reports them, so a call with
// errors null still clears them, and on failure neither output is touched.
BOOL ClearCommError(HANDLE h, LPDWORD errors, COMSTAT* stat) {
    k7::serial::CommErrorReport r{};
    if (!control(h, k7::serial::kClearError, nullptr, 0, &r, sizeof r)) return FALSE;
    if (errors) *errors = r.errors;
    if (stat) *stat = r.stat;
    return TRUE;
}

BOOL PurgeComm(HANDLE h, DWORD flags) {
    return control(h, k7::serial::kPurge, &flags, sizeof flags, nullptr, 0);
}

BOOL SetCommMask(HANDLE h, DWORD mask) {
    return control(h, k7::serial::kSetMask, &mask, sizeof mask, nullptr, 0);
}

BOOL GetCommMask(HANDLE h, LPDWORD mask) {
    if (!mask) return missing();
    return control(h, k7::serial::kGetMask, nullptr, 0, mask, sizeof *mask);
}

// Blocks until the driver's wait ends; the overlapped argument is ignored. Success with zero
// events means that the mask was set anew meanwhile.
BOOL WaitCommEvent(HANDLE h, LPDWORD events, LPOVERLAPPED) {
    if (!events) return missing();
    *events = 0;
    return control(h, k7::serial::kWaitEvent, nullptr, 0, events, sizeof *events);
}

// The driver gets the pair in this order, input size first.
BOOL SetupComm(HANDLE h, DWORD inQueue, DWORD outQueue) {
    DWORD sizes[2] = {inQueue, outQueue};
    return control(h, k7::serial::kSetup, sizes, sizeof sizes, nullptr, 0);
}
