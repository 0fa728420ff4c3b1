#include "plat/clock.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "plat/root.h"

namespace k7::clock {
namespace {

// Milliseconds between 1601-01-01 and 1970-01-01.
constexpr int64_t kEpochDiffMs = 11644473600000LL;

int64_t realMonoNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

int64_t realWallMs() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000LL + ts.tv_nsec / 1000000 + kEpochDiffMs;
}

struct ClockState {
    std::mutex mu;
    std::condition_variable changed;  // Advance, scale or mode changed: sleepers look again
    bool init = false;
    double scale = 1.0;
    bool manual = false;
    int64_t baseRealNs = 0;    // real monotonic time at the last rebase
    double baseVirtualMs = 0;  // virtual time at the last rebase
    // The controller's calendar is the Linux wall clock plus the root's offset plus what this
    // process's virtual time ran ahead of real time since the reference point (zero in real time).
    // The reference moves whenever the offset is set or found changed, so every program of the root
    // reads the time that was set at that moment.
    int64_t refRealNs = 0;
    double refVirtualMs = 0;
    // controller offset, cached by the offset file's identity
    int64_t offsetMs = 0;
    struct timespec offMtime {};
    ino_t offIno = 0;
    off_t offSize = -1;
    std::string offPath;
};

ClockState& st() {
    static ClockState* s = new ClockState;
    return *s;
}

void init(ClockState& s) {
    if (s.init) return;
    s.baseRealNs = realMonoNs();
    s.baseVirtualMs = static_cast<double>(s.baseRealNs) / 1e6;
    s.refRealNs = s.baseRealNs;
    s.refVirtualMs = s.baseVirtualMs;
    if (const char* e = getenv("K7_CLOCK_SCALE")) {
        double f = atof(e);
        if (f > 0) s.scale = f;
    }
    s.init = true;
}

double virtualNow(ClockState& s) {
    if (s.manual) return s.baseVirtualMs;
    return s.baseVirtualMs + static_cast<double>(realMonoNs() - s.baseRealNs) / 1e6 * s.scale;
}

void rebase(ClockState& s) {
    double v = virtualNow(s);
    s.baseRealNs = realMonoNs();
    s.baseVirtualMs = v;
}

void moveReference(ClockState& s) {
    s.refVirtualMs = virtualNow(s);
    s.refRealNs = realMonoNs();
}

// Milliseconds that this process's virtual time ran ahead of real time since the reference.
int64_t driftMs(ClockState& s) {
    double v = virtualNow(s) - s.refVirtualMs;
    double r = static_cast<double>(realMonoNs() - s.refRealNs) / 1e6;
    return static_cast<int64_t>(v - r);
}

std::string offsetFile() { return RootFile("dev/clock"); }

bool sameIdentity(const ClockState& s, const std::string& path, const struct stat& sb) {
    return path == s.offPath && sb.st_ino == s.offIno && sb.st_size == s.offSize &&
           sb.st_mtim.tv_sec == s.offMtime.tv_sec && sb.st_mtim.tv_nsec == s.offMtime.tv_nsec;
}

void remember(ClockState& s, const std::string& path, const struct stat& sb, int64_t off) {
    s.offsetMs = off;
    s.offPath = path;
    s.offIno = sb.st_ino;
    s.offSize = sb.st_size;
    s.offMtime = sb.st_mtim;
}

int64_t readOffset(ClockState& s) {
    std::string path = offsetFile();
    struct stat sb;
    if (stat(path.c_str(), &sb) != 0) {
        if (s.offsetMs != 0 || s.offPath != path) moveReference(s);
        s.offsetMs = 0;
        s.offPath = path;
        s.offSize = -1;
        return 0;
    }
    if (sameIdentity(s, path, sb)) return s.offsetMs;
    FILE* f = fopen(path.c_str(), "r");
    long long v = 0;
    if (f) {
        if (fscanf(f, "%lld", &v) != 1) v = 0;
        fclose(f);
    }
    moveReference(s);
    remember(s, path, sb, v);
    return s.offsetMs;
}

}  // namespace

uint64_t NowMs() {
    ClockState& s = st();
    std::lock_guard<std::mutex> l(s.mu);
    init(s);
    return static_cast<uint64_t>(virtualNow(s));
}

void SetScale(double factor) {
    ClockState& s = st();
    {
        std::lock_guard<std::mutex> l(s.mu);
        init(s);
        rebase(s);
        s.scale = factor > 0 ? factor : 1.0;
    }
    s.changed.notify_all();
}

double Scale() {
    ClockState& s = st();
    std::lock_guard<std::mutex> l(s.mu);
    init(s);
    return s.scale;
}

void SetManual(bool on) {
    ClockState& s = st();
    {
        std::lock_guard<std::mutex> l(s.mu);
        init(s);
        rebase(s);
        s.manual = on;
    }
    s.changed.notify_all();
}

bool IsManual() {
    ClockState& s = st();
    std::lock_guard<std::mutex> l(s.mu);
    return s.manual;
}

void Advance(uint64_t ms) {
    ClockState& s = st();
    {
        std::lock_guard<std::mutex> l(s.mu);
        init(s);
        rebase(s);
        s.baseVirtualMs += static_cast<double>(ms);
    }
    s.changed.notify_all();
}

namespace {
int64_t realWaitLocked(ClockState& s, uint64_t deadlineMs, int64_t manualNs) {
    double now = virtualNow(s);
    if (now >= static_cast<double>(deadlineMs)) return 0;
    if (s.manual) return manualNs;
    double ns = (static_cast<double>(deadlineMs) - now) / s.scale * 1e6;
    // Never sleep long in one piece: the scale may change meanwhile.
    if (ns > 100e6) ns = 100e6;
    if (ns < 1000) ns = 1000;
    return static_cast<int64_t>(ns);
}
}  // namespace

int64_t RealWaitNs(uint64_t deadlineMs) {
    ClockState& s = st();
    std::lock_guard<std::mutex> l(s.mu);
    init(s);
    return realWaitLocked(s, deadlineMs, 2000000);  // 2 ms: look again whether the test advanced the clock
}

void SleepUntilMs(uint64_t deadlineMs) {
    ClockState& s = st();
    std::unique_lock<std::mutex> l(s.mu);
    init(s);
    for (;;) {
        // Advance and scale changes wake this wait, so manual mode need not poll quickly.
        int64_t ns = realWaitLocked(s, deadlineMs, 100000000);
        if (ns <= 0) return;
        s.changed.wait_for(l, std::chrono::nanoseconds(ns));
    }
}

int64_t ControllerUtcMs() {
    ClockState& s = st();
    std::lock_guard<std::mutex> l(s.mu);
    init(s);
    int64_t off = readOffset(s);
    return realWallMs() + driftMs(s) + off;
}

bool SetControllerUtcMs(int64_t utcMs) {
    ClockState& s = st();
    std::lock_guard<std::mutex> l(s.mu);
    init(s);
    int64_t off = utcMs - realWallMs();
    std::string path = offsetFile();
    std::string tmp = path + ".tmp." + std::to_string(getpid());
    FILE* f = fopen(tmp.c_str(), "w");
    if (!f) return false;
    fprintf(f, "%lld\n", static_cast<long long>(off));
    bool ok = fflush(f) == 0 && fsync(fileno(f)) == 0;
    ok = fclose(f) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    moveReference(s);
    struct stat sb;
    if (stat(path.c_str(), &sb) == 0) remember(s, path, sb, off);
    else s.offSize = -1;
    return true;
}

}  // namespace k7::clock
