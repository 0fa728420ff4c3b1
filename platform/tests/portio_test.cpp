/*
 * Drives emulated PC hardware through port and register calls: CMOS memory, a DIP switch, the
 * keyboard controller's reset line and a boot flash chip seen through a mapped window. The devices
 * keep their contents in files under the scratch root, so the tests can compare what a port or
 * window shows with the file and with what a child process sees. The selected CMOS index, in
 * contrast, belongs to one process. A flash write has to pass two gates: the write enable set
 * through ports 0x22 and 0x23, and then a complete unlock and command sequence.
 */
#include "plat/portio.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plat/reboot.h"
#include "testutil.h"

using k7::portio::kBootFlashBase;
using k7::portio::kBootFlashSize;
using k7::portio::Port;

namespace {

// The index goes to 0x70 first, since the data port 0x71 acts on whichever index was selected
// last. That index stays selected after the call.
UCHAR cmosGet(UCHAR index) {
    WRITE_PORT_UCHAR(Port(0x70), index);
    return READ_PORT_UCHAR(Port(0x71));
}

void cmosSet(UCHAR index, UCHAR value) {
    WRITE_PORT_UCHAR(Port(0x70), index);
    WRITE_PORT_UCHAR(Port(0x71), value);
}

// Port 0x22 selects register 0x21 and port 0x23 takes its value; the two values differ in bit 0
// alone. Selecting the register anew on each call means it does not matter what was selected
// before.
void flashWriteEnable(bool on) {
    WRITE_PORT_UCHAR(Port(0x22), 0x21);
    WRITE_PORT_UCHAR(Port(0x23), on ? 0x11 : 0x10);
}

TEST(Cmos, StartsZeroedAndKeepsBytesAcrossProcesses) {
    k7test::ScratchRoot root;
    EXPECT_EQ(cmosGet(0x40), 0);
    // The image holds one byte for each index from 0 to 0x7F, hence 128.
    ASSERT_EQ(root.read("dev/cmos"), std::string(128, '\0'));

    // A child writes through the ports; the parent and a further child see the bytes.
    EXPECT_EQ(k7test::RunInChild([] {
                  cmosSet(0x0F, 0x08);
                  cmosSet(0x7F, 0x5A);
                  return 0;
              }),
              0);
    EXPECT_EQ(cmosGet(0x0F), 0x08);
    EXPECT_EQ(cmosGet(0x7F), 0x5A);
    EXPECT_EQ(k7test::RunInChild([] { return cmosGet(0x0F); }), 0x08);
    std::string image = root.read("dev/cmos");
    ASSERT_EQ(image.size(), 128u);
    EXPECT_EQ(static_cast<unsigned char>(image[0x0F]), 0x08);
    // Reads the byte by index without going through the ports, and must agree with them.
    EXPECT_EQ(k7::portio::ReadCmos(0x7F), 0x5A);
}

TEST(Cmos, IndexLatchBelongsToTheProcessAndIgnoresTheNmiBit) {
    k7test::ScratchRoot root;
    cmosSet(0x40, 0x21);
    cmosSet(0x0F, 0x00);
    // Selects 0x40 without a data cycle. The later bare read of 0x71 depends on this index still
    // being latched: it must give 0x21, where a latch shared with the child would give the 0x08 at
    // 0x0F.
    WRITE_PORT_UCHAR(Port(0x70), 0x40);
    // Another program selecting its own register does not move ours.
    EXPECT_EQ(k7test::RunInChild([] {
                  cmosSet(0x0F, 0x08);
                  return 0;
              }),
              0);
    EXPECT_EQ(READ_PORT_UCHAR(Port(0x71)), 0x21);
    EXPECT_EQ(cmosGet(0x0F), 0x08);
    // 0x80 | 0x40 is 0xC0; with the top bit ignored it names register 0x40 again.
    EXPECT_EQ(cmosGet(0x80 | 0x40), 0x21);
}

TEST(Cmos, BootCodeReadModifyWriteThroughPorts) {
    k7test::ScratchRoot root;
    cmosSet(0x40, 0xC1);  // port 1, 19200 baud, upper bits set by the boot loader
    UCHAR b = cmosGet(0x40);
    b = static_cast<UCHAR>((b & ~0x07) | 2);            // com2
    // Traced from 0xC1: clearing the low three bits gives 0xC0, setting 2 gives 0xC2, and 3 << 4 =
    // 0x30 makes 0xF2. The upper bits 0xC0 come through unchanged, which is why the byte is read
    // before it is written.
    b = static_cast<UCHAR>((b & ~0x30) | (3 << 4));     // 115200
    cmosSet(0x40, b);
    EXPECT_EQ(k7test::RunInChild([] { return cmosGet(0x40); }), 0xF2);
}

TEST(PortIo, DipSwitchFromFile) {
    // Plain digits are decimal, so "11" is 11, while a 0x or 0X prefix makes them hex, so "0x0B"
    // is also 11. Blanks around the number are allowed. Text that is no single number, or one
    // above 255, reads as 0, the same as a missing file.
    struct Case {
        const char* content;  // null: no file
        UCHAR value;
    } cases[] = {
        {nullptr, 0x00}, {"11", 11},     {"0x0B\n", 0x0B}, {"  0Xb  ", 0x0B}, {"255", 255},
        {"256", 0x00},   {"abc", 0x00},  {"0x", 0x00},     {"", 0x00},        {"12 13", 0x00},
    };
    for (const auto& c : cases) {
        k7test::ScratchRoot root;
        if (c.content) root.write("dev/dip", c.content);
        WRITE_PORT_UCHAR(Port(0xEA), 1);
        EXPECT_EQ(READ_PORT_UCHAR(Port(0xEB)), c.value) << (c.content ? c.content : "(no file)");
    }
    k7test::ScratchRoot root;
    root.write("dev/dip", "3");
    // Index 2 is not the switch, so the 3 in the file must not show and the port reads 0xFF.
    WRITE_PORT_UCHAR(Port(0xEA), 2);
    EXPECT_EQ(READ_PORT_UCHAR(Port(0xEB)), 0xFF);
}

TEST(PortIo, OtherPortsReadFFAndIgnoreWrites) {
    k7test::ScratchRoot root;
    // 0x70 is in this list because the CMOS index port takes writes but does not read back what
    // was selected.
    for (uintptr_t p : {0x00u, 0x60u, 0x70u, 0x80u, 0x378u, 0xFFFFu}) {
        WRITE_PORT_UCHAR(Port(p), 0x12);
        EXPECT_EQ(READ_PORT_UCHAR(Port(p)), 0xFF) << p;
    }
    EXPECT_EQ(READ_PORT_UCHAR(Port(0x64)), 0x00);  // keyboard controller idle
    WRITE_PORT_UCHAR(Port(0x22), 0x21);
    WRITE_PORT_UCHAR(Port(0x23), 0x11);
    EXPECT_EQ(READ_PORT_UCHAR(Port(0x23)), 0x11);
    // The data port answers for the selected register: 0x21 returned the value written to it, 0x20
    // gives 0xFF.
    WRITE_PORT_UCHAR(Port(0x22), 0x20);
    EXPECT_EQ(READ_PORT_UCHAR(Port(0x23)), 0xFF);
    flashWriteEnable(false);
}

// The hook is a lambda without captures, so it reports through these two variables at namespace
// scope.
bool g_coldSeen = false;
int g_hookCalls = 0;

TEST(PortIo, KeyboardResetRequestsColdReboot) {
    k7test::ScratchRoot root;
    g_hookCalls = 0;
    k7::reboot::SetHook([](bool cold) {
        g_coldSeen = cold;
        g_hookCalls++;
    });
    WRITE_PORT_UCHAR(Port(0x64), 0xFD);  // not a reset
    EXPECT_EQ(g_hookCalls, 0);
    EXPECT_FALSE(root.exists("run/reboot"));
    // Has to come before the reset, because the reboot record quotes this CMOS byte as
    // cmos0f=0x08.
    cmosSet(0x0F, 0x08);
    WRITE_PORT_UCHAR(Port(0x64), 0xFE);
    // Takes the hook out before the checks, so a reset in a later test of this process does not
    // reach it.
    k7::reboot::SetHook(nullptr);
    EXPECT_EQ(g_hookCalls, 1);
    EXPECT_TRUE(g_coldSeen);
    // rfind with position 0 tests for a prefix. The process id after it differs from run to run,
    // so it is left out.
    EXPECT_EQ(root.read("run/reboot").rfind("cold cmos0f=0x08 pid=", 0), 0u);
}

// Boot flash: a window mapped as the shell maps it, and the shell's command sequences.
class BootFlash : public ::testing::Test {
protected:
    // Address space is reserved first, because VirtualCopy maps into an existing reservation. With
    // PAGE_PHYSICAL the source is passed as the physical address shifted right by 8, so 0xE0000
    // goes in as 0xE00. The 0xF0 cycle puts the chip back to its idle state before writes are
    // enabled.
    void SetUp() override {
        window_ = static_cast<PUCHAR>(VirtualAlloc(nullptr, kBootFlashSize, MEM_RESERVE, PAGE_NOACCESS));
        ASSERT_NE(window_, nullptr);
        ASSERT_TRUE(VirtualCopy(window_, reinterpret_cast<LPVOID>(kBootFlashBase >> 8), kBootFlashSize,
                                PAGE_READWRITE | PAGE_NOCACHE | PAGE_PHYSICAL));
        WRITE_REGISTER_UCHAR(window_, 0xF0);
        flashWriteEnable(true);
    }
    void TearDown() override {
        WRITE_REGISTER_UCHAR(window_, 0xF0);
        flashWriteEnable(false);
        EXPECT_TRUE(VirtualFree(window_, 0, MEM_RELEASE));
    }

    // One bus cycle to the chip, not a store to memory: the chip takes it as part of a command,
    // and the window changes only once a sequence completes.
    void write(DWORD off, UCHAR v) { WRITE_REGISTER_UCHAR(window_ + off, v); }
    // Six cycles: unlock, 0x80, a second unlock, then 0x30 written at an address within the sector
    // to be erased.
    void erase(DWORD sector) {
        for (auto [off, v] : std::vector<std::pair<DWORD, UCHAR>>{
                 {0x5555, 0xAA}, {0x2AAA, 0x55}, {0x5555, 0x80}, {0x5555, 0xAA}, {0x2AAA, 0x55}, {sector, 0x30}})
            write(off, v);
    }
    // Exactly the shell's sequence: a reset cycle, then the program command.
    bool program(DWORD off, UCHAR v) {
        // The 0xF0 in the third cycle drops the sequence begun by the first unlock, so the unlock
        // has to be sent again before 0xA0.
        for (auto [o, c] : std::vector<std::pair<DWORD, UCHAR>>{
                 {0x5555, 0xAA}, {0x2AAA, 0x55}, {0x5555, 0xF0}, {0x5555, 0xAA}, {0x2AAA, 0x55}, {0x5555, 0xA0}})
            write(o, c);
        write(off, v);
        // Programming can only turn 1 bits into 0, so the read back decides success: 0x31 onto
        // 0x30 leaves 0x30 and returns false. A byte that already held v also returns true, even
        // if the write was ignored.
        return READ_REGISTER_UCHAR(window_ + off) == v;
    }
    std::string image() const { return root_.read("dev/bootflash"); }

    // As a member it exists before SetUp maps the chip and outlives the unmapping in TearDown.
    k7test::ScratchRoot root_;
    PUCHAR window_ = nullptr;
};

TEST_F(BootFlash, NewChipIsErasedAndWindowShowsIt) {
    std::string img = image();
    ASSERT_EQ(img.size(), kBootFlashSize);
    EXPECT_EQ(img, std::string(kBootFlashSize, '\xFF'));
    EXPECT_EQ(window_[0], 0xFF);
    EXPECT_EQ(window_[kBootFlashSize - 1], 0xFF);
}

TEST_F(BootFlash, ProgramClearsBitsOnlyAndReachesImageAndWindow) {
    EXPECT_TRUE(program(12, 0x32));
    EXPECT_EQ(window_[12], 0x32);
    EXPECT_EQ(static_cast<unsigned char>(image()[12]), 0x32);
    // 0x32 -> 0x30 clears a bit: fine. 0x30 -> 0x31 needs a 0 to become 1: the byte stays.
    EXPECT_TRUE(program(12, 0x30));
    EXPECT_FALSE(program(12, 0x31));
    EXPECT_EQ(window_[12], 0x30);
    // The data cycle takes any value, 0xF0 included.
    EXPECT_TRUE(program(13, 0xF0));
}

TEST_F(BootFlash, EraseSetsOneSectorToFF) {
    // A sector spans 0x4000 bytes: 0x3FFF is the last byte of the first and 0x4000 the first byte
    // of the second, so these offsets test both sides of the border.
    ASSERT_TRUE(program(0x0010, 0x00));
    ASSERT_TRUE(program(0x3FFF, 0x00));
    ASSERT_TRUE(program(0x4000, 0x00));
    erase(0x0000);
    EXPECT_EQ(window_[0x0010], 0xFF);
    EXPECT_EQ(window_[0x3FFF], 0xFF);
    EXPECT_EQ(window_[0x4000], 0x00);  // next sector untouched
    erase(0x4123);                      // any address inside the sector names it
    EXPECT_EQ(window_[0x4000], 0xFF);
    EXPECT_EQ(image(), std::string(kBootFlashSize, '\xFF'));
}

TEST_F(BootFlash, NothingChangesWhileWriteDisabled) {
    ASSERT_TRUE(program(5, 0x0F));
    flashWriteEnable(false);
    // The byte is still 0xFF, so with writes enabled this would succeed; a false result means the
    // chip ignored it.
    EXPECT_FALSE(program(6, 0x00));
    erase(0);
    EXPECT_EQ(window_[5], 0x0F);
    EXPECT_EQ(window_[6], 0xFF);
    // A sequence begun while disabled does not complete once enabled.
    write(0x5555, 0xAA);
    write(0x2AAA, 0x55);
    flashWriteEnable(true);
    // Had the two unlock cycles been remembered, this 0xA0 would complete the command and the next
    // write would put 0x00 at offset 7.
    write(0x5555, 0xA0);
    write(7, 0x00);
    EXPECT_EQ(window_[7], 0xFF);
}

TEST_F(BootFlash, BrokenSequencesChangeNothing) {
    // Two bytes serve as detectors. 0x100 is cleared, so an erase wrongly accepted would turn it
    // to 0xFF; 0x200 stays erased, so a program wrongly accepted would turn it to 0x00.
    ASSERT_TRUE(program(0x100, 0x00));
    using Seq = std::vector<std::pair<DWORD, UCHAR>>;
    const Seq broken[] = {
        {{0x5555, 0xAA}, {0x2AAB, 0x55}, {0x5555, 0xA0}, {0x200, 0x00}},  // wrong unlock address
        {{0x5555, 0xAA}, {0x2AAA, 0x54}, {0x5555, 0xA0}, {0x200, 0x00}},  // wrong unlock value
        {{0x2AAA, 0x55}, {0x5555, 0xA0}, {0x200, 0x00}},                  // first cycle missing
        {{0x5555, 0xAA}, {0x2AAA, 0x55}, {0x5554, 0xA0}, {0x200, 0x00}},  // command off its address
        {{0x5555, 0xAA}, {0x2AAA, 0x55}, {0x5555, 0xF0}, {0x5555, 0xA0}, {0x200, 0x00}},  // reset in between
        {{0x5555, 0xAA}, {0x2AAA, 0x55}, {0x5555, 0x80}, {0x5555, 0xAA}, {0x2AAA, 0x00}, {0x100, 0x30}},
        {{0x5555, 0xAA}, {0x2AAA, 0x55}, {0x5555, 0x80}, {0x100, 0x30}},  // erase without second unlock
        {{0x5555, 0xAA}, {0x2AAA, 0x55}, {0x5555, 0x80}, {0x5555, 0xAA}, {0x2AAA, 0x55}, {0x5555, 0xF0},
         {0x100, 0x30}},
    };
    for (size_t i = 0; i < std::size(broken); i++) {
        // No reset is sent between rows, so the chip has to recover from each broken sequence by
        // itself.
        for (auto [off, v] : broken[i]) write(off, v);
        EXPECT_EQ(window_[0x100], 0x00) << "sequence " << i;
        EXPECT_EQ(window_[0x200], 0xFF) << "sequence " << i;
    }
    // The chip still takes a proper sequence afterwards.
    EXPECT_TRUE(program(0x200, 0x00));
}

TEST_F(BootFlash, BootRecordSurvivesAndShowsInOtherProcessesWindows) {
    // The shell's update of the 20-byte boot parameter record.
    std::vector<UCHAR> rec(20);
    for (int i = 0; i < 20; i++) ASSERT_TRUE(program(static_cast<DWORD>(i), static_cast<UCHAR>(i * 7)));
    // The copy is taken before the erase, which wipes the whole sector and not just the changed
    // byte.
    for (int i = 0; i < 20; i++) rec[i] = window_[i];
    // Byte 12 held 12 * 7 = 84 = 0x54. Turning that into 0x32 needs bits 1 and 5 to go from 0 to
    // 1, which only an erase can do.
    rec[12] = 0x32;
    erase(0);
    ASSERT_EQ(READ_REGISTER_UCHAR(window_), 0xFF);
    for (int i = 0; i < 20; i++) {
        // An erased byte already reads 0xFF and needs no programming. The values here end at 19 *
        // 7 = 133, so none is skipped in this run.
        if (rec[i] != 0xFF) {
            ASSERT_TRUE(program(static_cast<DWORD>(i), rec[i]));
        }
    }

    // The child maps a window of its own: 1 means the mapping failed, 2 that the bytes differ.
    // Byte 20 lies just past the record and must still be erased.
    EXPECT_EQ(k7test::RunInChild([] {
                  auto* w = static_cast<PUCHAR>(VirtualAlloc(nullptr, kBootFlashSize, MEM_RESERVE, PAGE_NOACCESS));
                  if (!w || !VirtualCopy(w, reinterpret_cast<LPVOID>(kBootFlashBase >> 8), kBootFlashSize,
                                         PAGE_READWRITE | PAGE_NOCACHE | PAGE_PHYSICAL))
                      return 1;
                  return w[12] == 0x32 && w[19] == static_cast<UCHAR>(19 * 7) && w[20] == 0xFF ? 0 : 2;
              }),
              0);
    // A program by another process shows in this window at once.
    EXPECT_EQ(k7test::RunInChild([this] {
                  flashWriteEnable(true);
                  return program(0x8000, 0x42) ? 0 : 1;
              }),
              0);
    EXPECT_EQ(window_[0x8000], 0x42);
}

TEST(BootFlashMapping, OnlyTheBootFlashWindowMaps) {
    k7test::ScratchRoot root;
    const DWORD phys = PAGE_READWRITE | PAGE_NOCACHE | PAGE_PHYSICAL;
    // Twice the chip size, so that a full window and a partial one can lie side by side in one
    // reservation.
    auto* r = static_cast<PUCHAR>(VirtualAlloc(nullptr, 2 * kBootFlashSize, MEM_RESERVE, PAGE_NOACCESS));
    ASSERT_NE(r, nullptr);
    // The order of the rows matters. The two that succeed stay mapped for the checks after the
    // loop, and the last row fails because the full window already occupies r.
    struct Case {
        PUCHAR dest;
        uintptr_t src;
        DWORD size;
        DWORD protect;
        bool ok;
    } cases[] = {
        {r, 0xD0000 >> 8, kBootFlashSize, phys, false},          // other physical memory
        {r, 0xE0000 >> 8, kBootFlashSize + 1, phys, false},      // beyond the chip
        {r, 0xF0000 >> 8, 0x1000, phys, false},
        {r + 1, 0xE0000 >> 8, 0x1000, phys, false},              // unaligned destination
        {r, 0xE0100 >> 8, 0x1000, phys, false},                  // unaligned physical address
        {r, 0xE0000 >> 8, 0, phys, false},
        {r + kBootFlashSize + 0x1000, 0xE0000 >> 8, kBootFlashSize, phys, false},  // past the reservation
        {r, 0xE0000, kBootFlashSize, PAGE_READWRITE | PAGE_NOCACHE, true},     // plain physical address
        {r + kBootFlashSize, 0xEC000 >> 8, 0x4000, phys, true},                // a part of the chip
        {r, 0xE0000 >> 8, 0x1000, phys, false},                                // already mapped there
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        const auto& c = cases[i];
        EXPECT_EQ(VirtualCopy(c.dest, reinterpret_cast<LPVOID>(c.src), c.size, c.protect), c.ok ? TRUE : FALSE)
            << "case " << i;
    }
    uint8_t local[4096];
    // An array on the stack is not a range reserved with VirtualAlloc, so it cannot take a window.
    EXPECT_FALSE(VirtualCopy(local, reinterpret_cast<LPVOID>(kBootFlashBase >> 8), 4096, phys));
    EXPECT_FALSE(VirtualAlloc(r, 0x1000, MEM_COMMIT, PAGE_READWRITE));  // windows stay read-only

    // The partial window sees offset 0xC000 of the chip at its start.
    flashWriteEnable(true);
    // Commands go through the full window at r, as the unlock addresses 0x5555 and 0x2AAA are chip
    // offsets that the partial window, starting at 0xC000, does not cover.
    WRITE_REGISTER_UCHAR(r, 0xF0);
    for (auto [off, v] : std::vector<std::pair<DWORD, UCHAR>>{{0x5555, 0xAA}, {0x2AAA, 0x55}, {0x5555, 0xA0}})
        WRITE_REGISTER_UCHAR(r + off, v);
    WRITE_REGISTER_UCHAR(r + 0xC000, 0x5A);
    flashWriteEnable(false);
    // 0xEC000 - 0xE0000 = 0xC000, so the first byte of the partial window is the byte just
    // programmed.
    EXPECT_EQ(r[kBootFlashSize], 0x5A);
    // One release of the base address frees the reservation with both windows in it; a second
    // finds nothing there and fails.
    EXPECT_TRUE(VirtualFree(r, 0, MEM_RELEASE));
    EXPECT_FALSE(VirtualFree(r, 0, MEM_RELEASE));
}

TEST(BootFlashMapping, CommittedMemoryIsPlainMemoryForRegisterCalls) {
    auto* m = static_cast<PUCHAR>(VirtualAlloc(nullptr, 100, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(m, nullptr);
    // Outside a flash window the register calls store and load directly, with no unlock sequence
    // or write enable.
    WRITE_REGISTER_UCHAR(m + 3, 0xA5);
    EXPECT_EQ(m[3], 0xA5);
    EXPECT_EQ(READ_REGISTER_UCHAR(m + 3), 0xA5);
    EXPECT_TRUE(VirtualFree(m, 0, MEM_RELEASE));
    EXPECT_EQ(VirtualAlloc(nullptr, 0, MEM_RESERVE, PAGE_NOACCESS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
