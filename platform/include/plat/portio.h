// Port I/O and physical memory of the controller board, emulated under the root:
// - CMOS: index port 0x70, data port 0x71, 128 bytes kept in dev/cmos (created zero-filled on first
//   use; every write is durable). The index latch belongs to the process; bit 7 of the index (the
//   NMI mask on the board) is ignored;
// - keyboard controller: 0xFE written to port 0x64 resets the processor (a cold reboot, see
//   plat/reboot.h); the calling process ends. Port 0x64 reads 0x00 (both buffers empty), so a
//   caller that waits for the controller before writing does not wait forever;
// - chipset flash write enable: 0x21 to port 0x22 selects the register, then 0x11 to port 0x23
//   enables and 0x10 disables writing the boot flash (bit 0 decides). Off when a process starts;
//   port 0x23 reads back the register's last value;
// - DIP switch: index port 0xEA, data port 0xEB; register 1 is the switch bank (other registers
//   read 0xFF). Its value comes from dev/dip, a decimal or 0x number from 0 to 255. Without that
//   file (or with one that does not hold such a number) the switches read 0: all off, which the
//   shell's rule ("allowed unless bits 0, 1 and 3 are all set") takes as allowed;
// - the boot flash: 64 KB of physical memory at 0xE0000, an emulated JEDEC flash chip kept in
//   dev/bootflash (0xFF-filled when new), mapped with VirtualAlloc and VirtualCopy. Reads of the
//   mapped window see the chip's content (the window is read-only); writes go through
//   WRITE_REGISTER_UCHAR, which feeds the chip's command sequences and does nothing while writing
//   is disabled:
//     sector erase  0xAA@0x5555 0x55@0x2AAA 0x80@0x5555 0xAA@0x5555 0x55@0x2AAA 0x30@sector (16 KB)
//     chip erase    the same with 0x10@0x5555 last
//     byte program  0xAA@0x5555 0x55@0x2AAA 0xA0@0x5555 data@address (bits only go from 1 to 0)
//     reset         0xF0 anywhere, or 0xAA@0x5555 0x55@0x2AAA 0xF0@0x5555
//   (offsets count from the start of the chip). A write that does not fit the sequence resets it.
//   Each erase and program reaches dev/bootflash durably before the write returns.
// Other ports read 0xFF and ignore writes. READ_REGISTER_UCHAR and WRITE_REGISTER_UCHAR on
// addresses outside a boot-flash window are plain memory accesses.
#pragma once

#include "plat/mapping.h"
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

// MEM_RESERVE reserves address space (no access); MEM_COMMIT makes pages of a reservation usable
// (or reserves and commits at once when no address is given). MEM_RELEASE frees a whole
// allocation, windows included (address as returned, size 0).
LPVOID VirtualAlloc(LPVOID address, DWORD size, DWORD type, DWORD protect);
BOOL VirtualFree(LPVOID address, DWORD size, DWORD type);
// Maps physical memory into a reservation made by VirtualAlloc (dest page-aligned, the range
// inside that allocation). With PAGE_PHYSICAL src is the physical address >> 8, else the physical
// address itself. Only the boot-flash window exists; anything else fails.
BOOL VirtualCopy(LPVOID dest, LPVOID src, DWORD size, DWORD protect);

namespace k7::portio {
// Port numbers as the PUCHAR arguments take them.
inline PUCHAR Port(uintptr_t n) { return reinterpret_cast<PUCHAR>(n); }
constexpr DWORD kBootFlashBase = 0xE0000;
constexpr DWORD kBootFlashSize = 0x10000;
constexpr DWORD kBootFlashSector = 0x4000;
constexpr DWORD kCmosSize = 128;

// A CMOS byte read or written directly, without touching the index latch (the reboot record,
// tools and tests). Write reports whether the byte reached dev/cmos.
UCHAR ReadCmos(UCHAR index);
bool WriteCmos(UCHAR index, UCHAR value);
}  // namespace k7::portio
