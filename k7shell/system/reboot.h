// Reboot of the controller: the flash driver prepares for it, the CMOS shutdown byte tells the
// boot loader the kind, then the kernel (warm) or the keyboard controller (cold) restarts.
#pragma once

namespace k7shell {

constexpr int kWarmBoot = 0;
constexpr int kColdBoot = 8;

// Returns only when the reboot did not happen (the flash driver refused to prepare it).
void Reboot(int mode);

}  // namespace k7shell
