// The server's test log: lines queued from any thread (start, errors, received TCP lines while
// "#log+" is on) and inserted into table k7Log by the thread that holds the database lock.
// TestLogQueue is a ring of 16-bit lengths and bytes with a lock of its own; a line that does not
// fit is lost.
#pragma once

#include <cstddef>

#include "plat/sync.h"
#include "plat/types.h"

class IStatementExecutor;

class TestLogQueue {
public:
    TestLogQueue();
    ~TestLogQueue();
    TestLogQueue(const TestLogQueue&) = delete;
    TestLogQueue& operator=(const TestLogQueue&) = delete;

    // Makes the ring of `size` bytes (an existing one is dropped); Free drops it, and later puts
    // fail. Both may be called while other threads put.
    bool Create(size_t size);
    void Free();
    // Fails (the line is lost) unless more than len + 2 bytes stay free.
    bool Put(const void* data, WORD len);
    // Copies the oldest entry out (at most size bytes of it; the entry is consumed either way) and
    // gives its length, or 0 when the ring is empty.
    WORD Get(void* out, size_t size);

private:
    size_t used() const;
    void putBytes(const void* data, size_t n);
    void getBytes(void* out, size_t n, size_t keep);

    CRITICAL_SECTION mLock;
    BYTE* mBuf;
    size_t mSize;
    size_t mRead;
    size_t mWrite;
};

namespace tabsrv {

// The process's queue (3000 bytes once the server has created it).
TestLogQueue& TestLog();
constexpr size_t kTestLogSize = 3000;
constexpr size_t kTestLogLineMax = 300;

}  // namespace tabsrv

// Queues one line when enabled (and prints it); "PutTestLog too long" from 300 characters on.
void PutTestLog(bool enabled, const char* text);
// Inserts every queued line into k7Log with the current local time; database lock held.
void FlushTestLog(IStatementExecutor* sql);
