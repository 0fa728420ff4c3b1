// Stand-in for the flash file system driver ("flash.dll": FLS1:, and DSK1: on roots that list it).
// Its controls store and delete the registry copy in flash and prepare for a reboot.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "device_handles.h"
#include "durable_file.h"
#include "plat/registry.h"
#include "plat/root.h"

namespace k7::devices {
namespace {

constexpr DWORD kPrepareReboot = 0x80530004;
constexpr DWORD kStoreRegistry = 0x80530006;
constexpr DWORD kDeleteRegistry = 0x80530007;

// Codes listed in dev/<name>.refuse (hex, one per line) fail, so tests can see the refusal paths.
bool refused(const std::string& name, DWORD code) {
    std::string text;
    DWORD err = 0;
    if (!ReadWholeFile(RootFile("dev/" + name + ".refuse"), &text, &err)) return false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        char* end = nullptr;
        unsigned long v = strtoul(line.c_str(), &end, 16);
        if (end != line.c_str() && v == code) return true;
    }
    return false;
}

class FlashInstance : public DeviceInstance {
public:
    explicit FlashInstance(std::string name) : name_(std::move(name)) {}

    bool IoControl(DWORD code, const void*, DWORD, void*, DWORD, DWORD* returned, DWORD* err) override {
        *returned = 0;
        if (code != kPrepareReboot && code != kStoreRegistry && code != kDeleteRegistry) {
            *err = ERROR_INVALID_FUNCTION;
            return false;
        }
        if (refused(name_, code)) {
            *err = ERROR_GEN_FAILURE;
            return false;
        }
        bool ok = false;
        if (code == kStoreRegistry) {
            ok = registry::SaveToFlash();
        } else if (code == kDeleteRegistry) {
            ok = registry::DeleteFromFlash();
        } else {
            char line[64];
            snprintf(line, sizeof line, "prepared pid=%d\n", static_cast<int>(getpid()));
            ok = WriteFileDurably(RootFile("run/prepared/" + name_), line, err);
            return ok;
        }
        if (!ok) *err = GetLastError() ? GetLastError() : ERROR_GEN_FAILURE;
        return ok;
    }

private:
    std::string name_;
};

class FlashDriver : public Driver {
public:
    std::unique_ptr<DeviceInstance> Open(const std::string& name, DWORD, DWORD*) override {
        return std::make_unique<FlashInstance>(name);
    }
};

}  // namespace

std::shared_ptr<Driver> MakeFlashDriver() { return std::make_shared<FlashDriver>(); }

}  // namespace k7::devices
