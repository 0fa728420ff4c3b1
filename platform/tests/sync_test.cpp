/*
 * Exercises critical sections, events, waits, threads, interlocked arithmetic, ticks and the
 * handle table through Win32-style calls, and looks into kernel objects where the calls alone
 * can't show a state. Several tests start a thread that blocks, poll with eventually() until
 * waitersOf() sees it queued, and only then signal, so that the wake-up path really runs. Results
 * come back through atomics, or through plain locals that are read once the writing thread has
 * been joined or waited for. An atomic result that still holds 0xDEAD means the wait has not
 * returned.
 */
#include "plat/sync.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "events.h"
#include "handles.h"
#include "plat/clock.h"

namespace {

// Polls about once a millisecond, so a slow machine gets at least two seconds to reach the state
// while a quick one moves on at once. The call after the loop gives the condition one more chance
// after the last sleep. The predicate may run many times, so it should only look and change
// nothing.
template <class F>
bool eventually(F done) {
    for (int i = 0; i < 2000; i++) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

// Number of threads blocked on a local event right now.
size_t waitersOf(HANDLE h) {
    // A handle that is not an event counts as having no waiters. The list is read under the kernel
    // lock because other threads join and leave it while the test polls.
    auto o = k7::LookupAs<k7::Waitable>(h, k7::KType::Event);
    std::lock_guard<std::mutex> l(k7::KernelLock());
    return o ? o->waiters_.size() : 0;
}

// Owns one unnamed event and closes it at the end of the scope. Threads that wait on it have to be
// joined before that point. It must not be copied, since both copies would close the same handle.
struct Ev {
    HANDLE h;
    Ev(bool manual, bool initial) : h(CreateEventW(nullptr, manual, initial, nullptr)) {}
    ~Ev() { CloseHandle(h); }
    operator HANDLE() const { return h; }
};

}  // namespace

TEST(CriticalSection, IsRecursiveAndExcludesOthers) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    EXPECT_TRUE(TryEnterCriticalSection(&cs));
    EXPECT_EQ(cs.recursion, 2);
    EXPECT_EQ(cs.ownerThread, GetCurrentThreadId());
    // The section is recursive, so a try from the owning thread would succeed and prove nothing; a
    // fresh thread shows whether others are shut out. A successful try is undone at once, which
    // leaves the section as it was. join() orders the write of got before the read.
    auto tryOther = [&] {
        BOOL got = FALSE;
        std::thread t([&] {
            got = TryEnterCriticalSection(&cs);
            if (got) LeaveCriticalSection(&cs);
        });
        t.join();
        return got;
    };
    EXPECT_FALSE(tryOther());
    // Two enters need two leaves: after the first the count is still 1 and others are refused,
    // after the second the owner is 0 and another thread gets in.
    LeaveCriticalSection(&cs);
    EXPECT_FALSE(tryOther());
    LeaveCriticalSection(&cs);
    EXPECT_EQ(cs.ownerThread, 0u);
    EXPECT_TRUE(tryOther());

    // Mutual exclusion under load.
    long counter = 0;
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; i++)
        ts.emplace_back([&] {
            for (int k = 0; k < 5000; k++) {
                EnterCriticalSection(&cs);
                // The counter is a plain long, so nothing but the section protects it. A lost
                // increment would leave the sum below 4 * 5000 = 20000.
                counter++;
                LeaveCriticalSection(&cs);
            }
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(counter, 20000);
    DeleteCriticalSection(&cs);
}

TEST(CriticalSection, LeaveByAnotherThreadIsIgnored) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    // The leaving thread is not the owner, so neither count nor owner may change; otherwise the
    // main thread's own leave below would have no enter to match.
    std::thread([&] { LeaveCriticalSection(&cs); }).join();
    EXPECT_EQ(cs.recursion, 1);
    EXPECT_EQ(cs.ownerThread, GetCurrentThreadId());
    LeaveCriticalSection(&cs);
    DeleteCriticalSection(&cs);
}

TEST(LocalEvent, ResetModesAndInitialState) {
    // The two results belong to two polls in a row on a new event. An auto-reset event that starts
    // set gives its signal to the first poll, so the second times out; a manual one answers both.
    struct Case {
        bool manual, initial;
        DWORD first, second;
    } cases[] = {
        {false, false, WAIT_TIMEOUT, WAIT_TIMEOUT},
        {false, true, WAIT_OBJECT_0, WAIT_TIMEOUT},
        {true, false, WAIT_TIMEOUT, WAIT_TIMEOUT},
        {true, true, WAIT_OBJECT_0, WAIT_OBJECT_0},
    };
    for (const Case& c : cases) {
        Ev e(c.manual, c.initial);
        ASSERT_NE(e.h, nullptr);
        EXPECT_EQ(WaitForSingleObject(e, 0), c.first) << c.manual << c.initial;
        EXPECT_EQ(WaitForSingleObject(e, 0), c.second) << c.manual << c.initial;
        EXPECT_TRUE(SetEvent(e));
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
        // The successful wait just before took the signal of an auto-reset event, so only a manual
        // event answers a second time.
        EXPECT_EQ(WaitForSingleObject(e, 0), c.manual ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
        // For an auto-reset event there is nothing left to reset here, and the call has to succeed
        // all the same.
        EXPECT_TRUE(ResetEvent(e));
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    }
}

TEST(LocalEvent, SetWakesABlockedWaiter) {
    Ev e(false, false);
    std::atomic<DWORD> r{0xDEAD};
    std::thread t([&] { r = WaitForSingleObject(e, INFINITE); });
    // If the event were set before the thread had queued, the wait would pass without blocking and
    // the wake-up would go untested.
    ASSERT_TRUE(eventually([&] { return waitersOf(e) == 1; }));
    SetEvent(e);
    t.join();
    EXPECT_EQ(r.load(), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT) << "the waiter took the signal";
}

TEST(LocalEvent, PulseReleasesTheCurrentWaiters) {
    for (bool manual : {true, false}) {
        Ev e(manual, false);
        std::atomic<int> released{0};
        std::vector<std::thread> ts;
        for (int i = 0; i < 3; i++)
            ts.emplace_back([&] {
                if (WaitForSingleObject(e, INFINITE) == WAIT_OBJECT_0) released++;
            });
        // A pulse reaches only the threads that wait at that moment. One that came late would stay
        // blocked and upset the counts below.
        ASSERT_TRUE(eventually([&] { return waitersOf(e) == 3; }));
        EXPECT_TRUE(PulseEvent(e));
        int want = manual ? 3 : 1;
        EXPECT_TRUE(eventually([&] { return released == want; })) << manual;
        // Reaching the wanted count does not rule out one release too many, so the pause gives a
        // wrongly woken thread time to count itself.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(released.load(), want) << manual;
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT) << "a pulse leaves the event reset";
        // The rest stay blocked until signalled.
        EXPECT_EQ(waitersOf(e), static_cast<size_t>(3 - want));
        // After a pulse of the auto-reset event want is 1, so two passes free one thread each; for
        // the manual event no pass runs. Each pass waits for the count to rise, because two sets
        // in quick succession can merge into one signal and leave a thread blocked at the join.
        for (int i = want; i < 3; i++) {
            int before = released;
            SetEvent(e);
            ASSERT_TRUE(eventually([&] { return released == before + 1; }));
        }
        for (auto& t : ts) t.join();
    }
}

TEST(LocalEvent, PulseWithoutWaitersIsLost) {
    Ev e(false, false);
    PulseEvent(e);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    // The manual event was already set, and a pulse must still leave it reset.
    Ev m(true, true);
    PulseEvent(m);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT);
}

TEST(LocalEvent, PulseDoesNotLingerInAWaitForAll) {
    // A pulse while the other object is not signalled completes nothing, and is not remembered for later.
    Ev a(false, false), b(true, false);
    std::atomic<DWORD> r{0xDEAD};
    HANDLE hs[2] = {a, b};
    std::thread t([&] { r = WaitForMultipleObjects(2, hs, TRUE, INFINITE); });
    ASSERT_TRUE(eventually([&] { return waitersOf(a) == 1; }));
    PulseEvent(a);
    SetEvent(b);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // The pulse of a was over before b was set, so the two were never signalled together and the
    // wait has to be still pending.
    EXPECT_EQ(r.load(), 0xDEADu);
    // With b signalled, a pulse of a now completes the wait.
    PulseEvent(a);
    t.join();
    EXPECT_EQ(r.load(), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);
}

TEST(Waits, MultipleObjects) {
    // A successful wait consumes a and b but leaves c set, so the sequence of results below shows
    // which signals were taken.
    Ev a(false, false), b(false, false), c(true, false);
    HANDLE hs[3] = {a, b, c};
    EXPECT_EQ(WaitForMultipleObjects(3, hs, FALSE, 0), WAIT_TIMEOUT);
    SetEvent(c);
    // Although c is set first, b is reported first, because the position in the array decides.
    // That wait consumes b, so the next one finds c at index 2.
    SetEvent(b);
    EXPECT_EQ(WaitForMultipleObjects(3, hs, FALSE, 0), WAIT_OBJECT_0 + 1) << "lowest signalled index";
    EXPECT_EQ(WaitForMultipleObjects(3, hs, FALSE, 0), WAIT_OBJECT_0 + 2);
    EXPECT_EQ(WaitForMultipleObjects(3, hs, FALSE, 0), WAIT_OBJECT_0 + 2) << "manual stays set";

    // Wait for all: nothing is consumed until every object is signalled.
    EXPECT_EQ(WaitForMultipleObjects(3, hs, TRUE, 0), WAIT_TIMEOUT);
    // Now a and c are set but b is not, so the wait for all fails. Taking a's signal on the way
    // would lose it for other waiters, which the single wait on a rules out.
    SetEvent(a);
    EXPECT_EQ(WaitForMultipleObjects(3, hs, TRUE, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0) << "a kept its signal";
    SetEvent(a);
    SetEvent(b);
    // Success takes the signals of a and b in one step; c is manual and stays set.
    EXPECT_EQ(WaitForMultipleObjects(3, hs, TRUE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(c, 0), WAIT_OBJECT_0);

    // Blocking wait for all, completed from another thread.
    ResetEvent(c);
    std::atomic<DWORD> r{0xDEAD};
    std::thread t([&] { r = WaitForMultipleObjects(3, hs, TRUE, INFINITE); });
    // There is no need to wait until the thread has queued: a and c keep their signals until b
    // completes the set, so the outcome is the same in either order.
    SetEvent(a);
    SetEvent(c);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(r.load(), 0xDEADu);
    SetEvent(b);
    t.join();
    EXPECT_EQ(r.load(), WAIT_OBJECT_0);
}

TEST(Waits, TimesOutOnThePlatformClock) {
    k7::clock::SetManual(true);
    Ev e(true, false);
    std::atomic<DWORD> r{0xDEAD};
    std::thread t([&] { r = WaitForSingleObject(e, 100); });
    // Gives the thread time to begin its wait while the manual clock stands still. A wait that
    // began after the clock moved would count its 100 ms from the later time, and nothing would
    // move the clock again.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(r.load(), 0xDEADu);
    k7::clock::Advance(100);
    t.join();
    EXPECT_EQ(r.load(), WAIT_TIMEOUT);
    // Returns to real time, because later tests use timeouts and ticks that have to run by
    // themselves.
    k7::clock::SetManual(false);
}

TEST(Waits, BadArguments) {
    Ev e(true, true);
    // In the row with two handles the first is signalled, yet the call fails: a bad handle
    // outweighs a signalled one. The rows with 0 and 65 use a valid handle, so the count alone is
    // what is refused.
    struct Case {
        DWORD count;
        std::vector<HANDLE> handles;
        DWORD error;
    } cases[] = {
        {1, {reinterpret_cast<HANDLE>(0x7777770)}, ERROR_INVALID_HANDLE},
        {1, {nullptr}, ERROR_INVALID_HANDLE},
        {1, {INVALID_HANDLE_VALUE}, ERROR_INVALID_HANDLE},
        {2, {e.h, reinterpret_cast<HANDLE>(0x7777770)}, ERROR_INVALID_HANDLE},
        {0, {e.h}, ERROR_INVALID_PARAMETER},
        {65, std::vector<HANDLE>(65, e.h), ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        // Clears the code of the previous row, so that it can't pass for the result of this one.
        SetLastError(0);
        EXPECT_EQ(WaitForMultipleObjects(c.count, c.handles.data(), FALSE, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), c.error);
    }
    HANDLE closed = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    CloseHandle(closed);
    SetLastError(0);
    EXPECT_EQ(WaitForSingleObject(closed, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(SetEvent(closed));
    EXPECT_FALSE(PulseEvent(closed));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // The limit of 64 itself is accepted, even with the same handle in each place of a wait for
    // all.
    EXPECT_EQ(WaitForMultipleObjects(64, std::vector<HANDLE>(64, e.h).data(), TRUE, 0), WAIT_OBJECT_0);
}

namespace {
// The argument points to a DWORD of the creator, which has to stay alive until the thread has
// ended.
DWORD reportId(LPVOID p) {
    *static_cast<DWORD*>(p) = GetCurrentThreadId();
    return 42;
}
// Blocks on the event passed in, so the test decides when the thread ends. The 7 then comes back
// as its exit code.
DWORD waitThenExit(LPVOID p) {
    WaitForSingleObject(static_cast<HANDLE>(p), INFINITE);
    return 7;
}
DWORD quick(LPVOID) { return 0; }
}  // namespace

TEST(Threads, RunsAndReportsItsExitCode) {
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD id = 0;
    HANDLE t = CreateThread(nullptr, 0, waitThenExit, go, 0, &id);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, GetCurrentThreadId());
    DWORD code = 0;
    // The query succeeds for a running thread too and gives STILL_ACTIVE. The thread can't have
    // ended, as its event is not set before the next checks are done.
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
    SetEvent(go);
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0) << "an ended thread stays signalled";
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 7u);
    EXPECT_TRUE(CloseHandle(t));
    CloseHandle(go);

    DWORD seen = 0;
    t = CreateThread(nullptr, 0, reportId, &seen, 0, &id);
    // The wait comes before the comparison because the new thread writes a plain variable.
    WaitForSingleObject(t, INFINITE);
    EXPECT_EQ(seen, id);
    CloseHandle(t);
    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Threads, CreateSuspendedRunsOnResume) {
    DWORD seen = 0;
    HANDLE t = CreateThread(nullptr, 0, reportId, &seen, CREATE_SUSPENDED, nullptr);
    ASSERT_NE(t, nullptr);
    // Had the procedure run despite the flag, this wait would succeed and an id would be stored.
    EXPECT_EQ(WaitForSingleObject(t, 20), WAIT_TIMEOUT);
    EXPECT_EQ(seen, 0u);
    // The result is the suspend count before the call: 1 for a thread created suspended, and 0
    // further down, where the thread has already ended.
    EXPECT_EQ(ResumeThread(t), 1u);
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    EXPECT_NE(seen, 0u);
    EXPECT_EQ(ResumeThread(t), 0u);
    CloseHandle(t);
}

TEST(Threads, ManyShortThreads) {
    std::vector<HANDLE> hs;
    for (int i = 0; i < 200; i++) {
        HANDLE t = CreateThread(nullptr, 0, quick, nullptr, 0, nullptr);
        ASSERT_NE(t, nullptr);
        hs.push_back(t);
    }
    // One wait takes at most 64 handles, so the 200 go in four groups starting at 0, 50, 100 and
    // 150. The number of threads must remain a multiple of 50, or the last group would reach past
    // the vector.
    for (size_t i = 0; i < hs.size(); i += 50)
        EXPECT_EQ(WaitForMultipleObjects(50, &hs[i], TRUE, INFINITE), WAIT_OBJECT_0);
    for (HANDLE t : hs) CloseHandle(t);
}

namespace {
// Changes its own priority through the pseudo handle and then stays alive, so that the creator can
// read the value through the real handle.
DWORD raisePriority(LPVOID p) {
    CeSetThreadPriority(GetCurrentThread(), 100);
    WaitForSingleObject(static_cast<HANDLE>(p), INFINITE);
    return 0;
}
}  // namespace

TEST(Threads, PrioritiesAreRecorded) {
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE t = CreateThread(nullptr, 0, raisePriority, go, 0, nullptr);
    // The thread sets the value in its own time, so the test has to poll for it.
    EXPECT_TRUE(eventually([&] { return CeGetThreadPriority(t) == 100; }));
    // A value of 100 is more urgent than 248, the top level in the table below, and reads back as
    // that top level.
    EXPECT_EQ(GetThreadPriority(t), THREAD_PRIORITY_TIME_CRITICAL);

    // Both families of calls work on one priority: a level set through one must show as the
    // matching number in the other, from 248 for time critical to 255 for idle.
    struct Case {
        int level, ce;
    } levels[] = {{THREAD_PRIORITY_TIME_CRITICAL, 248}, {THREAD_PRIORITY_HIGHEST, 249},
                  {THREAD_PRIORITY_NORMAL, 251},        {THREAD_PRIORITY_IDLE, 255}};
    for (const Case& c : levels) {
        EXPECT_TRUE(SetThreadPriority(t, c.level));
        EXPECT_EQ(GetThreadPriority(t), c.level);
        EXPECT_EQ(CeGetThreadPriority(t), c.ce);
    }
    for (int bad : {-1, 8, 1000}) {
        SetLastError(0);
        EXPECT_FALSE(SetThreadPriority(t, bad));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    for (int bad : {-1, 256}) {
        SetLastError(0);
        EXPECT_FALSE(CeSetThreadPriority(t, bad));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    // The table ended with idle, 255, and none of the refused calls may have changed that.
    EXPECT_EQ(CeGetThreadPriority(t), 255);
    SetEvent(go);
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    CloseHandle(go);

    EXPECT_FALSE(CeSetThreadPriority(reinterpret_cast<HANDLE>(0x7777770), 100));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(Threads, CurrentThreadOfAThreadThePlatformDidNotStart) {
    // The main thread, or one started by other means, has a thread object too.
    int seen = -1;
    // This thread does not come from CreateThread, yet its pseudo handle must lead to a thread
    // object that starts at 251, the number for normal priority.
    std::thread([&] {
        EXPECT_EQ(CeGetThreadPriority(GetCurrentThread()), 251);
        EXPECT_TRUE(CeSetThreadPriority(GetCurrentThread(), 130));
        seen = CeGetThreadPriority(GetCurrentThread());
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeThread(GetCurrentThread(), &code));
        EXPECT_EQ(code, STILL_ACTIVE);
        EXPECT_EQ(WaitForSingleObject(GetCurrentThread(), 0), WAIT_TIMEOUT);
        EXPECT_TRUE(CloseHandle(GetCurrentThread())) << "closing the pseudo handle does nothing";
        EXPECT_EQ(CeGetThreadPriority(GetCurrentThread()), 130);
    }).join();
    EXPECT_EQ(seen, 130);
    EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
}

TEST(Interlocked, Operations) {
    LONG volatile v = 0;
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; i++)
        ts.emplace_back([&] {
            // Each pass adds two and takes one away, so four threads with 10000 passes each arrive
            // at 40000 if no update is lost.
            for (int k = 0; k < 10000; k++) {
                InterlockedIncrement(&v);
                InterlockedIncrement(&v);
                InterlockedDecrement(&v);
            }
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(v, 40000);
    EXPECT_EQ(InterlockedExchange(&v, 5), 40000);
    // The arguments are target, new value and comparand, and the old value is returned either way.
    // With v at 5, comparand 4 changes nothing, while comparand 5 stores 9.
    EXPECT_EQ(InterlockedCompareExchange(&v, 9, 4), 5) << "no exchange when the comparand differs";
    EXPECT_EQ(v, 5);
    EXPECT_EQ(InterlockedCompareExchange(&v, 9, 5), 5);
    EXPECT_EQ(v, 9);
    EXPECT_EQ(InterlockedDecrement(&v), 8);
}

TEST(TickCount, SleepZeroAndTickCount) {
    DWORD t0 = GetTickCount();
    Sleep(0);
    Sleep(5);
    // Unsigned subtraction gives the right span even if the tick count wraps between the two
    // reads. Only a lower bound is checked, since a sleep may last longer.
    EXPECT_GE(GetTickCount() - t0, 5u);
}

namespace {
// Counts the OnClose calls in an int of the test, which must outlive the last handle. It derives
// straight from KObject with kind Other, so it is no event or thread.
struct Probe : k7::KObject {
    explicit Probe(int* closes) : KObject(k7::KType::Other), closes(closes) {}
    void OnClose() override { (*closes)++; }
    int* closes;
};
}  // namespace

TEST(HandleTable, CloseRunsOnCloseWithTheLastHandle) {
    int closes = 0;
    HANDLE h = k7::NewHandle(std::make_shared<Probe>(&closes));
    HANDLE d = k7::DupHandle(h);
    ASSERT_NE(d, nullptr);
    EXPECT_NE(d, h);
    EXPECT_EQ(k7::LookupHandle(h), k7::LookupHandle(d));
    EXPECT_TRUE(CloseHandle(h));
    // The duplicate still refers to the object, so closing the first handle removes just that
    // handle.
    EXPECT_EQ(closes, 0);
    EXPECT_EQ(k7::LookupHandle(h), nullptr);
    EXPECT_TRUE(CloseHandle(d));
    EXPECT_EQ(closes, 1);
    SetLastError(0);
    // A second close of the same handle must fail, and the final count shows that it did not run
    // OnClose again.
    EXPECT_FALSE(CloseHandle(d));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    for (HANDLE bad : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE, reinterpret_cast<HANDLE>(0x12345)}) {
        SetLastError(0);
        EXPECT_FALSE(CloseHandle(bad));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    EXPECT_EQ(k7::DupHandle(reinterpret_cast<HANDLE>(0x12345)), nullptr);
    EXPECT_EQ(closes, 1);
}

TEST(HandleTable, WrongKindIsAnInvalidHandle) {
    int closes = 0;
    HANDLE h = k7::NewHandle(std::make_shared<Probe>(&closes));
    SetLastError(0);
    // The handle is valid but of another kind, and each call reports that in its own way: FALSE,
    // WAIT_FAILED or 0xFFFFFFFF.
    EXPECT_FALSE(SetEvent(h));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
    EXPECT_EQ(ResumeThread(h), 0xFFFFFFFFu);
    CloseHandle(h);
}
