/*
 * Queues log lines in a byte ring and later turns them into INSERT statements for k7Log.
 * PutTestLog stores each line with its zero byte, and FlushTestLog takes entries out until the
 * ring is empty, quotes them and passes them to the executor. The ring has its own lock, so a
 * thread can queue a line without holding the database lock.
 */
#include "server/testlog.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "server/debugout.h"
#include "server/strutil.h"
#include "storage/executor.h"

TestLogQueue::TestLogQueue() : mBuf(nullptr), mSize(0), mRead(0), mWrite(0) { InitializeCriticalSection(&mLock); }

TestLogQueue::~TestLogQueue() {
    Free();
    DeleteCriticalSection(&mLock);
}

bool TestLogQueue::Create(size_t size) {
    BYTE* buf = new (std::nothrow) BYTE[size];
    EnterCriticalSection(&mLock);
    delete[] mBuf;
    mBuf = buf;
    mSize = buf ? size : 0;
    mRead = mWrite = 0;
    LeaveCriticalSection(&mLock);
    return buf != nullptr;
}

void TestLogQueue::Free() {
    EnterCriticalSection(&mLock);
    delete[] mBuf;
    mBuf = nullptr;
    mSize = mRead = mWrite = 0;
    LeaveCriticalSection(&mLock);
}

// Equal positions mean empty. Wrapped example: size 32, read 24, write 4 gives 32 - 24 + 4 = 12
// bytes.
size_t TestLogQueue::used() const { return mWrite >= mRead ? mWrite - mRead : mSize - mRead + mWrite; }

void TestLogQueue::putBytes(const void* data, size_t n) {
    const BYTE* p = static_cast<const BYTE*>(data);
    // With size 32 and write position 26, ten bytes split into 6 at the end and 4 at the start,
    // leaving the position at 4. The caller has checked the space.
    size_t first = n < mSize - mWrite ? n : mSize - mWrite;
    memcpy(mBuf + mWrite, p, first);
    memcpy(mBuf, p + first, n - first);
    mWrite = (mWrite + n) % mSize;
}

// Consumes n bytes; the first `keep` of them go to out.
void TestLogQueue::getBytes(void* out, size_t n, size_t keep) {
    BYTE* o = static_cast<BYTE*>(out);
    for (size_t i = 0; i < n; ++i) {
        if (i < keep) o[i] = mBuf[mRead];
        mRead = (mRead + 1) % mSize;
    }
}

bool TestLogQueue::Put(const void* data, WORD len) {
    EnterCriticalSection(&mLock);
    // Strictly more, because a ring filled to the last byte would have equal positions and look
    // empty.
    bool ok = mBuf && mSize - used() > static_cast<size_t>(len) + 2;
    if (ok) {
        putBytes(&len, sizeof len);
        putBytes(data, len);
    }
    LeaveCriticalSection(&mLock);
    return ok;
}

WORD TestLogQueue::Get(void* out, size_t size) {
    EnterCriticalSection(&mLock);
    WORD len = 0;
    if (mBuf && used() >= sizeof len) {
        getBytes(&len, sizeof len, sizeof len);
        getBytes(out, len, len < size ? len : size);
    }
    LeaveCriticalSection(&mLock);
    // The full stored length, even when fewer bytes were copied, so the caller must cap it before
    // using it as an index.
    return len;
}

namespace tabsrv {
TestLogQueue& TestLog() {
    // Never destroyed: threads that still run while the process ends may put lines.
    static TestLogQueue* queue = new TestLogQueue;
    return *queue;
}
}  // namespace tabsrv

void PutTestLog(bool enabled, const char* text) {
    if (!enabled || !text) return;
    print(DBG_ALWAYS, text);
    size_t len = strlen(text);
    if (len >= tabsrv::kTestLogLineMax) {
        printError("PutTestLog too long");
        return;
    }
    tabsrv::TestLog().Put(text, static_cast<WORD>(len + 1));
}

void FlushTestLog(IStatementExecutor* sql) {
    char line[tabsrv::kTestLogLineMax + 1];
    WORD len;
    while ((len = tabsrv::TestLog().Get(line, sizeof line - 1)) > 0) {
        line[len < sizeof line - 1 ? len : sizeof line - 1] = 0;
        // The statement language has no escapes: a line is quoted with a character it does not
        // contain, so that no text of a client can end the literal early.
        char quote = '|';
        if (strchr(line, '|')) {
            if (!strchr(line, '\'')) {
                quote = '\'';
            } else {
                // With both quote characters in the line, the bars are replaced: "it's a|b" is
                // stored as "it's a!b".
                for (char* c = line; *c; ++c)
                    if (*c == '|') *c = '!';
            }
        }
        char now[kDateTextSize];
        FormatLocalNow(now, sizeof now);
        char stmt[tabsrv::kTestLogLineMax + 128];
        snprintf(stmt, sizeof stmt, "INSERT INTO k7Log (TIME, CLIENT, TEXT) VALUES ('%s', '%s', %c%s%c);", now, "Tabs",
                 quote, line, quote);
        // Without an executor the lines are still taken from the ring and lost.
        if (!sql) continue;
        // Execute reports a failed statement with the executor's error text.
        sql->Execute(stmt);
    }
}
