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

class SharedEvent : public Waitable {
public:
    explicit SharedEvent(std::unique_ptr<SharedRegion> r) : Waitable(KType::Event), region(std::move(r)) {}
    bool Signalled() const override { return false; }
    bool Shared() const override { return true; }
    bool TryWaitShared() override;
    // Blocks until signalled (true) or the virtual deadline passes (false; UINT64_MAX: no deadline).
    bool WaitShared(uint64_t deadlineMs);
    void Set();
    void Reset();
    void Pulse();
    // Sets up a fresh region.
    void Init(bool manual, bool initial);
    std::unique_ptr<SharedRegion> region;
};

}  // namespace k7
