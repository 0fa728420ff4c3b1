// Port I/O and physical memory of the controller board, emulated under the root:
// - CMOS: index port 0x70, data port 0x71, 128 bytes kept in dev/cmos;
// - keyboard controller: 0xFE written to port 0x64 resets the processor (a cold reboot, see
//   plat/reboot.h); the calling process ends;
// - chipset flash write enable: 0x21 to port 0x22 selects the register, then 0x11 to port 0x23
//   enables and 0x10 disables writing the boot flash;
// - DIP switch: index port 0xEA, data port 0xEB (value from dev/dip, a decimal or 0x number);
// - the boot flash: 64 KB of physical memory at 0xE0000, an emulated JEDEC flash chip kept in
//   dev/bootflash, mapped with VirtualAlloc and VirtualCopy. Reads of the mapped window see the
//   chip's content; writes go through WRITE_REGISTER_UCHAR, which feeds the chip's command
//   sequences (sector erase, byte program) and does nothing while writing is disabled.
// Other ports read 0xFF and ignore writes.
#pragma once

#include "plat/types.h"

UCHAR READ_PORT_UCHAR(PUCHAR port);
void WRITE_PORT_UCHAR(PUCHAR port, UCHAR value);
UCHAR READ_REGISTER_UCHAR(PUCHAR reg);
void WRITE_REGISTER_UCHAR(PUCHAR reg, UCHAR value);

#define MEM_COMMIT 0x1000u
#define MEM_RESERVE 0x2000u
#define MEM_RELEASE 0x8000u
#define PAGE_NOACCESS 0x01u
#define PAGE_NOCACHE 0x200u
#define PAGE_PHYSICAL 0x400u

LPVOID VirtualAlloc(LPVOID address, DWORD size, DWORD type, DWORD protect);
BOOL VirtualFree(LPVOID address, DWORD size, DWORD type);
// Maps physical memory (with PAGE_PHYSICAL: src is the physical address >> 8) into a reservation
// made by VirtualAlloc. Only the boot-flash window exists; anything else fails.
BOOL VirtualCopy(LPVOID dest, LPVOID src, DWORD size, DWORD protect);

namespace k7::portio {
// Port numbers as the PUCHAR arguments take them.
inline PUCHAR Port(uintptr_t n) { return reinterpret_cast<PUCHAR>(n); }
constexpr DWORD kBootFlashBase = 0xE0000;
constexpr DWORD kBootFlashSize = 0x10000;
}  // namespace k7::portio
