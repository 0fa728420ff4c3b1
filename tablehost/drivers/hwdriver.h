// The hardware driver "HWD0:": its version text and the pool variables that other programs of the
// controller read. The server starts without it; calls then fail and are printed.
#pragma once

#include <cstddef>

#include "plat/types.h"

class CHwDriver {
public:
    CHwDriver() = default;
    ~CHwDriver() { Close(); }
    CHwDriver(const CHwDriver&) = delete;
    CHwDriver& operator=(const CHwDriver&) = delete;

    // Opens "HWD0:", registering the driver and trying once more when absent; "Driver create failed".
    bool Open();
    void Close();
    bool IsOpen() const { return mHandle != INVALID_HANDLE_VALUE; }
    // Version text (control 0x30000) into out; false and an empty text on failure.
    bool GetVersion(char* out, size_t size);
    // Pool variable n := text (terminated); "SetPoolVar failed" with the last error.
    bool SetPoolVar(DWORD n, const char* text);

    HANDLE Handle() const { return mHandle; }

private:
    HANDLE mHandle = INVALID_HANDLE_VALUE;
};
