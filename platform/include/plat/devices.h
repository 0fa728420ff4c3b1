// Stream devices: CreateFileW("XXXn:") opens a device, DeviceIoControl, ReadFile, WriteFile and
// CloseHandle work on it. A device is present when it is built in (the root's
// HKEY_LOCAL_MACHINE\Drivers\BuiltIn\<name> keys with "Prefix", "Index" and "Dll" values; without
// that key the flash driver FLS1: and the hardware driver HWD0: are built in), when a program of the
// root registered it (RegisterDevice, kept under run/ until the next boot), or, for devices that are
// endpoints of the root (COMn:, LONn:, CAPn:, SQL0:), when their entry under dev/ exists and a
// driver for it is known. Drivers are known by library name ("reqdrv.dll", "hwdrv.dll",
// "serial.dll", "flash.dll", ...); a library without a driver fails with ERROR_MOD_NOT_FOUND.
//
// Built-in list: every subkey of Drivers\BuiltIn with a "Prefix" (text, three letters), an "Index"
// (DWORD 0..9) and a "Dll" (text) value is a device; subkeys without them (settings of other
// drivers) are not. The defaults FLS1: and HWD0: hold while no subkey names a device. Devices are
// looked up in this order: registration, built-in list, endpoint. A registration may take over a
// device that is there only through its endpoint under dev/ (a program that registers "serial.dll"
// for COM1: while dev/COM1 exists), not a registered or built-in one.
// CreateFileW of an absent device fails with ERROR_DEV_NOT_EXIST; of a device whose library has no
// driver in this process with ERROR_MOD_NOT_FOUND.
//
// Stand-ins: "flash.dll" (FLS1:, and DSK1: where the root lists it) answers 0x80530004 (prepare
// for a reboot, recorded in run/prepared/<name>), 0x80530006 (store the registry in flash) and
// 0x80530007 (delete it); a file dev/<name>.refuse listing codes in hex, one per line, makes them
// fail with ERROR_GEN_FAILURE (for tests). "hwdrv.dll" (HWD0:) answers 0x30000 with its version
// text and 0xF00000 + n by storing the terminated text of its in-buffer as pool variable n in the
// file dev/pool/<n>.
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
    // Is the device there without registration (its endpoint under dev/ exists)? Every driver is
    // asked about every name, so a driver answers true only for names of its own kind ("SQL0", not
    // "COM1") and only while their endpoint exists.
    virtual bool Present(const std::string& name) { (void)name; return false; }
    virtual std::unique_ptr<DeviceInstance> Open(const std::string& name, DWORD access, DWORD* err) = 0;
};

// Makes a driver known under a library name ("reqdrv.dll"), compared without regard to case.
// Built-in stand-ins register themselves; areas added later (serial, request driver, LON, CAPI)
// add theirs the same way.
void AddDriver(const std::string& dll, std::shared_ptr<Driver> driver);
// The driver that serves a device name now ("FLS1"), or null when the device is absent.
std::shared_ptr<Driver> DriverFor(const std::string& name);

// What the controller does at boot: registrations and reboot preparations of the last run are gone.
void Boot();

}  // namespace k7::devices
