// Reboot. KernelIoControl(IOCTL_HAL_REBOOT) records a warm reboot request, and the keyboard
// controller reset (0xFE to port 0x64) a cold one, in run/reboot under the root: a line
// "warm|cold cmos0f=<byte> pid=<pid> program=<name>". The calling process then ends with exit
// status k7::reboot::kExitStatus; the supervisor restarts the controller's programs.
#pragma once

#include "plat/types.h"

#define IOCTL_HAL_REBOOT 0x0101003Cu

BOOL KernelIoControl(DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD returned);

namespace k7::reboot {
constexpr int kExitStatus = 86;
// Records the request and ends the process (does not return).
[[noreturn]] void Request(bool cold);
// For tests that must observe the request without ending: a hook called instead of ending the
// process (the request is still recorded). Null restores the default.
using Hook = void (*)(bool cold);
void SetHook(Hook hook);
}  // namespace k7::reboot
