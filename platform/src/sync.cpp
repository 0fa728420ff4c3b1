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

std::mutex& KernelLock() {
    static std::mutex* m = new std::mutex;
    return *m;
}

namespace {

// Waits on a condition variable until `done` or the virtual deadline; lock is the kernel lock.
template <class Pred>
bool waitUntil(std::unique_lock<std::mutex>& l, std::condition_variable& cv, DWORD ms, Pred done) {
    if (done()) return true;
    if (ms == 0) return false;
    if (ms == INFINITE) {
        while (!done()) cv.wait(l);
        return true;
    }
    uint64_t deadline = clock::NowMs() + ms;
    for (;;) {
        if (done()) return true;
        int64_t ns = clock::RealWaitNs(deadline);
        if (ns <= 0) return done();
        cv.wait_for(l, std::chrono::nanoseconds(ns));
    }
}

class ThreadObj : public Waitable {
public:
    ThreadObj() : Waitable(KType::Thread) {}
    bool Signalled() const override { return finished; }
    bool finished = false;
    DWORD exitCode = STILL_ACTIVE;
    DWORD tid = 0;
    int priority = 251;  // CE's normal priority
    bool suspended = false;
    std::condition_variable resumeCv;
    pthread_t pthread{};
};

thread_local std::shared_ptr<ThreadObj> tls_self;
thread_local DWORD tls_tid = 0;

DWORD currentTid() {
    if (!tls_tid) tls_tid = static_cast<DWORD>(syscall(SYS_gettid));
    return tls_tid;
}

void applyPriority(ThreadObj& t) {
    static const bool rt = [] {
        const char* e = getenv("K7_REALTIME");
        return e && *e == '1';
    }();
    if (!rt || t.pthread == pthread_t{}) return;
    sched_param sp{};
    if (t.priority < 248) {
        // CE 0 is the highest; Linux SCHED_FIFO 99 is the highest.
        sp.sched_priority = std::max(1, 99 - t.priority * 98 / 247);
        pthread_setschedparam(t.pthread, SCHED_FIFO, &sp);
    } else {
        sp.sched_priority = 0;
        pthread_setschedparam(t.pthread, SCHED_OTHER, &sp);
    }
}

// Pseudo handle of GetCurrentThread.
const HANDLE kCurrentThread = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));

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
    if (--cs->recursion == 0) cs->ownerThread = 0;
    static_cast<std::recursive_mutex*>(cs->impl)->unlock();
}

BOOL TryEnterCriticalSection(CRITICAL_SECTION* cs) {
    if (!static_cast<std::recursive_mutex*>(cs->impl)->try_lock()) return FALSE;
    cs->ownerThread = currentTid();
    cs->recursion++;
    return TRUE;
}

// ---- waits ----

DWORD WaitForSingleObject(HANDLE h, DWORD ms) { return WaitForMultipleObjects(1, &h, FALSE, ms); }

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::vector<std::shared_ptr<Waitable>> objs;
    bool anyShared = false;
    for (DWORD i = 0; i < count; i++) {
        std::shared_ptr<KObject> o = handles[i] == kCurrentThread ? threadOf(handles[i]) : LookupHandle(handles[i]);
        if (!o || (o->type() != KType::Event && o->type() != KType::Thread && o->type() != KType::Process)) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        auto w = std::static_pointer_cast<Waitable>(o);
        anyShared |= w->Shared();
        objs.push_back(std::move(w));
    }

    if (anyShared) {
        // Poll: shared objects are tested one by one (only "wait any" makes sense across processes).
        uint64_t deadline = ms == INFINITE ? UINT64_MAX : clock::NowMs() + ms;
        for (;;) {
            for (DWORD i = 0; i < count; i++) {
                if (objs[i]->Shared()) {
                    if (objs[i]->TryWaitShared()) return WAIT_OBJECT_0 + i;
                } else {
                    std::lock_guard<std::mutex> l(KernelLock());
                    if (objs[i]->Signalled()) {
                        objs[i]->Consume();
                        return WAIT_OBJECT_0 + i;
                    }
                }
            }
            if (ms != INFINITE && clock::NowMs() >= deadline) return WAIT_TIMEOUT;
            if (count == 1) {
                // a single shared object waits inside its own shared condition
                if (static_cast<SharedEvent*>(objs[0].get())->WaitShared(deadline)) return WAIT_OBJECT_0;
                return WAIT_TIMEOUT;
            }
            int64_t ns = ms == INFINITE ? 5000000 : std::min<int64_t>(5000000, clock::RealWaitNs(deadline));
            if (ns > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
        }
    }

    WaitBlock wb;
    std::unique_lock<std::mutex> l(KernelLock());
    for (auto& o : objs) o->waiters_.push_back(&wb);
    DWORD result = WAIT_TIMEOUT;
    auto check = [&]() {
        if (waitAll) {
            for (auto& o : objs)
                if (!o->Signalled() && !wb.wasPulsed(o.get())) return false;
            for (auto& o : objs) o->Consume();
            result = WAIT_OBJECT_0;
            return true;
        }
        for (DWORD i = 0; i < count; i++) {
            if (wb.wasPulsed(objs[i].get())) {
                result = WAIT_OBJECT_0 + i;
                return true;
            }
            if (objs[i]->Signalled()) {
                objs[i]->Consume();
                result = WAIT_OBJECT_0 + i;
                return true;
            }
        }
        return false;
    };
    bool ok = waitUntil(l, wb.cv, ms, check);
    for (auto& o : objs) {
        auto& v = o->waiters_;
        v.erase(std::remove(v.begin(), v.end(), &wb), v.end());
    }
    return ok ? result : WAIT_TIMEOUT;
}

// ---- threads ----

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, DWORD, LPTHREAD_START_ROUTINE fn, LPVOID param, DWORD flags,
                    LPDWORD threadId) {
    if (!fn) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto t = std::make_shared<ThreadObj>();
    t->suspended = (flags & CREATE_SUSPENDED) != 0;
    std::atomic<DWORD> tid{0};
    std::mutex startMu;
    std::condition_variable startCv;
    bool started = false;
    std::thread th([t, fn, param, &tid, &startMu, &startCv, &started]() {
        tls_self = t;
        {
            std::lock_guard<std::mutex> l(startMu);
            t->tid = currentTid();
            t->pthread = pthread_self();
            tid = t->tid;
            started = true;
        }
        startCv.notify_all();
        {
            std::unique_lock<std::mutex> l(KernelLock());
            while (t->suspended) t->resumeCv.wait(l);
        }
        DWORD rc = fn(param);
        std::lock_guard<std::mutex> l(KernelLock());
        t->exitCode = rc;
        t->finished = true;
        t->WakeWaiters();
        tls_self.reset();
    });
    {
        std::unique_lock<std::mutex> l(startMu);
        startCv.wait(l, [&] { return started; });
    }
    th.detach();
    if (threadId) *threadId = tid;
    applyPriority(*t);
    return NewHandle(t);
}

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
    auto t = threadOf(h);
    if (!t || !code) return FALSE;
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

int CeGetThreadPriority(HANDLE h) {
    auto t = threadOf(h);
    return t ? t->priority : 0x7FFFFFFF;
}

BOOL SetThreadPriority(HANDLE h, int priority) {
    if (priority < THREAD_PRIORITY_TIME_CRITICAL || priority > THREAD_PRIORITY_IDLE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return CeSetThreadPriority(h, 248 + priority);
}

int GetThreadPriority(HANDLE h) {
    int p = CeGetThreadPriority(h);
    if (p == 0x7FFFFFFF) return p;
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
    std::condition_variable cv;
    std::unique_lock<std::mutex> l(KernelLock());
    waitUntil(l, cv, ms, [] { return false; });
}

DWORD GetTickCount() { return static_cast<DWORD>(clock::NowMs()); }

LONG InterlockedIncrement(LONG volatile* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
LONG InterlockedDecrement(LONG volatile* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
LONG InterlockedExchange(LONG volatile* p, LONG v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
LONG InterlockedCompareExchange(LONG volatile* p, LONG exchange, LONG comparand) {
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
