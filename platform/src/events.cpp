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
    uint32_t pulses;
    pthread_mutex_t mu;
    pthread_cond_t cv;
};
constexpr uint32_t kMagic = 0x4B374556;  // "K7EV"

SharedEventData* data(SharedRegion* r) { return static_cast<SharedEventData*>(r->data()); }

void lockRobust(pthread_mutex_t* m) {
    if (pthread_mutex_lock(m) == EOWNERDEAD) pthread_mutex_consistent(m);
}

}  // namespace

void SharedEvent::Init(bool manual, bool initial) {
    SharedEventData* d = data(region.get());
    pthread_mutexattr_t ma;
    pthread_mutexattr_init(&ma);
    pthread_mutexattr_setpshared(&ma, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&ma, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&d->mu, &ma);
    pthread_mutexattr_destroy(&ma);
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    pthread_condattr_setpshared(&ca, PTHREAD_PROCESS_SHARED);
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    pthread_cond_init(&d->cv, &ca);
    pthread_condattr_destroy(&ca);
    d->manual = manual;
    d->signalled = initial;
    d->pulses = 0;
    __atomic_store_n(&d->magic, kMagic, __ATOMIC_RELEASE);
}

bool SharedEvent::TryWaitShared() {
    SharedEventData* d = data(region.get());
    lockRobust(&d->mu);
    bool s = d->signalled != 0;
    if (s && !d->manual) d->signalled = 0;
    pthread_mutex_unlock(&d->mu);
    return s;
}

bool SharedEvent::WaitShared(uint64_t deadlineMs) {
    SharedEventData* d = data(region.get());
    lockRobust(&d->mu);
    uint32_t pulses = d->pulses;
    for (;;) {
        if (d->signalled || d->pulses != pulses) {
            if (d->signalled && !d->manual) d->signalled = 0;
            pthread_mutex_unlock(&d->mu);
            return true;
        }
        int64_t ns = deadlineMs == UINT64_MAX ? 100000000 : clock::RealWaitNs(deadlineMs);
        if (ns <= 0) {
            pthread_mutex_unlock(&d->mu);
            return false;
        }
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        ts.tv_sec += ns / 1000000000;
        ts.tv_nsec += ns % 1000000000;
        if (ts.tv_nsec >= 1000000000) {
            ts.tv_sec++;
            ts.tv_nsec -= 1000000000;
        }
        if (pthread_cond_timedwait(&d->cv, &d->mu, &ts) == EOWNERDEAD) pthread_mutex_consistent(&d->mu);
    }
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
    d->pulses++;
    d->signalled = 0;
    pthread_cond_broadcast(&d->cv);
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
    auto r = SharedRegion::Open("events", name, sizeof(SharedEventData), &existed, &err);
    if (!r) {
        SetLastError(err);
        return nullptr;
    }
    auto ev = std::make_shared<SharedEvent>(std::move(r));
    auto* d = static_cast<SharedEventData*>(ev->region->data());
    if (!existed || __atomic_load_n(&d->magic, __ATOMIC_ACQUIRE) != kMagic) ev->Init(manualReset != 0, initialState != 0);
    HANDLE h = NewHandle(ev);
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
    std::lock_guard<std::mutex> l(KernelLock());
    if (op == 1) {
        e->signalled = false;
        return TRUE;
    }
    if (op == 2) {
        // Pulse: release the threads waiting now (one of them for an auto-reset event) and leave
        // the event reset.
        for (WaitBlock* w : e->waiters_) {
            w->pulsed.push_back(e);
            if (!e->manual) break;
        }
        e->signalled = false;
        e->WakeWaiters();
        return TRUE;
    }
    e->signalled = true;
    e->WakeWaiters();
    return TRUE;
}

BOOL SetEvent(HANDLE h) { return eventOp(h, 0); }
BOOL ResetEvent(HANDLE h) { return eventOp(h, 1); }
BOOL PulseEvent(HANDLE h) { return eventOp(h, 2); }
