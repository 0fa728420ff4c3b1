/*
 * Provides Win32-style critical sections, waits, threads, priorities and interlocked operations on
 * top of pthreads and the C++ library. Thread state and the waiter lists of local objects are
 * guarded by one process-wide lock, while named events carry locks of their own that are taken
 * inside it. A wait registers a block with its local objects, then tests and consumes in one step
 * until it succeeds or its deadline passes. A thread reports its end under the same lock, which is
 * how waits on its handle complete.
 */
#include "plat/sync.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "events.h"
#include "plat/clock.h"
#include "waitable.h"

namespace k7 {

// Allocated once and never freed, so detached threads still running during process exit do not
// meet a destroyed mutex.
std::mutex& KernelLock() {
    static std::mutex* m = new std::mutex;
    return *m;
}

namespace {

// finished, exitCode, suspended and started are guarded by KernelLock(). tid and pthread are
// filled in before anybody else can get a handle to the object. Once finished is set it stays set,
// so a thread remains signalled.
class ThreadObj : public Waitable {
public:
    ThreadObj() : Waitable(KType::Thread) {}
    bool Signalled() const override { return finished; }
    bool finished = false;
    DWORD exitCode = STILL_ACTIVE;
    DWORD tid = 0;
    std::atomic<int> priority{251};  // CE's normal priority; set from any thread
    bool suspended = false;
    bool started = false;  // the new thread has filled in tid and pthread
    std::condition_variable resumeCv;
    pthread_t pthread{};
};

thread_local std::shared_ptr<ThreadObj> tls_self;
// Zero means not fetched yet; the cache saves a system call on each critical section operation.
thread_local DWORD tls_tid = 0;

DWORD currentTid() {
    if (!tls_tid) tls_tid = static_cast<DWORD>(syscall(SYS_gettid));
    return tls_tid;
}

void applyPriority(ThreadObj& t) {
    // Read once per process, so later changes to the environment have no effect. Without the
    // setting, priorities are stored and reported but not applied.
    static const bool rt = [] {
        const char* e = getenv("K7_REALTIME");
        return e && *e == '1';
    }();
    if (!rt || t.pthread == pthread_t{}) return;
    sched_param sp{};
    int prio = t.priority;
    // The real-time range 0..247 is turned round and scaled onto 99..1: 0 gives 99, 100 gives 99 -
    // 39 = 60, and 247 gives 99 - 98 = 1.
    if (prio < 248) {
        // CE 0 is the highest; Linux SCHED_FIFO 99 is the highest.
        sp.sched_priority = std::max(1, 99 - prio * 98 / 247);
        pthread_setschedparam(t.pthread, SCHED_FIFO, &sp);
    } else {
        // SCHED_OTHER accepts no static priority but 0, so 248..255 all run alike.
        sp.sched_priority = 0;
        pthread_setschedparam(t.pthread, SCHED_OTHER, &sp);
    }
}

const HANDLE kCurrentThread = kCurrentThreadPseudoHandle;

// The pseudo-handle means whichever thread is calling, so it must be resolved on that thread.
// Callers have to check for null, the result for a handle that is not a thread's.
std::shared_ptr<ThreadObj> threadOf(HANDLE h) {
    if (h == kCurrentThread) {
        if (!tls_self) {
            // a thread the platform did not start (the main thread): give it an object
            tls_self = std::make_shared<ThreadObj>();
            tls_self->tid = currentTid();
            tls_self->pthread = pthread_self();
        }
        return tls_self;
    }
    return LookupAs<ThreadObj>(h, KType::Thread);
}

}  // namespace
}  // namespace k7

using namespace k7;

// ---- critical sections ----

void InitializeCriticalSection(CRITICAL_SECTION* cs) {
    // The mutex cannot be asked who owns it, so ownerThread and recursion mirror its state for the
    // check in LeaveCriticalSection.
    cs->impl = new std::recursive_mutex;
    cs->ownerThread = 0;
    cs->recursion = 0;
}

void DeleteCriticalSection(CRITICAL_SECTION* cs) {
    delete static_cast<std::recursive_mutex*>(cs->impl);
    cs->impl = nullptr;
}

void EnterCriticalSection(CRITICAL_SECTION* cs) {
    static_cast<std::recursive_mutex*>(cs->impl)->lock();
    cs->ownerThread = currentTid();
    cs->recursion++;
}

void LeaveCriticalSection(CRITICAL_SECTION* cs) {
    // Only the owner may leave; anything else would break the lock for everybody.
    if (cs->recursion <= 0 || cs->ownerThread != currentTid()) return;
    // Updated while the mutex is still held, since the next owner may write these fields right
    // after the unlock. After two enters, the first leave takes recursion from 2 to 1 and keeps
    // the owner.
    if (--cs->recursion == 0) cs->ownerThread = 0;
    static_cast<std::recursive_mutex*>(cs->impl)->unlock();
}

BOOL TryEnterCriticalSection(CRITICAL_SECTION* cs) {
    // Also succeeds when the caller already owns the section; each success needs its own leave.
    if (!static_cast<std::recursive_mutex*>(cs->impl)->try_lock()) return FALSE;
    cs->ownerThread = currentTid();
    cs->recursion++;
    return TRUE;
}

// ---- waits ----

DWORD WaitForSingleObject(HANDLE h, DWORD ms) { return WaitForMultipleObjects(1, &h, FALSE, ms); }

// Returns WAIT_OBJECT_0 plus the lowest ready index, or plain WAIT_OBJECT_0 when waiting for all.
// A bad handle fails the call before anything has been registered or consumed.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // These references keep the objects alive if a handle is closed during the wait; the raw
    // pointers in `shared` depend on them. A null entry there marks a local object.
    std::vector<std::shared_ptr<Waitable>> objs;
    std::vector<SharedEvent*> shared(count, nullptr);
    bool anyShared = false;
    for (DWORD i = 0; i < count; i++) {
        std::shared_ptr<KObject> o = handles[i] == kCurrentThread ? threadOf(handles[i]) : LookupHandle(handles[i]);
        if (!o || (o->type() != KType::Event && o->type() != KType::Thread && o->type() != KType::Process)) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        auto w = std::static_pointer_cast<Waitable>(o);
        if (w->Shared()) {
            shared[i] = static_cast<SharedEvent*>(w.get());
            anyShared = true;
        }
        objs.push_back(std::move(w));
    }
    // An absolute deadline, so repeated wakeups do not lengthen the wait.
    uint64_t deadline = ms == INFINITE ? UINT64_MAX : clock::NowMs() + ms;

    // A named event alone waits in its own shared condition.
    if (count == 1 && anyShared) return shared[0]->WaitShared(deadline) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;

    // Named events are counted as waiters (for their pulses) and polled; the rest wake this wait.
    std::vector<uint32_t> gens(count, 0);
    std::vector<SharedEvent*> lockOrder;
    for (DWORD i = 0; i < count; i++)
        if (shared[i]) {
            // Done once per handle, even for a repeated one, and matched by EndWait at the bottom.
            // A return added in between would leave the event with a waiter too many.
            gens[i] = shared[i]->BeginWait();
            lockOrder.push_back(shared[i]);
        }
    // Id() is the same in every process, so two waits listing events X and Y in opposite order
    // still lock them in one order and cannot deadlock.
    std::sort(lockOrder.begin(), lockOrder.end(), [](SharedEvent* a, SharedEvent* b) { return a->Id() < b->Id(); });
    // An event listed twice must be locked only once.
    lockOrder.erase(std::unique(lockOrder.begin(), lockOrder.end()), lockOrder.end());

    WaitBlock wb;
    // Tests and consumes in one step, relying on the kernel lock for local objects. `pulsed` names
    // an object that counts as signalled for this call even if its state says otherwise; the loop
    // below passes null.
    wb.tryComplete = [&](const Waitable* pulsed) {
        if (waitAll) {
            // Every object at once; a pulse of a named event cannot be judged across processes
            // and does not count here.
            for (SharedEvent* e : lockOrder) e->Lock();
            // Everything is tested before anything is consumed, so a failed attempt changes
            // nothing. The event locks are held across both passes to stop another process from
            // taking an event in between.
            bool all = true;
            for (DWORD i = 0; i < count && all; i++)
                all = shared[i] ? shared[i]->SignalledLocked() : objs[i].get() == pulsed || objs[i]->Signalled();
            if (all)
                for (DWORD i = 0; i < count; i++) {
                    if (shared[i]) shared[i]->ConsumeLocked();
                    else objs[i]->Consume();
                }
            for (SharedEvent* e : lockOrder) e->Unlock();
            if (all) wb.result = WAIT_OBJECT_0;
            return all;
        }
        // The lowest ready index wins and only that object is consumed: with 1 and 2 ready, the
        // result is WAIT_OBJECT_0 + 1 and object 2 is left alone.
        for (DWORD i = 0; i < count; i++) {
            if (shared[i]) {
                shared[i]->Lock();
                bool ready = shared[i]->ReadyLocked(gens[i]);
                if (ready) shared[i]->TakeLocked(gens[i]);
                shared[i]->Unlock();
                if (!ready) continue;
            } else if (objs[i].get() == pulsed || objs[i]->Signalled()) {
                objs[i]->Consume();
            } else {
                continue;
            }
            wb.result = WAIT_OBJECT_0 + i;
            return true;
        }
        return false;
    };

    // Registration and the first test share one hold of the lock, so a change made under it cannot
    // slip between them unnoticed.
    std::unique_lock<std::mutex> l(KernelLock());
    for (DWORD i = 0; i < count; i++)
        if (!shared[i]) objs[i]->waiters_.push_back(&wb);
    for (;;) {
        // Set by another thread while this one slept: the objects are already consumed, and trying
        // again would consume twice.
        if (wb.done) break;
        if (wb.tryComplete(nullptr)) {
            wb.done = true;
            break;
        }
        if (ms == 0) break;
        if (ms == INFINITE && !anyShared) {
            wb.cv.wait(l);
            continue;
        }
        int64_t ns = ms == INFINITE ? INT64_MAX : clock::RealWaitNs(deadline);
        // The deadline is checked after the attempt above, so a last try precedes every timeout.
        if (ns <= 0) break;
        // 5 ms at most: with 300 ms left it sleeps 5, with 2 ms left it sleeps 2. This also cuts
        // down the INT64_MAX of an endless wait.
        if (anyShared) ns = std::min<int64_t>(ns, 5000000);  // how soon a named event is seen
        wb.cv.wait_for(l, std::chrono::nanoseconds(ns));
    }
    for (DWORD i = 0; i < count; i++) {
        if (shared[i]) continue;
        auto& v = objs[i]->waiters_;
        // wb lives on this stack, so no list may keep its address after the return. All copies go
        // at once, as an object listed twice was given two.
        v.erase(std::remove(v.begin(), v.end(), &wb), v.end());
    }
    l.unlock();
    for (DWORD i = 0; i < count; i++)
        if (shared[i]) shared[i]->EndWait();
    return wb.done ? wb.result : WAIT_TIMEOUT;
}

// ---- threads ----

namespace {

// Allocated by CreateThread and owned by the new thread once pthread_create has succeeded.
struct ThreadStart {
    std::shared_ptr<ThreadObj> t;
    LPTHREAD_START_ROUTINE fn;
    LPVOID param;
};

void* threadMain(void* arg) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
    std::shared_ptr<ThreadObj> t = start->t;
    // Makes GetCurrentThread() on this thread resolve to the same object as the creator's handle.
    tls_self = t;
    {
        std::unique_lock<std::mutex> l(KernelLock());
        t->tid = currentTid();
        t->pthread = pthread_self();
        t->started = true;
        // The creator waits on the same condition for `started` as a resumed thread does.
        t->resumeCv.notify_all();
        while (t->suspended) t->resumeCv.wait(l);
    }
    // A new pthread inherits its creator's scheduling by default, so even the normal priority has
    // to be applied explicitly.
    applyPriority(*t);
    DWORD rc = start->fn(start->param);
    start.reset();
    // Exit code, flag and wakeup happen under one hold, so whoever sees the thread finished also
    // sees its code. `t` is declared before the guard and therefore releases its reference after
    // the unlock.
    std::lock_guard<std::mutex> l(KernelLock());
    t->exitCode = rc;
    t->finished = true;
    t->WakeWaiters();
    tls_self.reset();
    return nullptr;
}

}  // namespace

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, DWORD, LPTHREAD_START_ROUTINE fn, LPVOID param, DWORD flags,
                    LPDWORD threadId) {
    if (!fn) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto t = std::make_shared<ThreadObj>();
    t->suspended = (flags & CREATE_SUSPENDED) != 0;
    auto* start = new ThreadStart{t, fn, param};
    pthread_t th;
    if (pthread_create(&th, nullptr, threadMain, start) != 0) {
        // No thread started, so the block still belongs to this side.
        delete start;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    pthread_detach(th);
    DWORD tid;
    {
        // Holds back the handle until tid and pthread are valid. A suspended thread gets this far
        // too, because its own wait releases the lock.
        std::unique_lock<std::mutex> l(KernelLock());
        while (!t->started) t->resumeCv.wait(l);
        tid = t->tid;
    }
    if (threadId) *threadId = tid;
    return NewHandle(t);
}

// Suspension is a flag, not a count: the first resume of a suspended thread returns 1, a second
// returns 0, and an invalid handle gives 0xFFFFFFFF.
DWORD ResumeThread(HANDLE h) {
    auto t = threadOf(h);
    if (!t) return 0xFFFFFFFFu;
    std::lock_guard<std::mutex> l(KernelLock());
    DWORD was = t->suspended ? 1 : 0;
    t->suspended = false;
    t->resumeCv.notify_all();
    return was;
}

BOOL GetExitCodeThread(HANDLE h, LPDWORD code) {
    if (!code) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto t = threadOf(h);
    if (!t) return FALSE;
    std::lock_guard<std::mutex> l(KernelLock());
    *code = t->finished ? t->exitCode : STILL_ACTIVE;
    return TRUE;
}

BOOL CeSetThreadPriority(HANDLE h, int priority) {
    auto t = threadOf(h);
    if (!t) return FALSE;
    if (priority < 0 || priority > 255) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    t->priority = priority;
    applyPriority(*t);
    return TRUE;
}

// The failure value lies outside 0..255, so it cannot be mistaken for a priority.
int CeGetThreadPriority(HANDLE h) {
    auto t = threadOf(h);
    return t ? t->priority.load() : 0x7FFFFFFF;
}

BOOL SetThreadPriority(HANDLE h, int priority) {
    if (priority < THREAD_PRIORITY_TIME_CRITICAL || priority > THREAD_PRIORITY_IDLE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The relative levels sit at the bottom of the 0..255 scale: 3 becomes 251, the default of a
    // new thread.
    return CeSetThreadPriority(h, 248 + priority);
}

int GetThreadPriority(HANDLE h) {
    int p = CeGetThreadPriority(h);
    if (p == 0x7FFFFFFF) return p;
    // The reverse mapping: 251 gives 3. Anything above the relative range, such as 100, is
    // reported as time critical.
    return p >= 248 ? p - 248 : THREAD_PRIORITY_TIME_CRITICAL;
}

HANDLE GetCurrentThread() { return kCurrentThread; }
DWORD GetCurrentThreadId() { return currentTid(); }
DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

void Sleep(DWORD ms) {
    if (ms == 0) {
        std::this_thread::yield();
        return;
    }
    // On the clock's own lock: sleepers never queue on the kernel lock.
    clock::SleepUntilMs(ms == INFINITE ? UINT64_MAX : clock::NowMs() + ms);
}

// Cut to 32 bits, so it wraps after about 49.7 days; unsigned subtraction of two readings still
// works across one wrap.
DWORD GetTickCount() { return static_cast<DWORD>(clock::NowMs()); }

LONG InterlockedIncrement(LONG volatile* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
LONG InterlockedDecrement(LONG volatile* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
LONG InterlockedExchange(LONG volatile* p, LONG v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
LONG InterlockedCompareExchange(LONG volatile* p, LONG exchange, LONG comparand) {
    // On a mismatch the builtin stores the current value in comparand; on a match it already
    // equals the old one. With *p at 5, comparand 5 and exchange 9 return 5 and store 9, while
    // comparand 4 returns 5 and stores nothing.
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
