// Stream devices: CreateFileW("XXXn:") opens a device, DeviceIoControl, ReadFile, WriteFile and
// CloseHandle work on it. A device is present when it is built in (the root's
// HKEY_LOCAL_MACHINE\Drivers\BuiltIn\<name> keys with "Prefix", "Index" and "Dll" values; without
// that key the flash driver FLS1: and the hardware driver HWD0: are built in), when a program of the
// root registered it (RegisterDevice, kept under run/ until the next boot), or, for devices that are
// endpoints of the root (COMn:, LONn:, CAPn:, SQL0:), when their entry under dev/ exists and a
// driver for it is known. Drivers are known by library name ("reqdrv.dll", "hwdrv.dll",
// "serial.dll", "flash.dll", ...); a library without a driver fails with ERROR_MOD_NOT_FOUND.
#pragma once

#include <memory>
#include <string>

#include "plat/types.h"

BOOL DeviceIoControl(HANDLE h, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                     LPDWORD returned, void* overlapped);
// prefix: three letters; index 0..9; dll: the driver library. Null with the last error on failure
// (ERROR_ALREADY_EXISTS when the name is present, ERROR_MOD_NOT_FOUND for an unknown library).
HANDLE RegisterDevice(LPCWSTR prefix, DWORD index, LPCWSTR dll, DWORD context);
BOOL DeregisterDevice(HANDLE h);

namespace k7::devices {

// One open instance of a stream device. Results as the platform calls: false with an error code.
class DeviceInstance {
public:
    virtual ~DeviceInstance() = default;
    virtual bool IoControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned,
                           DWORD* err) {
        (void)code; (void)in; (void)inSize; (void)out; (void)outSize; (void)returned;
        *err = ERROR_INVALID_FUNCTION;
        return false;
    }
    virtual bool Read(void* buf, DWORD n, DWORD* got, DWORD* err) {
        (void)buf; (void)n; *got = 0;
        *err = ERROR_INVALID_FUNCTION;
        return false;
    }
    virtual bool Write(const void* buf, DWORD n, DWORD* put, DWORD* err) {
        (void)buf; (void)n; *put = 0;
        *err = ERROR_INVALID_FUNCTION;
        return false;
    }
    // Called when the handle is closed (may interrupt a blocked Read of another thread).
    virtual void Close() {}
};

// A driver: opens instances of a device "XXXn:". `name` is like "SQL0".
class Driver {
public:
    virtual ~Driver() = default;
    // Is the device there without registration (its endpoint under dev/ exists)?
    virtual bool Present(const std::string& name) { (void)name; return false; }
    virtual std::unique_ptr<DeviceInstance> Open(const std::string& name, DWORD access, DWORD* err) = 0;
};

// Makes a driver known under a library name ("reqdrv.dll"), compared without regard to case.
// Built-in stand-ins register themselves; areas added later (serial, request driver, LON, CAPI)
// add theirs the same way.
void AddDriver(const std::string& dll, std::shared_ptr<Driver> driver);
// The driver that serves a device name now ("FLS1"), or null when the device is absent.
std::shared_ptr<Driver> DriverFor(const std::string& name);

}  // namespace k7::devices
