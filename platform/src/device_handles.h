// Seam between the file calls and the device framework: CreateFileW hands names of the form
// "XXXn:" (three letters, one digit, a colon, nothing else; any case) to OpenDeviceHandle, and
// ReadFile, WriteFile and CloseHandle of a device handle reach its DeviceInstance.
#pragma once

#include <memory>
#include <string>

#include "handles.h"
#include "plat/devices.h"

namespace k7 {

class DeviceHandleObj : public KObject {
public:
    explicit DeviceHandleObj(std::unique_ptr<devices::DeviceInstance> inst)
        : KObject(KType::Device), instance(std::move(inst)) {}
    void OnClose() override { instance->Close(); }
    std::unique_ptr<devices::DeviceInstance> instance;
};

// True for a device name ("COM1:", "sql0:"); `name` then holds the upper-case "COM1".
bool ParseDeviceName(LPCWSTR path, std::string* name);
// Opens the device, or null with the last error set (ERROR_DEV_NOT_EXIST when it is absent,
// ERROR_MOD_NOT_FOUND when its library has no driver here, or the driver's own error).
HANDLE OpenDeviceHandle(const std::string& name, DWORD access);

namespace devices {
// The stand-in drivers of the platform itself ("flash.dll", "hwdrv.dll"), entered in the driver
// table on its first use (so they are there however the platform is linked); a driver added later
// under the same library name replaces them.
std::shared_ptr<Driver> MakeFlashDriver();
std::shared_ptr<Driver> MakeHwDriver();
}  // namespace devices

}  // namespace k7
