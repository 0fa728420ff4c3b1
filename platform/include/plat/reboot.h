// Reboot. KernelIoControl(IOCTL_HAL_REBOOT) records a warm reboot request, and the keyboard
// controller reset (0xFE to port 0x64) a cold one, in run/reboot under the root: one line per
// request, appended and durable, "warm|cold cmos0f=0x<two hex digits> pid=<pid> program=<name>"
// (the CMOS shutdown byte as it stood at the request, the Linux process id and the program file's
// name). The calling process then ends with exit status k7::reboot::kExitStatus; the supervisor
// restarts the controller's programs. Other KernelIoControl codes fail with ERROR_NOT_SUPPORTED.
#pragma once

#include "plat/types.h"

#define IOCTL_HAL_REBOOT 0x0101003Cu

BOOL KernelIoControl(DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD returned);

namespace k7::reboot {
constexpr int kExitStatus = 86;
// Records the request and ends the process (does not return). A hook that is set sees the request
// first; the process ends all the same.
[[noreturn]] void Request(bool cold);
// Records the request; then calls the hook and returns when one is set, else ends the process.
// KernelIoControl and the keyboard reset go through here, so with a hook set they return to their
// caller (KernelIoControl with TRUE) as if the reboot had not taken place.
void RequestOrHook(bool cold);
// For tests that must observe the request without ending: a hook called instead of ending the
// process (the request is still recorded). Null restores the default.
using Hook = void (*)(bool cold);
void SetHook(Hook hook);
}  // namespace k7::reboot
