// Stand-in for the hardware driver ("hwdrv.dll", HWD0:): a version text and the hardware pool
// variables, each kept as a file dev/pool/<n> under the root.
#include <cstdio>
#include <cstring>
#include <string>

#include "device_handles.h"
#include "durable_file.h"
#include "plat/root.h"

namespace k7::devices {
namespace {

constexpr DWORD kGetVersion = 0x30000;
constexpr DWORD kSetPoolVarFirst = 0xF00000;
constexpr DWORD kSetPoolVarLast = 0xFFFFFF;
constexpr char kVersion[] = "HWD 1.00";

class HwInstance : public DeviceInstance {
public:
    bool IoControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned,
                   DWORD* err) override {
        *returned = 0;
        if (code == kGetVersion) {
            if (!out || outSize < sizeof kVersion) {
                *err = ERROR_INSUFFICIENT_BUFFER;
                return false;
            }
            memcpy(out, kVersion, sizeof kVersion);
            *returned = sizeof kVersion;
            return true;
        }
        if (code >= kSetPoolVarFirst && code <= kSetPoolVarLast) {
            // The text must be terminated inside the buffer the caller named.
            const char* text = static_cast<const char*>(in);
            const void* nul = text && inSize ? memchr(text, 0, inSize) : nullptr;
            if (!nul) {
                *err = ERROR_INVALID_PARAMETER;
                return false;
            }
            std::string value(text, static_cast<const char*>(nul) - text);
            char file[32];
            snprintf(file, sizeof file, "dev/pool/%u", code - kSetPoolVarFirst);
            return WriteFileDurably(RootFile(file), value, err);
        }
        *err = ERROR_INVALID_FUNCTION;
        return false;
    }
};

class HwDriver : public Driver {
public:
    std::unique_ptr<DeviceInstance> Open(const std::string&, DWORD, DWORD*) override {
        return std::make_unique<HwInstance>();
    }
};

}  // namespace

std::shared_ptr<Driver> MakeHwDriver() { return std::make_shared<HwDriver>(); }

}  // namespace k7::devices
