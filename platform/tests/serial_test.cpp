/*
 * Tests the serial port layer against a pseudo-terminal: the port opens the slave through a link
 * in the scratch root's dev folder, and the test acts as the remote device on the master. Data
 * passes through the terminal pair, while modem lines, which a pseudo-terminal lacks, go through
 * files beside the link: COM2.lines is written by the peer and COM2.ctl by the port. Calls
 * expected to wait run on a second thread, and the test then sends bytes, changes a line or closes
 * a handle to release them. Total time-outs are measured on a manual clock that the test moves
 * forward itself.
 */
#include "plat/serial.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "plat/clock.h"
#include "plat/devices.h"
#include "plat/files.h"
#include "testutil.h"

namespace {

using namespace std::chrono_literals;

// The three input lines that count as on when the peer says nothing about them. Ring is left out
// because its default is off.
constexpr DWORD kAllLines = MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON;

// Keeps the error together with the result, because the last error belongs to the thread that read
// and cannot be fetched from another one.
struct ReadResult {
    BOOL ok;
    DWORD err;
    std::string data;
};

// A port COM2: on one end of a pseudo-terminal pair; the test plays the peer on the master end.
class PlatSerialPort : public ::testing::Test {
protected:
    void SetUp() override {
        int slave = -1;
        char name[128] = {};
        ASSERT_EQ(0, openpty(&master_, &slave, name, nullptr, nullptr));
        // Only the slave's name is needed: the port opens it by path through the link. The master
        // stays open as the peer's end.
        close(slave);
        slavePath_ = name;
        link("COM2");
    }
    // A test that hangs up the line closes the master itself and sets it to -1, so it is not
    // closed twice. The manual clock is switched off here because it is not part of the fixture
    // and would carry over into the next test.
    void TearDown() override {
        if (master_ >= 0) close(master_);
        k7::clock::SetManual(false);
    }

    void link(const std::string& com) {
        // The result is not checked, since the folder may already exist when a test links a second
        // port.
        mkdir(root_.at("dev").c_str(), 0755);
        ASSERT_EQ(0, symlink(slavePath_.c_str(), root_.at("dev/" + com).c_str()));
    }

    // Turns INVALID_HANDLE_VALUE into null so that tests compare with one value. The last error of
    // a failed open is left for the caller.
    static HANDLE open(const char16_t* name = u"COM2:", DWORD disposition = OPEN_EXISTING) {
        HANDLE h = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, disposition, 0, nullptr);
        return h == INVALID_HANDLE_VALUE ? nullptr : h;
    }

    void peerWrite(const std::string& s) { ASSERT_EQ(static_cast<ssize_t>(s.size()), write(master_, s.data(), s.size())); }

    // What the peer receives: up to n bytes within a few seconds.
    std::string peerRead(size_t n) {
        std::string got;
        auto until = std::chrono::steady_clock::now() + 5s;
        while (got.size() < n && std::chrono::steady_clock::now() < until) {
            // Waits in slices of 100 ms so that the 5-second limit is checked even when nothing
            // arrives.
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[512];
            // Asks for no more than is still wanted, so that extra bytes stay in the terminal for
            // the next call.
            ssize_t r = read(master_, buf, std::min(sizeof buf, n - got.size()));
            if (r <= 0) break;
            got.append(buf, static_cast<size_t>(r));
        }
        return got;
    }

    // The peer's side of the modem lines, replaced as a whole like an emulator does.
    void setLines(const std::string& text) {
        // The text is written under another name and then renamed over the old file, so the port
        // sees either the old lines or the new ones and not half a file.
        root_.write("dev/COM2.lines.new", text);
        ASSERT_EQ(0, rename(root_.at("dev/COM2.lines.new").c_str(), root_.at("dev/COM2.lines").c_str()));
    }

    static ReadResult readPort(HANDLE h, DWORD n) {
        std::string buf(n, '\0');
        DWORD got = 0;
        ReadResult r;
        r.ok = ReadFile(h, buf.data(), n, &got, nullptr);
        // Must follow the read directly and on the same thread, before another call can replace
        // the error.
        r.err = r.ok ? 0 : GetLastError();
        r.data = buf.substr(0, got);
        return r;
    }

    static std::future<ReadResult> readLater(HANDLE h, DWORD n) {
        // A future from std::async waits for its thread when it is destroyed, so each read started
        // here has to be released by data, a time-out, a hang-up or a close before the test can
        // end.
        return std::async(std::launch::async, [h, n] { return readPort(h, n); });
    }

    // Only waits and does not take the result, so a test can ask again and call get afterwards.
    static bool done(std::future<ReadResult>& f, std::chrono::milliseconds wait = 5000ms) {
        return f.wait_for(wait) == std::future_status::ready;
    }

    // Taken by value so that a braced list can be passed. Its order is read interval, read
    // multiplier, read constant, write multiplier, write constant, in milliseconds.
    static void setTimeouts(HANDLE h, COMMTIMEOUTS t) { ASSERT_TRUE(SetCommTimeouts(h, &t)); }

    // Bytes that arrived from the peer and are waiting in the port.
    static DWORD waiting(HANDLE h) {
        COMSTAT st{};
        DWORD errors = 0;
        // Up to 500 looks 2 ms apart, about a second. Returns at the first count above zero, or 0
        // when nothing came.
        for (int i = 0; i < 500; i++) {
            EXPECT_TRUE(ClearCommError(h, &errors, &st));
            if (st.cbInQue) break;
            std::this_thread::sleep_for(2ms);
        }
        return st.cbInQue;
    }

    termios peerTermios() {
        termios t{};
        EXPECT_EQ(0, tcgetattr(master_, &t));  // a master reports its slave's settings
        return t;
    }

    k7test::ScratchRoot root_{"serial"};
    int master_ = -1;
    std::string slavePath_;
};

TEST_F(PlatSerialPort, BytesBothWaysAllValuesUnchanged) {
    // Device names ignore case, and CREATE_ALWAYS opens the existing port just as OPEN_EXISTING
    // does.
    HANDLE h = open(u"com2:", CREATE_ALWAYS);
    ASSERT_NE(nullptr, h);
    // A read constant of 5000 with no interval lets the read collect all 256 bytes, yet ends it if
    // some are lost.
    setTimeouts(h, {0, 0, 5000, 0, 0});
    std::string all;
    // All byte values are sent because a terminal may treat some specially: 0x11 and 0x13 as flow
    // control, 0x0D as a line end, 0x03 as an interrupt.
    for (int i = 0; i < 256; i++) all.push_back(static_cast<char>(i));

    peerWrite(all);
    ReadResult in = readPort(h, 256);
    EXPECT_TRUE(in.ok);
    EXPECT_EQ(all, in.data);

    DWORD put = 0;
    EXPECT_TRUE(WriteFile(h, all.data(), 256, &put, nullptr));
    EXPECT_EQ(256u, put);
    EXPECT_EQ(all, peerRead(256));

    // fNull drops received zero bytes.
    DCB d{};
    ASSERT_TRUE(GetCommState(h, &d));
    d.fNull = 1;
    ASSERT_TRUE(SetCommState(h, &d));
    // The length is given explicitly because the text contains zero bytes. Of a, 0, 0, b, 0 the
    // read must deliver just the two letters.
    peerWrite(std::string("a\0\0b\0", 5));
    EXPECT_EQ("ab", readPort(h, 2).data);
    CloseHandle(h);
}

TEST_F(PlatSerialPort, LineSettingsReachTheTty) {
    HANDLE h = open();
    ASSERT_NE(nullptr, h);
    DCB d{};
    ASSERT_TRUE(GetCommState(h, &d));
    EXPECT_EQ(sizeof(DCB), d.DCBlength);
    EXPECT_EQ(1u, d.fBinary);
    EXPECT_EQ(8, d.ByteSize);

    // What the table server applies to its line.
    d.BaudRate = CBR_19200;
    d.ByteSize = 8;
    d.Parity = NOPARITY;
    d.StopBits = ONESTOPBIT;
    d.fBinary = d.fParity = 1;
    d.fOutxCtsFlow = d.fOutxDsrFlow = d.fDsrSensitivity = d.fOutX = d.fInX = d.fNull = 0;
    d.fDtrControl = DTR_CONTROL_DISABLE;
    d.fRtsControl = RTS_CONTROL_DISABLE;
    d.XonLim = d.XoffLim = 0;
    d.XonChar = d.XoffChar = d.ErrorChar = d.EofChar = d.EvtChar = 0;
    ASSERT_TRUE(SetCommState(h, &d));
    DCB back{};
    ASSERT_TRUE(GetCommState(h, &back));
    // Compares the whole structure, so fields that a pseudo-terminal cannot show must also come
    // back as they were set.
    EXPECT_EQ(0, memcmp(&d, &back, sizeof d));
    termios t = peerTermios();
    EXPECT_EQ(B19200, cfgetospeed(&t));
    EXPECT_EQ(B19200, cfgetispeed(&t));
    EXPECT_EQ(static_cast<tcflag_t>(CS8), t.c_cflag & CSIZE);
    EXPECT_EQ(0u, t.c_cflag & (PARENB | CSTOPB | CRTSCTS));
    // Any of these input flags, or the line and output processing checked next, would change or
    // hold back bytes of a binary protocol.
    EXPECT_EQ(0u, t.c_iflag & (IXON | IXOFF | INPCK | ICRNL | ISTRIP));
    EXPECT_EQ(0u, t.c_lflag & (ICANON | ECHO | ISIG));
    EXPECT_EQ(0u, t.c_oflag & OPOST);

    d.BaudRate = CBR_115200;
    d.ByteSize = 7;
    d.Parity = ODDPARITY;
    d.StopBits = TWOSTOPBITS;
    d.fOutxCtsFlow = 1;
    d.fOutX = d.fInX = 1;
    // XON and XOFF need different characters once software flow control is on; the last entry of
    // the table below shows that equal ones are refused.
    d.XonChar = 0x11;
    d.XoffChar = 0x13;
    ASSERT_TRUE(SetCommState(h, &d));
    t = peerTermios();
    EXPECT_EQ(B115200, cfgetospeed(&t));
    // A pseudo-terminal keeps 8 bits without parity whatever it is told; PARODD shows the odd parity.
    EXPECT_EQ(static_cast<tcflag_t>(PARODD | CSTOPB | CRTSCTS), t.c_cflag & (PARODD | CSTOPB | CRTSCTS));
    EXPECT_EQ(static_cast<tcflag_t>(IXON | IXOFF | INPCK), t.c_iflag & (IXON | IXOFF | INPCK));
    EXPECT_EQ(0x11, t.c_cc[VSTART]);
    EXPECT_EQ(0x13, t.c_cc[VSTOP]);

    // The starting point for each refused setting, and what must still be in force after it:
    // 115200 baud, 7 bits, odd parity, 2 stop bits.
    const DCB good = d;
    // Each entry breaks one rule in a copy of the good settings. Where the rule concerns a pair,
    // such as 1.5 stop bits with 8 data bits, both fields are set.
    struct Bad {
        const char* what;
        void (*spoil)(DCB*);
    };
    const Bad bad[] = {
        {"odd rate", [](DCB* x) { x->BaudRate = 12345; }},
        {"9 bits", [](DCB* x) { x->ByteSize = 9; }},
        {"4 bits", [](DCB* x) { x->ByteSize = 4; }},
        {"parity 5", [](DCB* x) { x->Parity = 5; }},
        {"stop bits 3", [](DCB* x) { x->StopBits = 3; }},
        {"1.5 stop bits with 8 bits", [](DCB* x) { x->ByteSize = 8; x->StopBits = ONE5STOPBITS; }},
        {"2 stop bits with 5 bits", [](DCB* x) { x->ByteSize = 5; x->StopBits = TWOSTOPBITS; }},
        {"XON equal to XOFF", [](DCB* x) { x->XoffChar = x->XonChar; }},
    };
    for (const Bad& b : bad) {
        DCB x = good;
        b.spoil(&x);
        EXPECT_FALSE(SetCommState(h, &x)) << b.what;
        EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError()) << b.what;
        ASSERT_TRUE(GetCommState(h, &back));
        // A refused setting must change nothing, neither the stored structure nor the speed of the
        // terminal itself.
        EXPECT_EQ(0, memcmp(&good, &back, sizeof good)) << b.what;
        EXPECT_EQ(B115200, cfgetospeed(&(t = peerTermios()))) << b.what;
    }
    CloseHandle(h);
}

TEST_F(PlatSerialPort, Timeouts) {
    HANDLE h = open();
    ASSERT_NE(nullptr, h);

    // At open, and what the modem port sets: return at once with what is there.
    COMMTIMEOUTS t{};
    ASSERT_TRUE(GetCommTimeouts(h, &t));
    // An interval of MAXDWORD with both totals zero is the Windows setting for a read that does
    // not wait.
    EXPECT_EQ(MAXDWORD, t.ReadIntervalTimeout);
    EXPECT_EQ(0u, t.ReadTotalTimeoutMultiplier + t.ReadTotalTimeoutConstant);
    auto none = readLater(h, 10);
    ASSERT_TRUE(done(none));
    EXPECT_TRUE(none.get().ok);
    peerWrite("abc");
    // The next read does not wait, so the bytes must have arrived before it starts or it would
    // return too little.
    ASSERT_EQ(3u, waiting(h));
    ReadResult some = readPort(h, 10);
    EXPECT_TRUE(some.ok);
    EXPECT_EQ("abc", some.data);

    // All zero: wait for the whole count.
    setTimeouts(h, {0, 0, 0, 0, 0});
    auto whole = readLater(h, 5);
    peerWrite("123");
    // Three of five bytes are not enough: without time-outs the read must still be waiting.
    EXPECT_FALSE(done(whole, 150ms));
    peerWrite("45");
    ASSERT_TRUE(done(whole));
    EXPECT_EQ("12345", whole.get().data);

    // An interval time-out ends the read once the bytes stop coming.
    setTimeouts(h, {20, 0, 0, 0, 0});
    // The read starts before any byte is sent. The 20 ms gap counts between bytes, so the wait for
    // the first one does not end it.
    auto gap = readLater(h, 10);
    peerWrite("xy");
    ASSERT_TRUE(done(gap));
    EXPECT_EQ("xy", gap.get().data);

    // A write that the peer does not take ends after its total time-out with what went out.
    setTimeouts(h, {MAXDWORD, 0, 0, 0, 100});
    // One megabyte is more than the terminal buffers while the peer does not read, so the write
    // has to stop part way. It still reports success, and the count tells how much went out.
    std::string lots(1 << 20, 'w');
    DWORD put = 0;
    EXPECT_TRUE(WriteFile(h, lots.data(), static_cast<DWORD>(lots.size()), &put, nullptr));
    EXPECT_GT(put, 0u);
    EXPECT_LT(put, lots.size());
    EXPECT_TRUE(PurgeComm(h, PURGE_TXCLEAR));

    // Total time-outs run on the platform clock: multiplier * count + constant.
    k7::clock::SetManual(true);
    // For 10 bytes the limit is 10 * 10 + 400 = 500 ms. Two bytes are sent, so the read can end
    // only by the time-out and returns them with success.
    setTimeouts(h, {0, 10, 400, 0, 0});
    peerWrite("pq");
    auto timed = std::async(std::launch::async, [h] {
        // The start is taken on the reading thread just before the read, so the time measured
        // cannot come out shorter than the read's own wait.
        uint64_t t0 = k7::clock::NowMs();
        ReadResult r = readPort(h, 10);
        return std::make_pair(r, k7::clock::NowMs() - t0);
    });
    // Moves the clock 20 ms for each real wait of up to 2 ms, at most 200 * 20 = 4000 ms. The
    // reader may notice the limit a few steps late, which the upper bound of 600 allows for.
    for (int i = 0; i < 200 && timed.wait_for(2ms) != std::future_status::ready; i++) k7::clock::Advance(20);
    ASSERT_EQ(std::future_status::ready, timed.wait_for(5s));
    auto [r, took] = timed.get();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ("pq", r.data);
    EXPECT_GE(took, 500u);
    EXPECT_LE(took, 600u);

    // MAXDWORD, MAXDWORD, constant: the first bytes to come, or none after the constant.
    setTimeouts(h, {MAXDWORD, MAXDWORD, 300, 0, 0});
    auto first = readLater(h, 10);
    // The manual clock stands still here, so the 300 ms limit cannot be reached however long the
    // real wait is.
    EXPECT_FALSE(done(first, 100ms));
    peerWrite("z");
    ASSERT_TRUE(done(first));  // without the clock moving
    EXPECT_EQ("z", first.get().data);
    auto empty = std::async(std::launch::async, [h] {
        uint64_t t0 = k7::clock::NowMs();
        ReadResult r = readPort(h, 10);
        return std::make_pair(r, k7::clock::NowMs() - t0);
    });
    for (int i = 0; i < 200 && empty.wait_for(2ms) != std::future_status::ready; i++) k7::clock::Advance(20);
    ASSERT_EQ(std::future_status::ready, empty.wait_for(5s));
    auto [e, waited] = empty.get();
    // An expired time-out is a success with no data, not an error.
    EXPECT_TRUE(e.ok);
    EXPECT_EQ("", e.data);
    EXPECT_GE(waited, 300u);
    CloseHandle(h);
}

TEST_F(PlatSerialPort, ModemStatusOfAPtyAndThePeersLineFile) {
    HANDLE h = open();
    ASSERT_NE(nullptr, h);
    DWORD s = 0;
    ASSERT_TRUE(GetCommModemStatus(h, &s));
    EXPECT_EQ(kAllLines, s);  // no wires: carrier present, no ring

    // Lines that the file does not name keep their defaults: carrier, DSR and CTS on, ring off. So
    // "DCD=0 RI=0" leaves CTS and DSR.
    struct Case {
        const char* file;
        DWORD status;
    };
    const Case cases[] = {
        {"RI=1", kAllLines | MS_RING_ON},
        {"DCD=1 RI=0 DSR=1 CTS=1\n", kAllLines},
        {"DCD=0 RI=0", MS_CTS_ON | MS_DSR_ON},
        {"rlsd=1\nDSR=0 CTS=0 RI=2 junk", MS_RLSD_ON},
        {"", kAllLines},
    };
    for (const Case& c : cases) {
        setLines(c.file);
        ASSERT_TRUE(GetCommModemStatus(h, &s)) << c.file;
        EXPECT_EQ(c.status, s) << c.file;
        // The control code must report the same status as GetCommModemStatus, as one 4-byte DWORD.
        DWORD viaControl = 0, got = 0;
        ASSERT_TRUE(DeviceIoControl(h, IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, &viaControl, sizeof viaControl, &got,
                                    nullptr));
        EXPECT_EQ(4u, got);
        EXPECT_EQ(c.status, viaControl) << c.file;
    }
    setLines("DCD=0");
    // Once the file is gone the defaults return; the carrier loss it last held must not stick.
    unlink(root_.at("dev/COM2.lines").c_str());
    ASSERT_TRUE(GetCommModemStatus(h, &s));
    EXPECT_EQ(kAllLines, s);
    CloseHandle(h);
}

TEST_F(PlatSerialPort, DtrAndRtsAreRecordedForThePeer) {
    HANDLE h = open();
    ASSERT_NE(nullptr, h);
    // Opening raises both lines and writes the record at once, so the peer can see that the port
    // is in use.
    EXPECT_EQ("OPEN=1 DTR=1 RTS=1 DROPS=0\n", root_.read("dev/COM2.ctl"));

    // The modem port's hang-up: DTR down, then up again.
    DWORD got = 0;
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_SERIAL_CLR_DTR, nullptr, 0, nullptr, 0, &got, nullptr));
    // DROPS counts each fall of DTR, so a peer that looks too late to see the line down still
    // learns of the hang-up.
    EXPECT_EQ("OPEN=1 DTR=0 RTS=1 DROPS=1\n", root_.read("dev/COM2.ctl"));
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_SERIAL_SET_DTR, nullptr, 0, nullptr, 0, &got, nullptr));
    EXPECT_EQ("OPEN=1 DTR=1 RTS=1 DROPS=1\n", root_.read("dev/COM2.ctl"));

    // Lowering RTS does not count as a drop; the DTR change after it takes the count from 1 to 2.
    EXPECT_TRUE(EscapeCommFunction(h, CLRRTS));
    EXPECT_TRUE(EscapeCommFunction(h, CLRDTR));
    EXPECT_EQ("OPEN=1 DTR=0 RTS=0 DROPS=2\n", root_.read("dev/COM2.ctl"));
    DCB d{};
    ASSERT_TRUE(GetCommState(h, &d));
    // The control fields of the DCB move the lines as well. Raising DTR leaves the count at 2.
    d.fDtrControl = DTR_CONTROL_ENABLE;
    d.fRtsControl = RTS_CONTROL_ENABLE;
    ASSERT_TRUE(SetCommState(h, &d));
    EXPECT_EQ("OPEN=1 DTR=1 RTS=1 DROPS=2\n", root_.read("dev/COM2.ctl"));
    EXPECT_FALSE(EscapeCommFunction(h, 77));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());

    // Closing drops the lines; the count of drops lives on into the next open.
    CloseHandle(h);
    // DTR was up, so closing lowers it and counts as the third drop.
    EXPECT_EQ("OPEN=0 DTR=0 RTS=0 DROPS=3\n", root_.read("dev/COM2.ctl"));
    h = open();
    ASSERT_NE(nullptr, h);
    EXPECT_EQ("OPEN=1 DTR=1 RTS=1 DROPS=3\n", root_.read("dev/COM2.ctl"));
    CloseHandle(h);
}

TEST_F(PlatSerialPort, OneOpenerAtATime) {
    HANDLE h = open();
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(nullptr, open());
    EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
    int childErr = k7test::RunInChild([] {
        HANDLE c = open();
        // Passes the error through the exit status; 0 means the second process was able to open
        // the port.
        return c ? 0 : static_cast<int>(GetLastError());
    });
    EXPECT_EQ(static_cast<int>(ERROR_ACCESS_DENIED), childErr);
    CloseHandle(h);
    h = open();
    EXPECT_NE(nullptr, h);
    CloseHandle(h);
}

TEST_F(PlatSerialPort, AVanishedPeerEndsReadsAndWrites) {
    HANDLE h = open();
    ASSERT_NE(nullptr, h);
    // With all time-outs zero, the read can end only by the hang-up.
    setTimeouts(h, {0, 0, 0, 0, 0});
    auto blocked = readLater(h, 10);
    EXPECT_FALSE(done(blocked, 50ms));
    // Closing the only master descriptor hangs up the slave. Setting it to -1 keeps TearDown from
    // closing the same number again.
    close(master_);
    master_ = -1;
    ASSERT_TRUE(done(blocked));
    ReadResult r = blocked.get();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(ERROR_DEVICE_NOT_CONNECTED, r.err);

    // A polling read normally succeeds with 0 bytes. After a hang-up it must fail instead, or the
    // polling side would take a lost line for a quiet one.
    setTimeouts(h, {MAXDWORD, 0, 0, 0, 0});  // the polling reader of the modem port
    r = readPort(h, 10);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(ERROR_DEVICE_NOT_CONNECTED, r.err);
    DWORD put = 0;
    EXPECT_FALSE(WriteFile(h, "x", 1, &put, nullptr));
    EXPECT_EQ(ERROR_DEVICE_NOT_CONNECTED, GetLastError());
    CloseHandle(h);
}

TEST_F(PlatSerialPort, AbsentAndRegisteredPorts) {
    struct Case {
        const char16_t* name;
        const char* what;
    };
    root_.write("dev/COM6", "not a tty");
    ASSERT_EQ(0, symlink("/dev/pts/no-such-pty", root_.at("dev/COM7").c_str()));
    // The three cases share one error, so a caller need not tell an absent entry from one that is
    // no terminal.
    for (const Case& c : {Case{u"COM5:", "no entry"}, Case{u"COM6:", "a plain file"}, Case{u"COM7:", "dangling link"}}) {
        EXPECT_EQ(nullptr, open(c.name)) << c.what;
        EXPECT_EQ(ERROR_DEV_NOT_EXIST, GetLastError()) << c.what;
    }

    // The modem port registers the driver itself when its port is not built in.
    HANDLE reg = RegisterDevice(u"COM", 3, u"serial.dll", 0);
    ASSERT_NE(nullptr, reg);
    // Registering the driver does not create the port: without an entry in dev the open still
    // fails. Adding the link afterwards is enough.
    EXPECT_EQ(nullptr, open(u"COM3:"));
    EXPECT_EQ(ERROR_DEV_NOT_EXIST, GetLastError());
    link("COM3");
    HANDLE h = open(u"COM3:");
    ASSERT_NE(nullptr, h);
    DWORD put = 0;
    EXPECT_TRUE(WriteFile(h, "ok", 2, &put, nullptr));
    // COM3 is linked to the same slave as COM2, so its output reaches the same master.
    EXPECT_EQ("ok", peerRead(2));
    CloseHandle(h);
    DeregisterDevice(reg);

    // The comm calls on a handle that is no serial port.
    HANDLE f = CreateFileW(u"\\plain.txt", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, f);
    DCB d{};
    EXPECT_FALSE(GetCommState(f, &d));
    EXPECT_EQ(ERROR_INVALID_FUNCTION, GetLastError());
    CloseHandle(f);
}

TEST_F(PlatSerialPort, CommEventsQueuesAndPurge) {
    HANDLE h = open();
    ASSERT_NE(nullptr, h);
    DWORD ev = 0;
    // With an empty mask no event could ever end the wait, so the call is refused at once.
    EXPECT_FALSE(WaitCommEvent(h, &ev, nullptr));  // no mask yet
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    ASSERT_TRUE(SetCommMask(h, EV_RXCHAR | EV_RING | EV_RLSD));
    DWORD mask = 0;
    ASSERT_TRUE(GetCommMask(h, &mask));
    EXPECT_EQ(EV_RXCHAR | EV_RING | EV_RLSD, mask);

    auto waitEvent = [h] {
        return std::async(std::launch::async, [h] {
            DWORD e = 0;
            // A failed wait gives 0xDEAD, which differs from the single events expected below and
            // from the 0 of a wait ended by a new mask.
            return WaitCommEvent(h, &e, nullptr) ? e : 0xDEADu;
        });
    };
    auto rx = waitEvent();
    // Shows that the wait does not return before its event, and gives the thread time to enter it.
    EXPECT_NE(std::future_status::ready, rx.wait_for(50ms));
    peerWrite("hello");
    ASSERT_EQ(std::future_status::ready, rx.wait_for(5s));
    EXPECT_EQ(EV_RXCHAR, rx.get());

    // Queues, and purging what was received.
    ASSERT_EQ(5u, waiting(h));
    COMSTAT st{};
    // Starts at 1 so that the 0 checked below must come from the call.
    DWORD errors = 1;
    ASSERT_TRUE(ClearCommError(h, &errors, &st));
    EXPECT_EQ(0u, errors);
    EXPECT_EQ(0u, st.cbOutQue);
    EXPECT_TRUE(PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR));
    ASSERT_TRUE(ClearCommError(h, &errors, &st));
    EXPECT_EQ(0u, st.cbInQue);
    // The time-outs are still those from opening, so the read returns at once and an empty result
    // proves the purge.
    EXPECT_EQ("", readPort(h, 10).data);
    EXPECT_FALSE(PurgeComm(h, 0x100));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    EXPECT_TRUE(SetupComm(h, 4096, 4096));

    auto ring = waitEvent();
    EXPECT_NE(std::future_status::ready, ring.wait_for(50ms));
    setLines("RI=1");
    ASSERT_EQ(std::future_status::ready, ring.wait_for(5s));
    EXPECT_EQ(EV_RING, ring.get());
    auto carrier = waitEvent();
    // Ring stays on as before, so carrier is the only line that changes and the only event that
    // may be reported.
    setLines("RI=1 DCD=0");
    ASSERT_EQ(std::future_status::ready, carrier.wait_for(5s));
    EXPECT_EQ(EV_RLSD, carrier.get());

    // A new mask ends a waiting WaitCommEvent with no event.
    auto changed = waitEvent();
    EXPECT_NE(std::future_status::ready, changed.wait_for(50ms));
    ASSERT_TRUE(SetCommMask(h, EV_RXCHAR));
    ASSERT_EQ(std::future_status::ready, changed.wait_for(5s));
    // The wait succeeds with an event value of 0, so callers must be ready for a return that names
    // no event.
    EXPECT_EQ(0u, changed.get());

    // Closing the handle ends a read that waits in another thread.
    setTimeouts(h, {0, 0, 0, 0, 0});
    auto blocked = readLater(h, 10);
    EXPECT_FALSE(done(blocked, 50ms));
    CloseHandle(h);
    ASSERT_TRUE(done(blocked));
    ReadResult r = blocked.get();
    EXPECT_FALSE(r.ok);
    // Either error is accepted, since the waiting read may see itself aborted or find its handle
    // already closed.
    EXPECT_TRUE(r.err == ERROR_OPERATION_ABORTED || r.err == ERROR_INVALID_HANDLE) << r.err;
}

}  // namespace
