// Events: local ones (in this process, under the kernel lock) and named ones (shared memory with a
// process-shared mutex and condition, so every process of the root that names it sees one event).
#pragma once

#include <memory>

#include "shm.h"
#include "waitable.h"

namespace k7 {

class LocalEvent : public Waitable {
public:
    LocalEvent(bool manual, bool initial) : Waitable(KType::Event), manual(manual), signalled(initial) {}
    bool Signalled() const override { return signalled; }
    void Consume() override {
        if (!manual) signalled = false;
    }
    bool manual;
    bool signalled;
};

// A named event. Waiters of every process are counted in the shared block, so a pulse knows whom it
// may release: all of them (manual reset) or one (auto reset); a wait that began after the pulse is
// not released by it.
class SharedEvent : public Waitable {
public:
    explicit SharedEvent(std::unique_ptr<SharedRegion> r) : Waitable(KType::Event), region(std::move(r)) {}
    bool Signalled() const override { return false; }
    bool Shared() const override { return true; }
    bool TryWaitShared() override;
    // Blocks until signalled or pulsed (true) or the virtual deadline passes (false; UINT64_MAX: no
    // deadline).
    bool WaitShared(uint64_t deadlineMs);
    void Set();
    void Reset();
    void Pulse();
    // Threads of all processes waiting now.
    int Waiters();

    // Parts of a wait on several objects. BeginWait counts the caller as a waiter and gives the
    // pulse generation it started in; EndWait ends that. Between Lock and Unlock: ReadyLocked tells
    // whether the wait may complete (signalled, or a pulse since `gen` left a release), TakeLocked
    // takes it; SignalledLocked and ConsumeLocked look at the signal alone.
    uint32_t BeginWait();
    void EndWait();
    void Lock();
    void Unlock();
    bool ReadyLocked(uint32_t gen);
    void TakeLocked(uint32_t gen);
    bool SignalledLocked();
    void ConsumeLocked();
    uint64_t Id() const { return region->Id(); }

    // Size of the shared block and its set-up for a fresh region.
    static size_t DataSize();
    static void InitData(void* p, bool manual, bool initial);
    std::unique_ptr<SharedRegion> region;
};

}  // namespace k7
