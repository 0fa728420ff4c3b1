/*
 * Checks the platform clock running in real, scaled and manual time, and the controller's wall
 * clock, which can be moved without touching Linux's. Tests set the mode through k7::clock and
 * then watch NowMs, GetTickCount, Sleep and the event waits, with steady_clock as an independent
 * measure of real time. Mode and scale belong to the process, whereas the controller's offset
 * belongs to the root and is seen by its other processes. A scratch root must therefore exist
 * before a test moves the controller's clock. Child cases run in a fresh program and answer by
 * exit code or printed text.
 */
#include "plat/clock.h"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "plat/sync.h"
#include "selfexec.h"
#include "testutil.h"

namespace {

// The clock is process-wide: every test leaves it in real time.
class PlatformClock : public ::testing::Test {
protected:
    void TearDown() override {
        k7::clock::SetManual(false);
        k7::clock::SetScale(1);
    }
};

// The platform clock's scale and manual mode do not affect steady_clock, so differences of this
// value are real elapsed time.
int64_t realMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Linux's wall clock in the form of ControllerUtcMs, milliseconds since 1601, so the two can be
// subtracted directly. The constant is the span from 1601 to 1970: Unix time 0 gives
// 11644473600000.
int64_t linuxWallMs() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000 + 11644473600000LL;
}

// Polls (in real time) until `done` or about two seconds have gone.
template <class F>
bool eventually(F done) {
    for (int i = 0; i < 2000; i++) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One last look catches a change that came during the final sleep.
    return done();
}

}  // namespace

TEST_F(PlatformClock, ScaledWaitsRunFaster) {
    k7::clock::SetScale(100);
    EXPECT_EQ(k7::clock::Scale(), 100);
    int64_t r0 = realMs();
    uint64_t v0 = k7::clock::NowMs();
    DWORD t0 = GetTickCount();
    Sleep(5000);
    HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    EXPECT_EQ(WaitForSingleObject(ev, 5000), WAIT_TIMEOUT);
    CloseHandle(ev);
    uint64_t v1 = k7::clock::NowMs();
    int64_t r1 = realMs();
    // The sleep and the wait take 5000 ms of platform time each. At scale 100 that is about 100 ms
    // of real time together, so the limit of 2500 leaves room for a busy machine.
    EXPECT_GE(v1 - v0, 10000u);
    // The difference of two DWORDs stays right even if the tick count wraps between the readings.
    EXPECT_GE(GetTickCount() - t0, 10000u);
    EXPECT_LT(r1 - r0, 2500) << "two waits of 5 s at scale 100";
    k7::clock::SetScale(0);
    EXPECT_EQ(k7::clock::Scale(), 1) << "a factor that is not positive means real time";
}

TEST_F(PlatformClock, ManualTimeMovesOnlyByAdvance) {
    k7::clock::SetManual(true);
    EXPECT_TRUE(k7::clock::IsManual());
    uint64_t t0 = k7::clock::NowMs();
    DWORD tick0 = GetTickCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // An exact comparison is possible because 20 ms of real time must not move a manual clock at
    // all.
    EXPECT_EQ(k7::clock::NowMs(), t0);
    k7::clock::Advance(1234);
    EXPECT_EQ(k7::clock::NowMs(), t0 + 1234);
    EXPECT_EQ(GetTickCount() - tick0, 1234u);
    // Leaving manual mode continues from the time reached.
    k7::clock::SetManual(false);
    EXPECT_FALSE(k7::clock::IsManual());
    uint64_t t1 = k7::clock::NowMs();
    EXPECT_GE(t1, t0 + 1234);
    EXPECT_LT(t1, t0 + 1234 + 1000);
}

TEST_F(PlatformClock, BlockedThreadsWakeOnlyAfterAdvance) {
    k7::clock::SetManual(true);
    HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::atomic<int> slept{0};
    // A marker that differs from WAIT_OBJECT_0 and WAIT_TIMEOUT, so it shows that the wait has not
    // returned.
    std::atomic<DWORD> waited{0xDEAD};
    std::thread sleeper([&] {
        Sleep(5000);
        slept = 1;
    });
    std::thread waiter([&] { waited = WaitForSingleObject(ev, 5000); });
    // Lets both threads start their waits before the clock moves. A wait that began after the 4999
    // ms step would be due 5000 ms later than that, and the final 1 ms would not wake it.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    k7::clock::Advance(4999);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(slept.load(), 0);
    EXPECT_EQ(waited.load(), 0xDEADu);
    k7::clock::Advance(1);
    // The threads still need real time to run after the step, so the result is polled instead of
    // read at once.
    EXPECT_TRUE(eventually([&] { return slept == 1 && waited != 0xDEAD; }));
    sleeper.join();
    waiter.join();
    EXPECT_EQ(waited.load(), WAIT_TIMEOUT);

    // A signal still ends a wait at once while the clock stands.
    std::thread again([&] { waited = WaitForSingleObject(ev, 5000); });
    // It does not matter whether the thread is waiting yet: an auto-reset event keeps its signal
    // until a wait takes it.
    SetEvent(ev);
    again.join();
    EXPECT_EQ(waited.load(), WAIT_OBJECT_0);
    CloseHandle(ev);
}

K7_CHILD_CASE(ScaleFromEnvironment) {
    // Exit code 1 means the scale was not taken from the environment, 2 that Sleep returned before
    // its platform time had passed.
    if (k7::clock::Scale() != 50) return 1;
    uint64_t v0 = k7::clock::NowMs();
    Sleep(1000);
    return k7::clock::NowMs() - v0 >= 1000 ? 0 : 2;
}

TEST_F(PlatformClock, ScaleFromTheEnvironment) {
    int64_t r0 = realMs();
    EXPECT_EQ(k7test::RunSelf("ScaleFromEnvironment", {"K7_CLOCK_SCALE=50"}), 0);
    // 1000 ms at scale 50 are 20 ms of real time; the rest of the limit is for starting the
    // program.
    EXPECT_LT(realMs() - r0, 900) << "a 1 s sleep at scale 50 must not take real seconds";
}

K7_CHILD_CASE(ReadControllerClock) {
    // Prints the difference between the controller's clock and Linux's.
    printf("%lld\n", static_cast<long long>(k7::clock::ControllerUtcMs() - linuxWallMs()));
    return 0;
}

TEST_F(PlatformClock, ControllerOffsetIsSharedByTheRootsProcesses) {
    k7test::ScratchRoot root;
    int64_t wall0 = linuxWallMs();
    EXPECT_LT(std::llabs(k7::clock::ControllerUtcMs() - wall0), 1000);

    const int64_t day = 86400000;
    ASSERT_TRUE(k7::clock::SetControllerUtcMs(linuxWallMs() + day));
    EXPECT_TRUE(root.exists("dev/clock"));
    EXPECT_LT(std::llabs(k7::clock::ControllerUtcMs() - linuxWallMs() - day), 1000);
    EXPECT_LT(std::llabs(linuxWallMs() - wall0), 60000) << "the Linux clock is left alone";

    // A fresh program of the same root sees the moved clock.
    std::string out;
    ASSERT_EQ(k7test::RunSelf("ReadControllerClock", {"K7_ROOT=" + root.path()}, &out), 0);
    EXPECT_LT(std::llabs(atoll(out.c_str()) - day), 1000) << out;

    // Moved in another process, seen here.
    EXPECT_EQ(k7test::RunInChild([] { return k7::clock::SetControllerUtcMs(linuxWallMs() - 2 * day) ? 0 : 1; }), 0);
    // The clock is now two days behind Linux's, so the difference is about -2 * day and adding 2 *
    // day brings it near zero.
    EXPECT_LT(std::llabs(k7::clock::ControllerUtcMs() - linuxWallMs() + 2 * day), 1000);

    // Another root is another controller.
    k7test::ScratchRoot other("other");
    EXPECT_LT(std::llabs(k7::clock::ControllerUtcMs() - linuxWallMs()), 1000);
}

TEST_F(PlatformClock, ScaledProcessKeepsTheRootsOffsetHonest) {
    // A process that ran its clock fast for a while still moves the controller's clock so that the
    // other programs of the root read the time it set.
    k7test::ScratchRoot root;
    k7::clock::SetScale(1000);
    // Takes about 20 ms of real time but puts this process's platform clock some 20 s ahead. An
    // offset stored against that clock would be about 20 s wrong for a fresh program, far beyond
    // the 1000 ms allowed below.
    Sleep(20000);
    k7::clock::SetScale(1);
    int64_t want = linuxWallMs() + 3600000;
    ASSERT_TRUE(k7::clock::SetControllerUtcMs(want));
    EXPECT_LT(std::llabs(k7::clock::ControllerUtcMs() - want), 1000);
    std::string out;
    ASSERT_EQ(k7test::RunSelf("ReadControllerClock", {"K7_ROOT=" + root.path()}, &out), 0);
    EXPECT_LT(std::llabs(atoll(out.c_str()) - 3600000), 1000) << out;
}
