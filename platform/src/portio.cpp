// The board's I/O ports: CMOS, keyboard-controller reset, the chipset's flash write enable and the
// DIP switch. Index latches are per process, as each program on the board drives its own sequence.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <string>

#include "bootflash.h"
#include "plat/debug.h"
#include "plat/portio.h"
#include "plat/reboot.h"
#include "plat/root.h"

namespace k7::portio {
namespace {

// Answers byte reads and writes on a few port numbers from files and in-memory registers. Writing
// an index port stores a register number that the following data port access uses, so the index
// has to be written first. CMOS bytes live in dev/cmos, the DIP value is parsed from dev/dip on
// each read, and bit 0 of the flash enable register goes on to SetFlashWriteEnable. Other ports
// read 0xFF and ignore writes.
constexpr uintptr_t kCmosIndexPort = 0x70;
constexpr uintptr_t kCmosDataPort = 0x71;
constexpr uintptr_t kChipsetIndexPort = 0x22;
constexpr uintptr_t kChipsetDataPort = 0x23;
constexpr uintptr_t kKeyboardPort = 0x64;
constexpr uintptr_t kDipIndexPort = 0xEA;
constexpr uintptr_t kDipDataPort = 0xEB;

constexpr UCHAR kFlashEnableReg = 0x21;
constexpr UCHAR kDipSwitchReg = 1;
constexpr UCHAR kKeyboardReset = 0xFE;

std::atomic<UCHAR> g_cmosIndex{0};
std::atomic<UCHAR> g_chipsetIndex{0};
// Bit 0 is clear in the starting value, which is what a write of the register would pass on as
// disabled.
std::atomic<UCHAR> g_flashEnableReg{0x10};
std::atomic<UCHAR> g_dipIndex{0};

// "12", "0x0C" or "0X0c", with blanks around; false for anything else or above 255.
bool parseDip(const std::string& text, UCHAR* value) {
    size_t i = 0, n = text.size();
    while (i < n && isspace(static_cast<unsigned char>(text[i]))) i++;
    int base = 10;
    // "0" alone stays decimal because a character must follow it. "0x" alone is taken as a prefix
    // and then fails for want of digits.
    if (i + 1 < n && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    unsigned v = 0;
    size_t digits = 0;
    for (; i < n; i++, digits++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        unsigned d;
        if (isdigit(c)) d = c - '0';
        else if (base == 16 && isxdigit(c)) d = static_cast<unsigned>(tolower(c) - 'a' + 10);
        else break;
        v = v * static_cast<unsigned>(base) + d;
        // Tested after each digit, so v cannot pass 255 * 16 + 15 = 4095 and a long run of digits
        // cannot wrap it.
        if (v > 255) return false;
    }
    while (i < n && isspace(static_cast<unsigned char>(text[i]))) i++;
    // A newline at the end was skipped as a blank; "12a" stops at the letter and fails here.
    if (digits == 0 || i != n) return false;
    *value = static_cast<UCHAR>(v);
    return true;
}

UCHAR dipSwitches() {
    std::string path = RootFile("dev/dip");
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;  // no switch file: all switches off
    char buf[64];
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    UCHAR v = 0;
    if (n < 0 || !parseDip(std::string(buf, static_cast<size_t>(n < 0 ? 0 : n)), &v)) {
        NKDbgPrintfW(u"portio: %S does not hold a number from 0 to 255, DIP switches read 0\r\n", path.c_str());
        return 0;
    }
    return v;
}

}  // namespace

UCHAR ReadCmos(UCHAR index) {
    std::string path = RootFile("dev/cmos");
    int fd = OpenImage(path, kCmosSize, 0);
    UCHAR v = 0xFF;
    // The mask keeps direct callers within bytes 0 to 127 as well; the port path has already
    // masked its index.
    if (fd < 0 || pread(fd, &v, 1, index & 0x7F) != 1) {
        NKDbgPrintfW(u"portio: cannot read %S\r\n", path.c_str());
        v = 0xFF;
    }
    if (fd >= 0) close(fd);
    return v;
}

bool WriteCmos(UCHAR index, UCHAR value) {
    std::string path = RootFile("dev/cmos");
    int fd = OpenImage(path, kCmosSize, 0);
    bool ok = fd >= 0 && WriteDurable(fd, &value, 1, index & 0x7F);
    if (fd >= 0) close(fd);
    if (!ok) NKDbgPrintfW(u"portio: cannot write %S\r\n", path.c_str());
    return ok;
}

}  // namespace k7::portio

using namespace k7::portio;

UCHAR READ_PORT_UCHAR(PUCHAR port) {
    switch (reinterpret_cast<uintptr_t>(port)) {
    case kCmosDataPort: return ReadCmos(g_cmosIndex);
    case kChipsetDataPort: return g_chipsetIndex == kFlashEnableReg ? g_flashEnableReg.load() : 0xFF;
    case kDipDataPort: return g_dipIndex == kDipSwitchReg ? dipSwitches() : 0xFF;
    // Every status bit clear, including "input buffer full", so a program polling before it sends
    // a command goes on at once.
    case kKeyboardPort: return 0x00;
    default: return 0xFF;
    }
}

void WRITE_PORT_UCHAR(PUCHAR port, UCHAR value) {
    switch (reinterpret_cast<uintptr_t>(port)) {
    case kCmosIndexPort: g_cmosIndex = value & 0x7F; break;  // bit 7 masks the NMI on the board
    case kCmosDataPort: WriteCmos(g_cmosIndex, value); break;
    case kChipsetIndexPort: g_chipsetIndex = value; break;
    case kChipsetDataPort:
        if (g_chipsetIndex == kFlashEnableReg) {
            g_flashEnableReg = value;
            // The whole byte is kept for reading back, but only bit 0 acts: 0x11 enables writing,
            // 0x10 disables it.
            SetFlashWriteEnable((value & 1) != 0);
        }
        break;
    case kDipIndexPort: g_dipIndex = value; break;
    case kKeyboardPort:
        if (value == kKeyboardReset) k7::reboot::RequestOrHook(true);
        break;
    default: break;
    }
}
