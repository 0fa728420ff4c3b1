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
// Opens the device, or null with the last error set (ERROR_DEV_NOT_EXIST / ERROR_FILE_NOT_FOUND
// when it is absent).
HANDLE OpenDeviceHandle(const std::string& name, DWORD access);

}  // namespace k7
