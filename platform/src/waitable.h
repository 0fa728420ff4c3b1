// Waitable objects of one process (events, threads, processes) and the kernel lock that guards
// their states. Named events live in memory shared between processes instead (events.cpp).
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "handles.h"

namespace k7 {

std::mutex& KernelLock();

class Waitable;

// One thread's wait in WaitForMultipleObjects, entered in each object it waits on.
struct WaitBlock {
    std::condition_variable cv;
    // Kernel lock held: completes the wait if it is satisfied now, with `pulsed` (may be null)
    // counting as signalled for this one look; consumes what the wait takes and sets `result`.
    // PulseEvent calls it for the waiters present at the pulse.
    std::function<bool(const Waitable* pulsed)> tryComplete;
    bool done = false;
    DWORD result = 0;
};

class Waitable : public KObject {
public:
    using KObject::KObject;
    // With the kernel lock held.
    virtual bool Signalled() const = 0;
    // A satisfied wait consumes the signal of an auto-reset object (kernel lock held).
    virtual void Consume() {}
    // Objects that cannot take part in a blocking wait under the kernel lock (shared between
    // processes) are polled instead.
    virtual bool Shared() const { return false; }
    // For shared objects: test and consume without the kernel lock.
    virtual bool TryWaitShared() { return false; }

    // Kernel lock held: wake every thread that waits on this object.
    void WakeWaiters() {
        for (WaitBlock* w : waiters_) w->cv.notify_all();
    }
    std::vector<WaitBlock*> waiters_;
};

}  // namespace k7
