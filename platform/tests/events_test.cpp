// Named events: one event for every process of a root that names it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "events.h"
#include "plat/clock.h"
#include "plat/root.h"
#include "plat/sync.h"
#include "testutil.h"

using k7test::RunInChild;
using k7test::ScratchRoot;

namespace {

// Sleeps in real time, so it also makes progress while the platform clock stands in manual mode.
// The last call to done() catches a change during the final sleep.
template <class F>
bool eventually(F done) {
    for (int i = 0; i < 2000; i++) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

// Threads (of all processes) waiting on a named event now.
int sharedWaiters(HANDLE h) {
    // A handle that is not a named event gives -1, which cannot be mistaken for a number of
    // waiters.
    auto o = k7::LookupAs<k7::SharedEvent>(h, k7::KType::Event);
    return o ? o->Waiters() : -1;
}

class NamedEvent : public ::testing::Test {
protected:
    ScratchRoot root_{"events"};
    // The clock is shared by the whole process. A test that left it in manual mode would leave
    // later timed waits without an end.
    void TearDown() override {
        k7::clock::SetManual(false);
        k7::clock::SetScale(1);
    }
};

}  // namespace

TEST_F(NamedEvent, SecondCreatorGetsTheSameEvent) {
    // A value left from before must not survive: creating a new event has to set the last error to
    // success, since that is how callers tell a new event from an existing one.
    SetLastError(1234);
    HANDLE a = CreateEventW(nullptr, FALSE, FALSE, u"GSMREAD");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    HANDLE b = CreateEventW(nullptr, TRUE, TRUE, u"GSMREAD");  // kind and state of the first creator hold
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    // The second creator asked for a signalled event, but the event stays as the first one made
    // it.
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);
    SetEvent(b);
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT) << "auto-reset: one wait took it";
    CloseHandle(a);
    CloseHandle(b);
    // Names are case-sensitive.
    HANDLE c = CreateEventW(nullptr, FALSE, FALSE, u"GSMREAD");
    HANDLE d = CreateEventW(nullptr, FALSE, FALSE, u"gsmread");
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    CloseHandle(c);
    CloseHandle(d);
}

TEST_F(NamedEvent, SharedBetweenProcesses) {
    HANDLE h = CreateEventW(nullptr, FALSE, FALSE, u"K7Shared");
    ASSERT_NE(h, nullptr);
    // Set in a child, seen in the parent.
    EXPECT_EQ(RunInChild([] {
                  HANDLE c = CreateEventW(nullptr, FALSE, FALSE, u"K7Shared");
                  // Exit code 1 means the child did not join the parent's event, 2 that setting it
                  // failed.
                  if (!c || GetLastError() != ERROR_ALREADY_EXISTS) return 1;
                  return SetEvent(c) ? 0 : 2;
              }),
              0);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
    // The wait before took the signal that the child had set; an auto-reset event releases one
    // wait for each signal.
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);

    // A child blocked on it is woken by the parent. (No threads here: the child is forked.)
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        HANDLE c = CreateEventW(nullptr, FALSE, FALSE, u"K7Shared");
        // _exit leaves out the destructors and exit handlers. The scratch root and the test run
        // belong to the parent, and the child must not clean them up.
        _exit(WaitForSingleObject(c, 10000) == WAIT_OBJECT_0 ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    // Waits until the child is counted as blocked. The signal would also be kept for a later wait,
    // but then the test would not show that a blocked process is woken.
    EXPECT_TRUE(eventually([&] { return sharedWaiters(h) == 1; }));
    SetEvent(h);
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    CloseHandle(h);
}

TEST_F(NamedEvent, FreshAfterAllUsersClosed) {
    HANDLE a = CreateEventW(nullptr, TRUE, TRUE, u"Once");
    HANDLE b = CreateEventW(nullptr, TRUE, TRUE, u"Once");
    CloseHandle(a);
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0) << "still in use through b";
    CloseHandle(b);
    // With the last handle closed the name is free, so this call's own kind and state apply:
    // auto-reset and not signalled, where the old event was manual-reset and signalled.
    HANDLE c = CreateEventW(nullptr, FALSE, FALSE, u"Once");
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(c, 0), WAIT_TIMEOUT) << "a new event, not the old signalled one";
    CloseHandle(c);

    // A user that ended without closing does not keep it either.
    EXPECT_EQ(RunInChild([] { return CreateEventW(nullptr, TRUE, TRUE, u"Crashed") ? 0 : 1; }), 0);
    // The child made its event signalled and ended without CloseHandle. Getting a new, unsignalled
    // event here shows that the end of a process releases its use of the name.
    HANDLE d = CreateEventW(nullptr, TRUE, FALSE, u"Crashed");
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(d, 0), WAIT_TIMEOUT);
    CloseHandle(d);
}

TEST_F(NamedEvent, TwoRootsStayApart) {
    HANDLE a = CreateEventW(nullptr, TRUE, TRUE, u"K7DIAL");
    // Constructing a second scratch root makes it the current one, so the same name now leads to
    // another event.
    ScratchRoot other("events2");
    HANDLE b = CreateEventW(nullptr, TRUE, FALSE, u"K7DIAL");
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);
    // A handle stays with the root it was made in, even though the current root has changed since.
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
    CloseHandle(a);
    CloseHandle(b);
    // The fixture's root is made current again, as the second one is gone once the test returns.
    k7::SetRoot(root_.path());
}

TEST_F(NamedEvent, NamesCannotReachOutOfTheirFolder) {
    const WCHAR* names[] = {u"..\\..\\evil", u"../../evil", u"/tmp/evil", u"a:b*c?\"<>|", u"\u00C4rger"};
    for (const WCHAR* n : names) {
        HANDLE h = CreateEventW(nullptr, TRUE, FALSE, n);
        ASSERT_NE(h, nullptr);
        HANDLE again = CreateEventW(nullptr, TRUE, FALSE, n);
        // Opening the name twice shows that whatever is done to its characters gives the same
        // result each time.
        EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
        CloseHandle(again);
        CloseHandle(h);
    }
    for (auto& e : std::filesystem::recursive_directory_iterator(root_.path())) {
        // Drops the root's own path and leaves a part that begins with a slash, like "/run/...".
        // Whatever the names above created must lie under run.
        std::string rel = e.path().string().substr(root_.path().size());
        EXPECT_EQ(rel.rfind("/run", 0), 0u) << rel;
        EXPECT_EQ(rel.find(".."), std::string::npos) << rel;
    }
    // A long name is still one event.
    std::u16string longName(600, u'x');
    // 600 characters are more than a Linux file name can usually hold, which is 255 bytes, so the
    // name cannot serve as a file name unchanged.
    HANDLE l1 = CreateEventW(nullptr, TRUE, FALSE, longName.c_str());
    ASSERT_NE(l1, nullptr);
    std::u16string other = longName;
    // Merely cutting long names would make these two the same event, because they differ in the
    // last character alone.
    other.back() = u'y';
    HANDLE l2 = CreateEventW(nullptr, TRUE, FALSE, other.c_str());
    ASSERT_NE(l2, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << "names that differ only at the end are two events";
    HANDLE l3 = CreateEventW(nullptr, TRUE, FALSE, longName.c_str());
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    CloseHandle(l1);
    CloseHandle(l2);
    CloseHandle(l3);
}

TEST_F(NamedEvent, TimedWaitsRunOnThePlatformClock) {
    HANDLE h = CreateEventW(nullptr, FALSE, FALSE, u"Timed");
    k7::clock::SetManual(true);
    std::atomic<DWORD> r{0xDEAD};
    std::thread t([&] { r = WaitForSingleObject(h, 5000); });
    // The clock may move only once the thread waits. If it began after the first step, its 5000 ms
    // would count from there and the last 1 ms would not end the wait.
    ASSERT_TRUE(eventually([&] { return sharedWaiters(h) == 1; }));
    k7::clock::Advance(4999);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(r.load(), 0xDEADu);
    k7::clock::Advance(1);
    t.join();
    EXPECT_EQ(r.load(), WAIT_TIMEOUT);
    // A wait that timed out must also take itself off the shared count, or later tests of that
    // count would see a waiter that is gone.
    EXPECT_EQ(sharedWaiters(h), 0);

    k7::clock::SetManual(false);
    k7::clock::SetScale(100);
    auto t0 = std::chrono::steady_clock::now();
    // 10000 ms at scale 100 are about 100 ms of real time, well below the limit of 5 s.
    EXPECT_EQ(WaitForSingleObject(h, 10000), WAIT_TIMEOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    CloseHandle(h);
}

TEST_F(NamedEvent, PulseReleasesTheCurrentWaiters) {
    for (bool manual : {true, false}) {
        HANDLE h = CreateEventW(nullptr, manual, FALSE, manual ? u"PulseM" : u"PulseA");
        std::atomic<int> released{0};
        std::vector<std::thread> ts;
        for (int i = 0; i < 3; i++)
            ts.emplace_back([&] {
                if (WaitForSingleObject(h, INFINITE) == WAIT_OBJECT_0) released++;
            });
        // A pulse reaches just those already waiting, so all three threads must be counted before
        // it is sent.
        ASSERT_TRUE(eventually([&] { return sharedWaiters(h) == 3; }));
        PulseEvent(h);
        // With manual reset a pulse releases all three, with auto-reset one of them.
        int want = manual ? 3 : 1;
        EXPECT_TRUE(eventually([&] { return released == want; }));
        // Gives a wrongly released thread time to show up before the exact count is checked.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(released.load(), want) << manual;
        EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
        // A pulse with nobody waiting is lost.
        while (sharedWaiters(h) > 0) {
            // Lets the two threads left over in the auto-reset case go one at a time. Two signals
            // set before either is taken would count as one, so the next one waits until a release
            // has been seen.
            int before = released;
            SetEvent(h);
            ASSERT_TRUE(eventually([&] { return released > before; }));
        }
        for (auto& t : ts) t.join();
        PulseEvent(h);
        EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
        CloseHandle(h);
    }
}

TEST_F(NamedEvent, MixedWithLocalObjects) {
    HANDLE named = CreateEventW(nullptr, FALSE, FALSE, u"Mixed");
    HANDLE local = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE hs[2] = {local, named};
    EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, 0), WAIT_TIMEOUT);
    SetEvent(named);
    // The result tells the position in the array: named is at index 1.
    EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, 0), WAIT_OBJECT_0 + 1);

    // Wait for all takes nothing until both are there.
    SetEvent(named);
    EXPECT_EQ(WaitForMultipleObjects(2, hs, TRUE, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(named, 0), WAIT_OBJECT_0) << "named kept its signal";
    std::atomic<DWORD> r{0xDEAD};
    std::thread t([&] { r = WaitForMultipleObjects(2, hs, TRUE, 5000); });
    // With just one of the two signalled the thread has to go on waiting; the marker checked below
    // shows that it did not return.
    SetEvent(named);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(r.load(), 0xDEADu);
    SetEvent(local);
    t.join();
    EXPECT_EQ(r.load(), WAIT_OBJECT_0);
    // The successful wait for both took both signals together, so neither auto-reset event has one
    // left.
    EXPECT_EQ(WaitForSingleObject(named, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(local, 0), WAIT_TIMEOUT);

    // A local signal ends a mixed wait at once, a pulse of the named one too.
    std::thread t2([&] { r = WaitForMultipleObjects(2, hs, FALSE, INFINITE); });
    // A pulse is lost if nobody waits, and the wait has no time limit, so a pulse sent too early
    // would leave t2 blocked for good.
    ASSERT_TRUE(eventually([&] { return sharedWaiters(named) == 1; }));
    PulseEvent(named);
    t2.join();
    EXPECT_EQ(r.load(), WAIT_OBJECT_0 + 1);
    CloseHandle(named);
    CloseHandle(local);
}
