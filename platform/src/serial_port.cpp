// The serial driver "serial.dll": COMn: on the tty that dev/COMn links to, with the line settings,
// time-outs, modem lines and events of plat/serial.h. The tty is used non-blocking; every wait is a
// poll that also watches a wake-up descriptor, so closing the handle or purging ends it at once.
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "plat/clock.h"
#include "plat/devices.h"
#include "plat/root.h"
#include "serial_ioctl.h"

namespace k7 {
namespace {

constexpr uint64_t kNoDeadline = UINT64_MAX;
// How often WaitCommEvent looks at the modem lines (they have no descriptor to poll).
constexpr int kLinePollMs = 20;

struct Speed {
    DWORD baud;
    speed_t code;
};
constexpr Speed kSpeeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

bool speedCode(DWORD baud, speed_t* code) {
    for (const Speed& s : kSpeeds) {
        if (s.baud == baud) {
            *code = s.code;
            return true;
        }
    }
    return false;
}

DWORD speedBaud(speed_t code) {
    for (const Speed& s : kSpeeds)
        if (s.code == code) return s.baud;
    return 0;
}

// Saturates instead of wrapping: a sum past the top gives kNoDeadline - 1, a far but real deadline
// that can't be mistaken for "no deadline". A wrapped sum would lie in the past and end the wait
// at once.
uint64_t addMs(uint64_t base, uint64_t ms) { return ms > kNoDeadline - 1 - base ? kNoDeadline - 1 : base + ms; }

// Milliseconds for one poll towards a deadline of the platform clock; -1 without deadline.
int sliceMs(uint64_t deadline) {
    if (deadline == kNoDeadline) return -1;
    int64_t ns = clock::RealWaitNs(deadline);
    if (ns <= 0) return 0;
    // Rounds up, so 1,500,000 ns becomes 2 ms and a last fraction of a millisecond does not turn
    // into a zero wait that spins. The cap of 60 seconds keeps the value within int; callers loop
    // and check the deadline again, so a short slice costs only another turn.
    return static_cast<int>(std::min<int64_t>((ns + 999999) / 1000000, 60000));
}

bool fail(DWORD* err, DWORD code) {
    *err = code;
    return false;
}

bool readSmallFile(const std::string& path, std::string* out) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    if (n < 0) return false;
    out->assign(buf, static_cast<size_t>(n));
    return true;
}

// Written aside and renamed, so a peer never reads half a file.
void replaceFile(const std::string& path, const char* text, size_t len) {
    // The process id keeps two processes from writing the same side file, and staying in the same
    // directory lets rename swap it in as one step.
    char tmp[32];
    snprintf(tmp, sizeof tmp, ".tmp%d", static_cast<int>(getpid()));
    std::string aside = path + tmp;
    int fd = open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    bool ok = write(fd, text, len) == static_cast<ssize_t>(len);
    close(fd);
    if (!ok || rename(aside.c_str(), path.c_str()) != 0) unlink(aside.c_str());
}

// Value of a NAME=0/1 word in the peer's line file: -1 when absent.
struct LineWords {
    int dcd = -1, ri = -1, dsr = -1, cts = -1;
};

// Reads words parted by blanks or line ends and ignores those it can't use, leaving their fields
// unchanged. "cts=1 RI=0" sets cts to 1 and ri to 0, as case does not matter; when a name comes
// twice, the later word wins.
void parseLineWords(const std::string& text, LineWords* w) {
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) i++;
        size_t start = i;
        while (i < text.size() && !(text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) i++;
        std::string word = text.substr(start, i - start);
        size_t eq = word.find('=');
        // Exactly one digit, 0 or 1, must follow the first equals sign, so CTS=10 and CTS= are
        // skipped. Trailing blanks yield an empty word, which has no equals sign and is skipped
        // here as well.
        if (eq == std::string::npos || eq + 2 != word.size() || (word[eq + 1] != '0' && word[eq + 1] != '1')) continue;
        std::string key = word.substr(0, eq);
        for (char& c : key)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        int v = word[eq + 1] - '0';
        if (key == "DCD" || key == "RLSD") w->dcd = v;
        else if (key == "RI") w->ri = v;
        else if (key == "DSR") w->dsr = v;
        else if (key == "CTS") w->cts = v;
    }
}

void applyWord(int v, DWORD bit, DWORD* status) {
    if (v == 1) *status |= bit;
    if (v == 0) *status &= ~bit;
}

// Returns 0 when the key is absent or no digits follow. The key includes its equals sign: DROPS=
// in "OPEN=0 DTR=0 RTS=0 DROPS=3" gives 3.
unsigned long long wordNumber(const std::string& text, const char* key) {
    size_t p = text.find(key);
    return p == std::string::npos ? 0 : strtoull(text.c_str() + p + strlen(key), nullptr, 10);
}

// Raises the eventfd's counter, which keeps it readable for poll until drain empties it. A kick
// sent while nobody waits is therefore remembered, and several before one drain count as one.
void kick(int fd) {
    uint64_t one = 1;
    ssize_t r = write(fd, &one, sizeof one);
    (void)r;
}

void drain(int fd) {
    uint64_t v;
    ssize_t r = read(fd, &v, sizeof v);
    (void)r;
}

DWORD openError(int e) {
    switch (e) {
        case ENOENT: case ENXIO: case ENODEV: case ENOTDIR: case ELOOP: return ERROR_DEV_NOT_EXIST;
        case EACCES: case EPERM: case EBUSY: return ERROR_ACCESS_DENIED;
        case EIO: return ERROR_DEVICE_NOT_CONNECTED;
        case EMFILE: case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
        default: return ERROR_GEN_FAILURE;
    }
}

// One open port. Calls take locks in the order fdMu_, then the mutex of their kind (readMu_,
// writeMu_ or waitMu_), then stateMu_. The long waits hold the first two but not stateMu_, so
// settings can change while a read blocks. Each kind has its own wake-up eventfd, and a sleeping
// call ends when that is kicked.
class SerialInstance : public devices::DeviceInstance {
public:
    SerialInstance(std::string name, int fd, DWORD access) : name_(std::move(name)), fd_(fd) {
        canRead_ = access & GENERIC_READ;
        canWrite_ = access & GENERIC_WRITE;
        linesPath_ = RootFile("dev/" + name_ + ".lines");
        ctlPath_ = RootFile("dev/" + name_ + ".ctl");
        readKick_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        writeKick_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        waitKick_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    ~SerialInstance() override {
        Close();
        for (int k : {readKick_, writeKick_, waitKick_})
            if (k >= 0) close(k);
    }
    SerialInstance(const SerialInstance&) = delete;
    SerialInstance& operator=(const SerialInstance&) = delete;

    // Second half of opening; false with the error (the descriptor is then the caller's to close).
    bool Start(DWORD* err) {
        if (readKick_ < 0 || writeKick_ < 0 || waitKick_ < 0) return fail(err, ERROR_TOO_MANY_OPEN_FILES);
        termios t;
        if (tcgetattr(fd_, &t) != 0) return fail(err, ERROR_DEV_NOT_EXIST);
        cfmakeraw(&t);
        // cfmakeraw has already set 8 data bits without parity. CLOCAL keeps the tty from minding
        // carrier, and HUPCL lowers the modem lines at the last close.
        t.c_cflag |= CLOCAL | CREAD | HUPCL;
        t.c_cflag &= ~(CSTOPB | CRTSCTS | CMSPAR);
        t.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK);
        // With VMIN 0 a read of an empty tty returns 0, which could not be told from a hang-up;
        // with 1 and O_NONBLOCK it fails with EAGAIN, and a closed peer gives EIO.
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        if (tcsetattr(fd_, TCSANOW, &t) != 0) return fail(err, openError(errno));
        int bits = 0;
        // A tty without modem lines, such as a pseudo-terminal, fails this; its lines then exist
        // only in the .ctl and .lines files.
        hasLines_ = ioctl(fd_, TIOCMGET, &bits) == 0;
        haveCounts_ = ioctl(fd_, TIOCGICOUNT, &counts_) == 0;

        dcb_ = DCB{};
        dcb_.DCBlength = sizeof(DCB);
        dcb_.BaudRate = speedBaud(cfgetospeed(&t));
        dcb_.fBinary = 1;
        dcb_.fDtrControl = DTR_CONTROL_ENABLE;
        dcb_.fRtsControl = RTS_CONTROL_ENABLE;
        dcb_.ByteSize = 8;
        dcb_.Parity = NOPARITY;
        dcb_.StopBits = ONESTOPBIT;
        dcb_.XonChar = static_cast<char>(t.c_cc[VSTART]);
        dcb_.XoffChar = static_cast<char>(t.c_cc[VSTOP]);
        timeouts_ = COMMTIMEOUTS{MAXDWORD, 0, 0, 0, 0};

        std::string old;
        // The count carries on from the last opening, so the peer sees it grow across openings
        // instead of restarting at 0.
        if (readSmallFile(ctlPath_, &old)) drops_ = wordNumber(old, "DROPS=");
        std::lock_guard<std::mutex> l(stateMu_);
        setLineLocked(TIOCM_DTR, &dtr_, true);
        setLineLocked(TIOCM_RTS, &rts_, true);
        open_ = true;
        writeCtlLocked();
        // Baseline for the first event wait: only changes from this point on count. modemStatus
        // takes no lock, so it may be called with stateMu_ held.
        lastLines_ = modemStatus();
        return true;
    }

    bool Read(void* buf, DWORD n, DWORD* got, DWORD* err) override {
        *got = 0;
        if (!canRead_) return fail(err, ERROR_ACCESS_DENIED);
        if (closed_) return fail(err, ERROR_INVALID_HANDLE);
        std::shared_lock<std::shared_mutex> use(fdMu_);
        std::lock_guard<std::mutex> one(readMu_);
        // Forgets a purge that came when no read was running, which would otherwise abort this
        // one. It may also swallow the kick of Close, but Close sets closed_ before it kicks, so
        // the check after this line catches that case.
        drain(readKick_);
        if (closed_) return fail(err, ERROR_INVALID_HANDLE);
        if (n == 0) return true;
        COMMTIMEOUTS to;
        bool dropNull;
        {
            // Copied once, so settings changed during the read apply from the next one.
            std::lock_guard<std::mutex> l(stateMu_);
            to = timeouts_;
            dropNull = dcb_.fNull;
        }
        const bool atOnce = to.ReadIntervalTimeout == MAXDWORD && to.ReadTotalTimeoutMultiplier == 0 &&
                            to.ReadTotalTimeoutConstant == 0;
        // Returns as soon as anything has come, and waits at most the constant, in ms, for the
        // first byte.
        const bool firstBytes = to.ReadIntervalTimeout == MAXDWORD && to.ReadTotalTimeoutMultiplier == MAXDWORD &&
                                to.ReadTotalTimeoutConstant > 0 && to.ReadTotalTimeoutConstant < MAXDWORD;
        // The gap between bytes counts only for a value other than 0 and MAXDWORD. With all read
        // time-outs 0 neither limit applies, and the read lasts until n bytes are in.
        const bool interval = !atOnce && !firstBytes && to.ReadIntervalTimeout != 0 && to.ReadIntervalTimeout != MAXDWORD;
        const uint64_t start = clock::NowMs();
        // The multiplier counts per requested byte: with 2, a constant of 100 and n = 50 the limit
        // is 2 * 50 + 100 = 200 ms. The product is formed in 64 bits because that of two DWORDs
        // can overflow 32.
        uint64_t total = kNoDeadline;
        if (firstBytes)
            total = addMs(start, to.ReadTotalTimeoutConstant);
        else if (!atOnce && (to.ReadTotalTimeoutMultiplier || to.ReadTotalTimeoutConstant))
            total = addMs(start, static_cast<uint64_t>(to.ReadTotalTimeoutMultiplier) * n + to.ReadTotalTimeoutConstant);

        unsigned char* p = static_cast<unsigned char*>(buf);
        DWORD have = 0;
        uint64_t lastByte = 0;
        for (;;) {
            ssize_t r = ::read(fd_, p + have, n - have);
            if (r > 0) {
                DWORD kept = static_cast<DWORD>(r);
                // std::remove closes the gaps: 41 00 42 keeps 2 bytes. Dropped nulls do not count
                // towards n, so the loop goes on reading for others in their place.
                if (dropNull) kept = static_cast<DWORD>(std::remove(p + have, p + have + r, 0) - (p + have));
                have += kept;
                *got = have;
                lastByte = clock::NowMs();
                if (have == n) return true;
                continue;
            }
            if (r == 0) return gone(have, err);
            if (errno == EINTR) continue;
            if (errno == EIO) return gone(have, err);
            if (errno != EAGAIN) return have ? true : fail(err, ERROR_READ_FAULT);
            // Nothing more waiting.
            if (atOnce || (firstBytes && have > 0)) return true;
            uint64_t deadline = total;
            // The gap limit starts with the first byte. With the total ending 200 ms after the
            // start, the last byte at 50 and a gap of 20, the read ends at 70.
            if (interval && have > 0) deadline = std::min(deadline, addMs(lastByte, to.ReadIntervalTimeout));
            // Running out of time is a success with fewer bytes, perhaps none; *got tells how
            // many.
            if (deadline != kNoDeadline && clock::NowMs() >= deadline) return true;
            pollfd pf[2] = {{fd_, POLLIN, 0}, {readKick_, POLLIN, 0}};
            int pr = poll(pf, 2, sliceMs(deadline));
            if (pr < 0 && errno != EINTR) return have ? true : fail(err, ERROR_READ_FAULT);
            if (pf[1].revents & POLLIN) return fail(err, ERROR_OPERATION_ABORTED);
            // A hang-up counts only once no input is left, so bytes sent before the peer closed
            // are still delivered.
            if ((pf[0].revents & (POLLHUP | POLLERR | POLLNVAL)) && !(pf[0].revents & POLLIN)) return gone(have, err);
        }
    }

    bool Write(const void* buf, DWORD n, DWORD* put, DWORD* err) override {
        *put = 0;
        if (!canWrite_) return fail(err, ERROR_ACCESS_DENIED);
        if (closed_) return fail(err, ERROR_INVALID_HANDLE);
        std::shared_lock<std::shared_mutex> use(fdMu_);
        std::lock_guard<std::mutex> one(writeMu_);
        drain(writeKick_);
        if (closed_) return fail(err, ERROR_INVALID_HANDLE);
        if (n == 0) return true;
        COMMTIMEOUTS to;
        {
            std::lock_guard<std::mutex> l(stateMu_);
            to = timeouts_;
        }
        // Without a write time-out the call waits until all n bytes are taken. Otherwise the limit
        // is multiplier * n + constant ms from now, and reaching it is a success with a partial
        // count in *put.
        uint64_t deadline = kNoDeadline;
        if (to.WriteTotalTimeoutMultiplier || to.WriteTotalTimeoutConstant)
            deadline = addMs(clock::NowMs(),
                             static_cast<uint64_t>(to.WriteTotalTimeoutMultiplier) * n + to.WriteTotalTimeoutConstant);
        const unsigned char* p = static_cast<const unsigned char*>(buf);
        DWORD done = 0;
        for (;;) {
            ssize_t r = ::write(fd_, p + done, n - done);
            if (r > 0) {
                done += static_cast<DWORD>(r);
                *put = done;
                if (done == n) return true;
                continue;
            }
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 && errno != EAGAIN)
                return fail(err, errno == EIO || errno == EPIPE ? ERROR_DEVICE_NOT_CONNECTED : ERROR_WRITE_FAULT);
            if (deadline != kNoDeadline && clock::NowMs() >= deadline) return true;
            pollfd pf[2] = {{fd_, POLLOUT, 0}, {writeKick_, POLLIN, 0}};
            int pr = poll(pf, 2, sliceMs(deadline));
            if (pr < 0 && errno != EINTR) return fail(err, ERROR_WRITE_FAULT);
            if (pf[1].revents & POLLIN) return fail(err, ERROR_OPERATION_ABORTED);
            if ((pf[0].revents & (POLLHUP | POLLERR | POLLNVAL)) && !(pf[0].revents & POLLOUT))
                return fail(err, ERROR_DEVICE_NOT_CONNECTED);
        }
    }

    bool IoControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned,
                   DWORD* err) override {
        *returned = 0;
        if (closed_) return fail(err, ERROR_INVALID_HANDLE);
        // Taken before fdMu_ because waitEvent locks it itself, and a shared_mutex must not be
        // locked twice by one thread.
        if (code == serial::kWaitEvent) {
            if (!out || outSize < sizeof(DWORD)) return fail(err, ERROR_INVALID_PARAMETER);
            DWORD events = 0;
            if (!waitEvent(&events, err)) return false;
            memcpy(out, &events, sizeof events);
            *returned = sizeof events;
            return true;
        }
        std::shared_lock<std::shared_mutex> use(fdMu_);
        if (closed_) return fail(err, ERROR_INVALID_HANDLE);
        auto needIn = [&](size_t size) { return in && inSize >= size; };
        auto needOut = [&](size_t size) { return out && outSize >= size; };
        auto give = [&](const void* v, size_t size) {
            memcpy(out, v, size);
            *returned = static_cast<DWORD>(size);
            return true;
        };
        DWORD word = 0;
        // Short or missing input leaves word at 0; the cases that use it check needIn themselves.
        // Copying also avoids reading through a pointer that may not be aligned.
        if (needIn(sizeof word)) memcpy(&word, in, sizeof word);
        switch (code) {
            case IOCTL_SERIAL_SET_DTR:
            case IOCTL_SERIAL_CLR_DTR: {
                std::lock_guard<std::mutex> l(stateMu_);
                setLineLocked(TIOCM_DTR, &dtr_, code == IOCTL_SERIAL_SET_DTR);
                writeCtlLocked();
                return true;
            }
            case IOCTL_SERIAL_GET_MODEMSTATUS: {
                if (!needOut(sizeof(DWORD))) return fail(err, ERROR_INVALID_PARAMETER);
                DWORD s = modemStatus();
                return give(&s, sizeof s);
            }
            case serial::kGetDcb: {
                if (!needOut(sizeof(DCB))) return fail(err, ERROR_INVALID_PARAMETER);
                std::lock_guard<std::mutex> l(stateMu_);
                return give(&dcb_, sizeof dcb_);
            }
            case serial::kSetDcb: {
                if (!needIn(sizeof(DCB))) return fail(err, ERROR_INVALID_PARAMETER);
                DCB d;
                memcpy(&d, in, sizeof d);
                return setDcb(d, err);
            }
            case serial::kGetTimeouts: {
                if (!needOut(sizeof(COMMTIMEOUTS))) return fail(err, ERROR_INVALID_PARAMETER);
                std::lock_guard<std::mutex> l(stateMu_);
                return give(&timeouts_, sizeof timeouts_);
            }
            case serial::kSetTimeouts: {
                if (!needIn(sizeof(COMMTIMEOUTS))) return fail(err, ERROR_INVALID_PARAMETER);
                std::lock_guard<std::mutex> l(stateMu_);
                memcpy(&timeouts_, in, sizeof timeouts_);
                return true;
            }
            case serial::kEscape:
                if (!needIn(sizeof word)) return fail(err, ERROR_INVALID_PARAMETER);
                return escape(word, err);
            case serial::kClearError: {
                if (!needOut(sizeof(serial::CommErrorReport))) return fail(err, ERROR_INVALID_PARAMETER);
                serial::CommErrorReport r{};
                // Takes the errors out of the record, so the next call reports only new ones. A
                // queue whose size the tty can't tell is given as 0.
                r.errors = takeErrors();
                int q = 0;
                if (ioctl(fd_, FIONREAD, &q) == 0 && q > 0) r.stat.cbInQue = static_cast<DWORD>(q);
                q = 0;
                if (ioctl(fd_, TIOCOUTQ, &q) == 0 && q > 0) r.stat.cbOutQue = static_cast<DWORD>(q);
                return give(&r, sizeof r);
            }
            case serial::kPurge:
                if (!needIn(sizeof word)) return fail(err, ERROR_INVALID_PARAMETER);
                if (word & ~(PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR))
                    return fail(err, ERROR_INVALID_PARAMETER);
                // A running read or write ends with ERROR_OPERATION_ABORTED at its next poll; with
                // none running, the next call drains the kick.
                if (word & PURGE_RXABORT) kick(readKick_);
                if (word & PURGE_TXABORT) kick(writeKick_);
                if ((word & PURGE_RXCLEAR) && tcflush(fd_, TCIFLUSH) != 0) return fail(err, ERROR_GEN_FAILURE);
                if ((word & PURGE_TXCLEAR) && tcflush(fd_, TCOFLUSH) != 0) return fail(err, ERROR_GEN_FAILURE);
                return true;
            case serial::kSetMask: {
                if (!needIn(sizeof word)) return fail(err, ERROR_INVALID_PARAMETER);
                // The lines as they are now become the baseline, so changes from before the new
                // mask are not reported under it. The kick ends a wait in progress, which holds a
                // copy of the old mask, with zero events.
                DWORD lines = modemStatus();
                std::lock_guard<std::mutex> l(stateMu_);
                mask_ = word;
                lastLines_ = lines;
                kick(waitKick_);
                return true;
            }
            case serial::kGetMask: {
                if (!needOut(sizeof(DWORD))) return fail(err, ERROR_INVALID_PARAMETER);
                std::lock_guard<std::mutex> l(stateMu_);
                return give(&mask_, sizeof mask_);
            }
            case serial::kSetup:
                return true;
            default:
                return fail(err, ERROR_INVALID_FUNCTION);
        }
    }

    void Close() override {
        // Only the first call goes on, so the destructor may call this again. The flag must be set
        // before the kicks: a call that drains its kick then sees closed_, whereas in the other
        // order it could go to sleep with fdMu_ held and this would wait for it without end.
        if (closed_.exchange(true)) return;
        for (int k : {readKick_, writeKick_, waitKick_})
            if (k >= 0) kick(k);
        // Granted when every call using fd_ has let go, so the number can't be closed and reused
        // by another open under a running call.
        std::unique_lock<std::shared_mutex> excl(fdMu_);
        if (fd_ < 0) return;
        {
            std::lock_guard<std::mutex> l(stateMu_);
            // False when Start failed, in which case the lines and the peer's record are left
            // alone.
            if (open_) {
                setLineLocked(TIOCM_DTR, &dtr_, false);
                setLineLocked(TIOCM_RTS, &rts_, false);
                open_ = false;
                writeCtlLocked();
            }
        }
        close(fd_);  // also gives up the port's lock
        fd_ = -1;
    }

private:
    bool gone(DWORD have, DWORD* err) { return have ? true : fail(err, ERROR_DEVICE_NOT_CONNECTED); }

    // DTR or RTS: the wire where the tty has one, and always the record for the peer.
    void setLineLocked(int bit, bool* state, bool on) {
        // Counts changes from on to off, so clearing DTR twice adds one. A peer that misses a
        // short off-on in the file still sees DROPS rise.
        if (*state && !on && bit == TIOCM_DTR) drops_++;
        *state = on;
        if (hasLines_) ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bit);
    }

    void writeCtlLocked() {
        char text[96];
        int len = snprintf(text, sizeof text, "OPEN=%d DTR=%d RTS=%d DROPS=%llu\n", open_ ? 1 : 0, dtr_ ? 1 : 0,
                           rts_ ? 1 : 0, drops_);
        if (len > 0) replaceFile(ctlPath_, text, std::min(static_cast<size_t>(len), sizeof text - 1));
    }

    DWORD modemStatus() {
        // Without real modem lines the peer counts as present and ready: CTS, DSR and carrier on,
        // no ring. The .lines file then overrides single lines, so DCD=0 alone leaves CTS and DSR
        // on.
        DWORD s = MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON;
        int bits = 0;
        if (hasLines_ && ioctl(fd_, TIOCMGET, &bits) == 0) {
            s = 0;
            if (bits & TIOCM_CTS) s |= MS_CTS_ON;
            if (bits & TIOCM_DSR) s |= MS_DSR_ON;
            if (bits & TIOCM_RNG) s |= MS_RING_ON;
            if (bits & TIOCM_CAR) s |= MS_RLSD_ON;
        }
        std::string text;
        if (readSmallFile(linesPath_, &text)) {
            LineWords w;
            parseLineWords(text, &w);
            applyWord(w.dcd, MS_RLSD_ON, &s);
            applyWord(w.ri, MS_RING_ON, &s);
            applyWord(w.dsr, MS_DSR_ON, &s);
            applyWord(w.cts, MS_CTS_ON, &s);
        }
        return s;
    }

    // Line errors counted by the tty since the last call.
    DWORD takeErrors() {
        std::lock_guard<std::mutex> l(stateMu_);
        serial_icounter_struct now;
        if (!haveCounts_ || ioctl(fd_, TIOCGICOUNT, &now) != 0) return 0;
        DWORD e = 0;
        // Any difference counts, not only an increase, so a counter that wraps is still noticed.
        // Several errors of one kind give a single flag.
        if (now.buf_overrun != counts_.buf_overrun) e |= CE_RXOVER;
        if (now.overrun != counts_.overrun) e |= CE_OVERRUN;
        if (now.parity != counts_.parity) e |= CE_RXPARITY;
        if (now.frame != counts_.frame) e |= CE_FRAME;
        if (now.brk != counts_.brk) e |= CE_BREAK;
        counts_ = now;
        return e;
    }

    // Checks first what can be judged without the tty, then changes the tty, reads the result back
    // and only at the end stores dcb_. A refused DCB thus leaves the old settings for
    // GetCommState.
    bool setDcb(const DCB& d, DWORD* err) {
        speed_t speed;
        if (!speedCode(d.BaudRate, &speed)) return fail(err, ERROR_INVALID_PARAMETER);
        if (d.ByteSize < 5 || d.ByteSize > 8 || d.Parity > SPACEPARITY || d.StopBits > TWOSTOPBITS)
            return fail(err, ERROR_INVALID_PARAMETER);
        // One and a half stop bits exist only with 5 data bits, and two only with more.
        if (d.StopBits == ONE5STOPBITS && d.ByteSize != 5) return fail(err, ERROR_INVALID_PARAMETER);
        if (d.StopBits == TWOSTOPBITS && d.ByteSize == 5) return fail(err, ERROR_INVALID_PARAMETER);
        if ((d.fOutX || d.fInX) && d.XonChar == d.XoffChar) return fail(err, ERROR_INVALID_PARAMETER);

        std::lock_guard<std::mutex> l(stateMu_);
        termios old, t;
        if (tcgetattr(fd_, &old) != 0) return fail(err, ERROR_DEVICE_NOT_CONNECTED);
        t = old;
        t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
        static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
        // ByteSize is known to be 5 to 8 here, so the index stays within 0 to 3: 7 gives
        // kSizes[2], CS7.
        t.c_cflag |= kSizes[d.ByteSize - 5];
        switch (d.Parity) {
            case ODDPARITY: t.c_cflag |= PARENB | PARODD; break;
            case EVENPARITY: t.c_cflag |= PARENB; break;
            // CMSPAR fixes the parity bit instead of computing it: to 1 with PARODD, to 0 without.
            case MARKPARITY: t.c_cflag |= PARENB | PARODD | CMSPAR; break;
            case SPACEPARITY: t.c_cflag |= PARENB | CMSPAR; break;
            default: break;
        }
        // With 5 data bits the tty's two stop bits are one and a half.
        if (d.StopBits != ONESTOPBIT) t.c_cflag |= CSTOPB;
        if (d.fOutxCtsFlow || d.fRtsControl == RTS_CONTROL_HANDSHAKE) t.c_cflag |= CRTSCTS;
        t.c_iflag &= ~(INPCK | IGNPAR | PARMRK | ISTRIP | IXON | IXOFF | IXANY);
        if (d.fParity && d.Parity != NOPARITY) t.c_iflag |= INPCK;
        if (d.fOutX) t.c_iflag |= IXON;
        if (d.fInX) t.c_iflag |= IXOFF;
        if (d.fOutX || d.fInX) {
            t.c_cc[VSTART] = static_cast<cc_t>(d.XonChar);
            t.c_cc[VSTOP] = static_cast<cc_t>(d.XoffChar);
        }
        cfsetispeed(&t, speed);
        cfsetospeed(&t, speed);
        if (tcsetattr(fd_, TCSANOW, &t) != 0)
            return fail(err, errno == EIO ? ERROR_DEVICE_NOT_CONNECTED : ERROR_INVALID_PARAMETER);
        termios now;
        // tcsetattr reports success even when it could apply only some of the changes, so the
        // speed is read back; if it differs, the old settings are put back.
        if (tcgetattr(fd_, &now) != 0 || cfgetospeed(&now) != speed) {
            tcsetattr(fd_, TCSANOW, &old);
            return fail(err, ERROR_INVALID_PARAMETER);
        }
        dcb_ = d;
        dcb_.DCBlength = sizeof(DCB);
        // DTR handshaking counts as on. A successful SetCommState sets the line anew, so it raises
        // a DTR that EscapeCommFunction had cleared unless the DCB disables it.
        setLineLocked(TIOCM_DTR, &dtr_, d.fDtrControl != DTR_CONTROL_DISABLE);
        // Under RTS/CTS flow the tty drives RTS itself.
        if (d.fRtsControl != RTS_CONTROL_HANDSHAKE) setLineLocked(TIOCM_RTS, &rts_, d.fRtsControl != RTS_CONTROL_DISABLE);
        writeCtlLocked();
        return true;
    }

    bool escape(DWORD func, DWORD* err) {
        std::lock_guard<std::mutex> l(stateMu_);
        switch (func) {
            // These and the break functions return directly because the peer's record has no word
            // for them; DTR and RTS go on to writeCtlLocked.
            case SETXOFF: return tcflow(fd_, TCOOFF) == 0 || fail(err, ERROR_GEN_FAILURE);
            case SETXON: return tcflow(fd_, TCOON) == 0 || fail(err, ERROR_GEN_FAILURE);
            case SETRTS: case CLRRTS: setLineLocked(TIOCM_RTS, &rts_, func == SETRTS); break;
            case SETDTR: case CLRDTR: setLineLocked(TIOCM_DTR, &dtr_, func == SETDTR); break;
            // A pseudo-terminal has no break to send; that is no failure of the caller.
            case SETBREAK: ioctl(fd_, TIOCSBRK); return true;
            case CLRBREAK: ioctl(fd_, TIOCCBRK); return true;
            default: return fail(err, ERROR_INVALID_PARAMETER);
        }
        writeCtlLocked();
        return true;
    }

    // Looks first and sleeps after, so input already waiting or a line changed since the last wait
    // is answered at once. The state to compare with is lastLines_ at first, then the lines seen
    // in the previous turn.
    bool waitEvent(DWORD* events, DWORD* err) {
        std::shared_lock<std::shared_mutex> use(fdMu_);
        std::lock_guard<std::mutex> one(waitMu_);
        drain(waitKick_);
        if (closed_) return fail(err, ERROR_INVALID_HANDLE);
        DWORD mask, before;
        {
            std::lock_guard<std::mutex> l(stateMu_);
            mask = mask_;
            before = lastLines_;
        }
        if (mask == 0) return fail(err, ERROR_INVALID_PARAMETER);
        const DWORD lineEvents = mask & (EV_CTS | EV_DSR | EV_RLSD | EV_RING);
        // Line changes count from the end of the last wait, so none is lost between two waits.
        auto seen = [&](DWORD lines) {
            std::lock_guard<std::mutex> l(stateMu_);
            lastLines_ = lines;
        };
        for (;;) {
            DWORD ev = 0;
            int q = 0;
            // Tests for waiting bytes, not for new ones: as long as input is unread, each wait for
            // EV_RXCHAR returns at once.
            if ((mask & EV_RXCHAR) && ioctl(fd_, FIONREAD, &q) == 0 && q > 0) ev |= EV_RXCHAR;
            if (lineEvents) {
                DWORD now = modemStatus();
                DWORD changed = now ^ before;
                if ((mask & EV_CTS) && (changed & MS_CTS_ON)) ev |= EV_CTS;
                if ((mask & EV_DSR) && (changed & MS_DSR_ON)) ev |= EV_DSR;
                if ((mask & EV_RLSD) && (changed & MS_RLSD_ON)) ev |= EV_RLSD;
                // Ringing is reported when it starts, not when it stops; the other lines report
                // both.
                if ((mask & EV_RING) && (changed & now & MS_RING_ON)) ev |= EV_RING;
                before = now;
            }
            if (ev) {
                if (lineEvents) seen(before);
                *events = ev;
                return true;
            }
            // Input is polled for only when asked, since unread bytes would otherwise wake each
            // poll at once. Hang-ups and errors are reported even with no events requested.
            pollfd pf[2] = {{fd_, static_cast<short>((mask & EV_RXCHAR) ? POLLIN : 0), 0}, {waitKick_, POLLIN, 0}};
            int pr = poll(pf, 2, lineEvents ? kLinePollMs : -1);
            if (pr < 0 && errno != EINTR) return fail(err, ERROR_GEN_FAILURE);
            if (pf[1].revents & POLLIN) {
                if (closed_) return fail(err, ERROR_OPERATION_ABORTED);
                *events = 0;  // the mask was changed
                return true;
            }
            if (pf[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return fail(err, ERROR_DEVICE_NOT_CONNECTED);
        }
    }

    const std::string name_;
    int fd_;
    bool canRead_ = false, canWrite_ = false;
    std::string linesPath_, ctlPath_;
    int readKick_ = -1, writeKick_ = -1, waitKick_ = -1;
    // Both flags are set in Start, before the instance is handed out, and not changed later, so
    // they are read without a lock.
    bool hasLines_ = false;
    bool haveCounts_ = false;

    // Every use of fd_ holds this shared; Close takes it alone before closing the descriptor.
    std::shared_mutex fdMu_;
    std::atomic<bool> closed_{false};
    // One reader, one writer and one event waiter at a time; they may run side by side.
    std::mutex readMu_, writeMu_, waitMu_;

    std::mutex stateMu_;  // guards what follows
    DCB dcb_{};
    COMMTIMEOUTS timeouts_{};
    DWORD mask_ = 0;
    DWORD lastLines_ = 0;  // modem status at the end of the last event wait
    // dtr_ and rts_ hold what was last asked for, not what the wire shows.
    bool open_ = false, dtr_ = false, rts_ = false;
    unsigned long long drops_ = 0;
    serial_icounter_struct counts_{};
};

// Accepts COM0 to COM9 in capitals only; COM10 is too long.
bool isComName(const std::string& name) {
    return name.size() == 4 && name.compare(0, 3, "COM") == 0 && name[3] >= '0' && name[3] <= '9';
}

class SerialDriver : public devices::Driver {
public:
    // Present while dev/COMn leads to a character device (a dangling link is no port).
    bool Present(const std::string& name) override {
        if (!isComName(name)) return false;
        struct stat st;
        return stat(RootFile("dev/" + name).c_str(), &st) == 0 && S_ISCHR(st.st_mode);
    }

    std::unique_ptr<devices::DeviceInstance> Open(const std::string& name, DWORD access, DWORD* err) override {
        if (!isComName(name)) {
            *err = ERROR_DEV_NOT_EXIST;
            return nullptr;
        }
        std::string path = RootFile("dev/" + name);
        // Opened for both directions whatever access asks; Read and Write enforce that. O_NONBLOCK
        // also keeps open from waiting for carrier, and O_NOCTTY keeps the port from becoming the
        // controlling terminal.
        int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            *err = openError(errno);
            return nullptr;
        }
        // Present accepts any character device; here it must be a tty as well, since the settings
        // go through termios.
        if (!isatty(fd)) {
            close(fd);
            *err = ERROR_DEV_NOT_EXIST;
            return nullptr;
        }
        // One opener per port, root- and machine-wide: the lock sits on the tty itself.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            close(fd);
            *err = ERROR_ACCESS_DENIED;
            return nullptr;
        }
        // From here the instance owns fd; the error paths above close it themselves.
        auto inst = std::make_unique<SerialInstance>(name, fd, access);
        if (!inst->Start(err)) return nullptr;  // its destructor closes fd
        return inst;
    }
};

// Registers the driver while static objects are initialised; the lambda returns a value only so
// that initialising a variable can run it.
[[maybe_unused]] const bool kRegistered = [] {
    devices::AddDriver("serial.dll", std::make_shared<SerialDriver>());
    return true;
}();

}  // namespace
}  // namespace k7
