/*
 * Implements named events over shared memory, plus the calls that create, set, reset and pulse an
 * event of either kind. A named event keeps its state in one block guarded by a robust
 * process-shared mutex, and waiters sleep on the condition beside it. A wait registers with
 * BeginWait, tests ReadyLocked and TakeLocked under one hold of the lock, and must finish with
 * EndWait so that the waiter count stays right. Unnamed events belong to this process and change
 * under KernelLock instead.
 */
#include "events.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>

#include "plat/clock.h"
#include "plat/sync.h"

namespace k7 {
namespace {

struct SharedEventData {
    uint32_t magic;
    int32_t manual;
    int32_t signalled;
    uint32_t pulseGen;  // counts the pulses that found waiters
    int32_t waiters;    // threads of any process inside a wait on the event
    int32_t pulseLeft;  // waits that the latest pulses may still release
    pthread_mutex_t mu;
    pthread_cond_t cv;
};
constexpr uint32_t kMagic = 0x4B374556;  // "K7EV"

SharedEventData* data(SharedRegion* r) { return static_cast<SharedEventData*>(r->data()); }

// EOWNERDEAD means the last holder died, yet the lock is now ours. It must be marked consistent
// before the unlock, or later lock calls fail for good.
void lockRobust(pthread_mutex_t* m) {
    if (pthread_mutex_lock(m) == EOWNERDEAD) pthread_mutex_consistent(m);
}

}  // namespace

size_t SharedEvent::DataSize() { return sizeof(SharedEventData); }

void SharedEvent::InitData(void* p, bool manual, bool initial) {
    SharedEventData* d = static_cast<SharedEventData*>(p);
    pthread_mutexattr_t ma;
    pthread_mutexattr_init(&ma);
    pthread_mutexattr_setpshared(&ma, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&ma, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&d->mu, &ma);
    pthread_mutexattr_destroy(&ma);
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    pthread_condattr_setpshared(&ca, PTHREAD_PROCESS_SHARED);
    // WaitShared builds its timeout from CLOCK_MONOTONIC, so the condition has to measure by the
    // same clock; its default is the realtime one.
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    pthread_cond_init(&d->cv, &ca);
    pthread_condattr_destroy(&ca);
    d->manual = manual;
    d->signalled = initial;
    d->pulseGen = 0;
    d->waiters = 0;
    d->pulseLeft = 0;
    // Stored last, with release order: whoever reads the magic with acquire order in CreateEventW
    // also sees the fields set above.
    __atomic_store_n(&d->magic, kMagic, __ATOMIC_RELEASE);
}

void SharedEvent::Lock() { lockRobust(&data(region.get())->mu); }
void SharedEvent::Unlock() { pthread_mutex_unlock(&data(region.get())->mu); }

bool SharedEvent::SignalledLocked() { return data(region.get())->signalled != 0; }

void SharedEvent::ConsumeLocked() {
    SharedEventData* d = data(region.get());
    if (!d->manual) d->signalled = 0;
}

// A pulse counts only for waits begun before it: with pulseGen 5 and pulseLeft 1, a wait that
// started at 4 is ready and one that started at 5 is not.
bool SharedEvent::ReadyLocked(uint32_t gen) {
    SharedEventData* d = data(region.get());
    return d->signalled || (d->pulseGen != gen && d->pulseLeft > 0);
}

// A set signal is taken before a pulse release. Call it under the same hold of the lock as
// ReadyLocked, or another thread may take the signal in between.
void SharedEvent::TakeLocked(uint32_t gen) {
    SharedEventData* d = data(region.get());
    if (d->signalled) {
        if (!d->manual) d->signalled = 0;
    } else if (d->pulseGen != gen && d->pulseLeft > 0) {
        d->pulseLeft--;
    }
}

uint32_t SharedEvent::BeginWait() {
    SharedEventData* d = data(region.get());
    lockRobust(&d->mu);
    d->waiters++;
    uint32_t gen = d->pulseGen;
    pthread_mutex_unlock(&d->mu);
    return gen;
}

void SharedEvent::EndWait() {
    SharedEventData* d = data(region.get());
    lockRobust(&d->mu);
    if (--d->waiters <= 0) d->waiters = 0;
    // Drops releases that no remaining waiter could use: with three waiters and pulseLeft 3, one
    // that times out leaves 2 and 2.
    if (d->pulseLeft > d->waiters) d->pulseLeft = d->waiters;
    pthread_mutex_unlock(&d->mu);
}

int SharedEvent::Waiters() {
    SharedEventData* d = data(region.get());
    lockRobust(&d->mu);
    int n = d->waiters;
    pthread_mutex_unlock(&d->mu);
    return n;
}

bool SharedEvent::TryWaitShared() {
    Lock();
    bool s = SignalledLocked();
    if (s) ConsumeLocked();
    Unlock();
    return s;
}

bool SharedEvent::WaitShared(uint64_t deadlineMs) {
    SharedEventData* d = data(region.get());
    uint32_t gen = BeginWait();
    // A pulse between BeginWait and this lock is not lost, because it moves pulseGen past gen and
    // the first check sees it.
    lockRobust(&d->mu);
    bool got = false;
    for (;;) {
        if (ReadyLocked(gen)) {
            TakeLocked(gen);
            got = true;
            break;
        }
        // Without a deadline the sleep is cut into slices of 100 ms, with the state checked after
        // each. With one, the remaining time is worked out anew each round.
        int64_t ns = deadlineMs == UINT64_MAX ? 100000000 : clock::RealWaitNs(deadlineMs);
        if (ns <= 0) break;
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        ts.tv_sec += ns / 1000000000;
        ts.tv_nsec += ns % 1000000000;
        // The nanoseconds must stay below one second or the timed wait refuses the value:
        // 950000000 + 100000000 becomes one second more and 50000000.
        if (ts.tv_nsec >= 1000000000) {
            ts.tv_sec++;
            ts.tv_nsec -= 1000000000;
        }
        if (pthread_cond_timedwait(&d->cv, &d->mu, &ts) == EOWNERDEAD) pthread_mutex_consistent(&d->mu);
    }
    pthread_mutex_unlock(&d->mu);
    EndWait();
    return got;
}

void SharedEvent::Set() {
    SharedEventData* d = data(region.get());
    lockRobust(&d->mu);
    d->signalled = 1;
    pthread_cond_broadcast(&d->cv);
    pthread_mutex_unlock(&d->mu);
}

void SharedEvent::Reset() {
    SharedEventData* d = data(region.get());
    lockRobust(&d->mu);
    d->signalled = 0;
    pthread_mutex_unlock(&d->mu);
}

void SharedEvent::Pulse() {
    SharedEventData* d = data(region.get());
    lockRobust(&d->mu);
    // With nobody waiting, a pulse only clears the signal. For auto reset, two quick pulses over
    // three waiters leave two releases, and the count cannot pass the number of waiters.
    if (d->waiters > 0) {
        d->pulseGen++;
        if (d->manual) d->pulseLeft = d->waiters;
        else if (d->pulseLeft < d->waiters) d->pulseLeft++;
        pthread_cond_broadcast(&d->cv);
    }
    d->signalled = 0;
    pthread_mutex_unlock(&d->mu);
}

}  // namespace k7

using namespace k7;

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
    if (!name || !*name) {
        SetLastError(ERROR_SUCCESS);
        return NewHandle(std::make_shared<LocalEvent>(manualReset != 0, initialState != 0));
    }
    bool existed = false;
    DWORD err = 0;
    bool manual = manualReset != 0, initial = initialState != 0;
    // A fresh event is set up before any other process can open it.
    auto r = SharedRegion::Open("events", name, SharedEvent::DataSize(), &existed, &err,
                                [&](void* p) { SharedEvent::InitData(p, manual, initial); });
    if (!r) {
        SetLastError(err);
        return nullptr;
    }
    // Pairs with the release store at the end of InitData.
    if (__atomic_load_n(&static_cast<SharedEventData*>(r->data())->magic, __ATOMIC_ACQUIRE) != kMagic) {
        // the name belongs to something that is not an event of ours
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    HANDLE h = NewHandle(std::make_shared<SharedEvent>(std::move(r)));
    // An existing event keeps its own reset mode and state; the caller still gets a valid handle
    // and learns of it from the last error.
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

static BOOL eventOp(HANDLE h, int op) {
    auto o = LookupAs<Waitable>(h, KType::Event);
    if (!o) return FALSE;
    if (o->Shared()) {
        auto* s = static_cast<SharedEvent*>(o.get());
        if (op == 0) s->Set();
        else if (op == 1) s->Reset();
        else s->Pulse();
        return TRUE;
    }
    auto* e = static_cast<LocalEvent*>(o.get());
    // Guards the signal and the list of waiters together. The shared branch above relies on the
    // event's own mutex instead.
    std::lock_guard<std::mutex> l(KernelLock());
    if (op == 1) {
        e->signalled = false;
        return TRUE;
    }
    if (op == 2) {
        // Pulse: complete the waits present now that the event satisfies (one of them for an
        // auto-reset event), then leave the event reset. Nothing is remembered for later waits.
        for (WaitBlock* w : e->waiters_) {
            if (w->done || !w->tryComplete(e)) continue;
            w->done = true;
            w->cv.notify_all();
            if (!e->manual) break;
        }
        e->signalled = false;
        return TRUE;
    }
    e->signalled = true;
    e->WakeWaiters();
    return TRUE;
}

BOOL SetEvent(HANDLE h) { return eventOp(h, 0); }
BOOL ResetEvent(HANDLE h) { return eventOp(h, 1); }
BOOL PulseEvent(HANDLE h) { return eventOp(h, 2); }
