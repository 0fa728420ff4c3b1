// Virtual memory calls and the emulated boot-flash chip behind the physical window at 0xE0000.
// A window is a read-only MAP_SHARED mapping of dev/bootflash, so it shows every erase and program
// (of this or any other process) as soon as the image file has it; the chip's command state machine
// sees only WRITE_REGISTER_UCHAR.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "bootflash.h"
#include "plat/debug.h"
#include "plat/portio.h"
#include "plat/root.h"

namespace k7::portio {
namespace {

// Atomic because it is set and read without a common lock.
std::atomic<bool> g_writeEnable{false};

size_t pageSize() {
    static const size_t p = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return p;
}
// Both roundings rely on the page size being a power of two. With 4096-byte pages 0x12345 goes
// down to 0x12000 and up to 0x13000, while an aligned value stays as it is.
uintptr_t roundDown(uintptr_t v) { return v & ~(pageSize() - 1); }
uintptr_t roundUp(uintptr_t v) { return (v + pageSize() - 1) & ~(pageSize() - 1); }

// One mapping made by VirtualAlloc, in whole pages. VirtualFree releases it only as a whole and
// only by its base.
struct Allocation {
    uintptr_t base;
    size_t size;
};

// Address and size are page-aligned. The window owns fd, which serves the reads, the locks and the
// writes until VirtualFree closes it.
struct Window {
    uintptr_t addr;
    size_t size;
    DWORD chipOffset;  // offset of addr within the chip
    int fd;            // dev/bootflash as it was when the window was made
};

// Command cycles of the JEDEC chip. Read is the normal array-read mode.
enum class Cycle { Read, Unlock1, Unlock2, ProgramData, EraseSetup, EraseUnlock1, EraseUnlock2 };

// Command addresses count from the start of the chip, not of a window. A byte program is AA at
// 5555, 55 at 2AAA, A0 at 5555, then the data; an erase is AA, 55, 80, AA, 55, then 30 at the
// sector or 10 at 5555 for the whole chip.
constexpr DWORD kCmd1 = 0x5555;
constexpr DWORD kCmd2 = 0x2AAA;

// mu guards all the other fields. There is one command cycle for the whole process, so a sequence
// may run through several windows, and two threads that send commands at once would break each
// other's sequence.
struct FlashState {
    std::mutex mu;
    std::vector<Allocation> allocs;
    std::vector<Window> windows;
    Cycle cycle = Cycle::Read;
};

FlashState& fs() {
    static FlashState* s = new FlashState;
    return *s;
}

// Only the low byte selects the protection; modifier bits above it are ignored here. -1 tells the
// caller to refuse the request.
int protFor(DWORD protect) {
    switch (protect & 0xFFu) {
    case PAGE_NOACCESS: return PROT_NONE;
    case PAGE_READONLY: return PROT_READ;
    case PAGE_READWRITE: return PROT_READ | PROT_WRITE;
    default: return -1;
    }
}

// The range must lie within a single allocation; one that spans two neighbours is refused, and so
// is an empty one.
Allocation* allocationOf(FlashState& s, uintptr_t begin, uintptr_t end) {
    for (auto& a : s.allocs)
        if (begin >= a.base && end <= a.base + a.size && begin < end) return &a;
    return nullptr;
}

Window* windowAt(FlashState& s, uintptr_t addr) {
    for (auto& w : s.windows)
        if (addr >= w.addr && addr < w.addr + w.size) return &w;
    return nullptr;
}

// Ranges are half-open, so 0x1000-0x2000 and 0x2000-0x3000 touch without overlapping.
bool overlapsWindow(const FlashState& s, uintptr_t begin, uintptr_t end) {
    for (const auto& w : s.windows)
        if (begin < w.addr + w.size && w.addr < end) return true;
    return false;
}

// A new file survives a crash only when its directory entry is on disk too. This is best effort: a
// failure here is not reported.
void fsyncParent(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return;
    std::string dir = slash == 0 ? "/" : path.substr(0, slash);
    int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0) return;
    fsync(d);
    close(d);
}

// The chip's array operations, under an exclusive file lock so that processes sharing the image
// never interleave a read-modify-write.
void programByte(const Window& w, DWORD off, UCHAR value) {
    flock(w.fd, LOCK_EX);
    UCHAR old = 0xFF;
    if (pread(w.fd, &old, 1, off) != 1) {
        NKDbgPrintfW(u"bootflash: cannot read the image at 0x%05x\r\n", kBootFlashBase + off);
    } else {
        UCHAR now = old & value;  // programming only clears bits
        // With 0xF0 stored, writing 0x3C leaves 0x30. A byte that would not change is not written,
        // which saves a disk sync.
        if (now != old && !WriteDurable(w.fd, &now, 1, off))
            NKDbgPrintfW(u"bootflash: cannot program the image at 0x%05x\r\n", kBootFlashBase + off);
    }
    flock(w.fd, LOCK_UN);
}

void eraseRange(const Window& w, DWORD off, DWORD len) {
    std::vector<unsigned char> ff(len, 0xFF);
    flock(w.fd, LOCK_EX);
    if (!WriteDurable(w.fd, ff.data(), ff.size(), off))
        NKDbgPrintfW(u"bootflash: cannot erase the image at 0x%05x\r\n", kBootFlashBase + off);
    flock(w.fd, LOCK_UN);
}

// One bus write to the chip at `off`.
void chipWrite(FlashState& s, const Window& w, DWORD off, UCHAR v) {
    if (s.cycle == Cycle::ProgramData) {  // any value here is data, 0xF0 included
        s.cycle = Cycle::Read;
        programByte(w, off, v);
        return;
    }
    if (v == 0xF0) {  // reset, in any cycle and at any address
        s.cycle = Cycle::Read;
        return;
    }
    // Each case names only the write that continues its sequence; anything else leaves `next` at
    // Read and so drops the sequence. The caller holds s.mu.
    Cycle next = Cycle::Read;
    switch (s.cycle) {
    case Cycle::Read:
        break;
    case Cycle::Unlock1:
        if (v == 0x55 && off == kCmd2) next = Cycle::Unlock2;
        break;
    case Cycle::Unlock2:
        if (off == kCmd1 && v == 0xA0) next = Cycle::ProgramData;
        if (off == kCmd1 && v == 0x80) next = Cycle::EraseSetup;
        break;
    case Cycle::EraseSetup:
        if (v == 0xAA && off == kCmd1) next = Cycle::EraseUnlock1;
        break;
    case Cycle::EraseUnlock1:
        if (v == 0x55 && off == kCmd2) next = Cycle::EraseUnlock2;
        break;
    case Cycle::EraseUnlock2:
        if (v == 0x30) {
            // Any address within the sector selects it. The mask needs a sector size that is a
            // power of two.
            DWORD start = off & ~(kBootFlashSector - 1);
            eraseRange(w, start, kBootFlashSector);
        } else if (v == 0x10 && off == kCmd1) {
            eraseRange(w, 0, kBootFlashSize);
        }
        s.cycle = Cycle::Read;
        return;
    case Cycle::ProgramData:
        break;
    }
    // A write that breaks a sequence ends it; it may itself open a new one.
    if (next == Cycle::Read && v == 0xAA && off == kCmd1) next = Cycle::Unlock1;
    s.cycle = next;
}

}  // namespace

void SetFlashWriteEnable(bool on) { g_writeEnable = on; }
bool FlashWriteEnabled() { return g_writeEnable; }

// pwrite may take only part of the data, so the loop goes on from where it stopped. True is
// returned only after fdatasync; on false some of the bytes may already be in the file.
bool WriteDurable(int fd, const void* buf, size_t len, off_t off) {
    const char* p = static_cast<const char*>(buf);
    while (len > 0) {
        ssize_t n = pwrite(fd, p, len, off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
        off += n;
    }
    return fdatasync(fd) == 0;
}

// Grows a short image and never shrinks one: a file that is larger than asked is accepted as it
// is. The caller owns the descriptor.
int OpenImage(const std::string& path, size_t size, unsigned char fill) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    // The usual case of a complete image takes no lock. The size is therefore read again once the
    // lock is held, or two processes could both append the fill.
    if (static_cast<size_t>(st.st_size) >= size) return fd;
    flock(fd, LOCK_EX);
    bool ok = fstat(fd, &st) == 0;  // another process may have filled it meanwhile
    if (ok && static_cast<size_t>(st.st_size) < size) {
        // Only the missing tail is written: a 100-byte file asked to hold 256 gets 156 fill bytes
        // at offset 100 and keeps its contents.
        std::vector<unsigned char> pad(size - static_cast<size_t>(st.st_size), fill);
        ok = WriteDurable(fd, pad.data(), pad.size(), st.st_size);
        if (ok && st.st_size == 0) fsyncParent(path);
    }
    flock(fd, LOCK_UN);
    if (!ok) {
        // close may change errno, so the cause of the failure is saved across it.
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

}  // namespace k7::portio

using namespace k7::portio;

// With an address and no MEM_RESERVE this changes the protection of pages already reserved;
// otherwise it makes a new mapping, also for MEM_COMMIT with a null address.
LPVOID VirtualAlloc(LPVOID address, DWORD size, DWORD type, DWORD protect) {
    int prot = protFor(protect);
    if (size == 0 || prot < 0 || (type & ~(MEM_RESERVE | MEM_COMMIT)) != 0 || (type & (MEM_RESERVE | MEM_COMMIT)) == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    FlashState& s = fs();
    std::lock_guard<std::mutex> l(s.mu);
    uintptr_t want = reinterpret_cast<uintptr_t>(address);
    if (address && !(type & MEM_RESERVE)) {
        // Commit pages of an existing reservation.
        uintptr_t begin = roundDown(want);
        // Every page the range touches is committed: with 4096-byte pages, 0x2000 bytes from
        // 0x10010 cover 0x10000 to 0x13000.
        uintptr_t end = roundUp(want + size);
        // A window stays read-only: the chip is written through its command cycles only.
        if (!allocationOf(s, begin, end) || overlapsWindow(s, begin, end) ||
            mprotect(reinterpret_cast<void*>(begin), end - begin, prot) != 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        return reinterpret_cast<LPVOID>(begin);
    }
    size_t len = roundUp(size);
    int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
    // Makes the kernel refuse a range that is already in use, where plain MAP_FIXED would silently
    // replace what is mapped there.
    if (address) flags |= MAP_FIXED_NOREPLACE;
    void* m = mmap(address ? reinterpret_cast<void*>(roundDown(want)) : nullptr, len,
                   (type & MEM_COMMIT) ? prot : PROT_NONE, flags, -1, 0);
    if (m == MAP_FAILED) {
        SetLastError(address ? ERROR_INVALID_PARAMETER : ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    s.allocs.push_back({reinterpret_cast<uintptr_t>(m), len});
    return m;
}

// Accepts only MEM_RELEASE with size 0 and the exact base of an allocation.
BOOL VirtualFree(LPVOID address, DWORD size, DWORD type) {
    FlashState& s = fs();
    std::lock_guard<std::mutex> l(s.mu);
    uintptr_t base = reinterpret_cast<uintptr_t>(address);
    size_t i = 0;
    while (i < s.allocs.size() && s.allocs[i].base != base) i++;
    if (type != MEM_RELEASE || size != 0 || i == s.allocs.size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Allocation a = s.allocs[i];
    s.allocs.erase(s.allocs.begin() + static_cast<ptrdiff_t>(i));
    // Windows inside the allocation go with it. A window left in the list would catch register
    // accesses if the address were used again. The index stays put after an erase, because the
    // next element has moved into its place.
    for (size_t w = 0; w < s.windows.size();) {
        if (s.windows[w].addr >= a.base && s.windows[w].addr < a.base + a.size) {
            close(s.windows[w].fd);
            s.windows.erase(s.windows.begin() + static_cast<ptrdiff_t>(w));
        } else {
            w++;
        }
    }
    munmap(reinterpret_cast<void*>(a.base), a.size);
    return TRUE;
}

BOOL VirtualCopy(LPVOID dest, LPVOID src, DWORD size, DWORD protect) {
    uintptr_t phys = reinterpret_cast<uintptr_t>(src);
    // With PAGE_PHYSICAL the source is the physical address divided by 256, so 0xE00 stands for
    // 0xE0000.
    if (protect & PAGE_PHYSICAL) phys <<= 8;
    uintptr_t d = reinterpret_cast<uintptr_t>(dest);
    // Only the boot flash sits behind physical addresses here.
    bool inFlash = phys >= kBootFlashBase && size > 0 && size <= kBootFlashSize &&
                   phys - kBootFlashBase <= kBootFlashSize - size;
    // mmap needs a page-aligned file offset, and MAP_FIXED an aligned target, so neither is
    // rounded here.
    if (!inFlash || d == 0 || d != roundDown(d) || (phys - kBootFlashBase) % pageSize() != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    size_t len = roundUp(size);
    FlashState& s = fs();
    std::lock_guard<std::mutex> l(s.mu);
    if (!allocationOf(s, d, d + len)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Windows must not overlap, since windowAt takes the first match.
    if (overlapsWindow(s, d, d + len)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string path = k7::RootFile("dev/bootflash");
    // A new image is filled with 0xFF, the erased state, from which a byte can be programmed to
    // any value.
    int fd = OpenImage(path, kBootFlashSize, 0xFF);
    if (fd < 0) {
        NKDbgPrintfW(u"bootflash: cannot open %S\r\n", path.c_str());
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    DWORD off = static_cast<DWORD>(phys - kBootFlashBase);
    // Replaces the reserved pages in place; the allocation check above ensures that MAP_FIXED hits
    // no foreign mapping.
    void* m = mmap(dest, len, PROT_READ, MAP_SHARED | MAP_FIXED, fd, off);
    if (m == MAP_FAILED) {
        close(fd);
        // MAP_FIXED may have dropped the old pages: leave the range reserved, as it was.
        mmap(dest, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    s.windows.push_back({d, len, off, fd});
    return TRUE;
}

// Inside a window the byte is read from the image file, and a failed read gives 0xFF. Program and
// erase finish before the write call returns, so a read gives array data in any command cycle.
// Other addresses are plain memory and are accessed after the lock is released.
UCHAR READ_REGISTER_UCHAR(PUCHAR reg) {
    FlashState& s = fs();
    std::unique_lock<std::mutex> l(s.mu);
    uintptr_t a = reinterpret_cast<uintptr_t>(reg);
    if (Window* w = windowAt(s, a)) {
        UCHAR v = 0xFF;
        if (pread(w->fd, &v, 1, w->chipOffset + (a - w->addr)) != 1) v = 0xFF;
        return v;
    }
    l.unlock();
    return *reinterpret_cast<volatile UCHAR*>(reg);
}

void WRITE_REGISTER_UCHAR(PUCHAR reg, UCHAR value) {
    FlashState& s = fs();
    std::unique_lock<std::mutex> l(s.mu);
    uintptr_t a = reinterpret_cast<uintptr_t>(reg);
    if (Window* w = windowAt(s, a)) {
        // With the write enable off the write is dropped before the state machine, so it neither
        // advances nor resets a command sequence.
        if (FlashWriteEnabled()) chipWrite(s, *w, static_cast<DWORD>(w->chipOffset + (a - w->addr)), value);
        return;
    }
    l.unlock();
    *reinterpret_cast<volatile UCHAR*>(reg) = value;
}
