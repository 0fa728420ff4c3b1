/*
 * Packs values into one growing byte buffer and reads them back in the same order. A single cursor
 * serves writing and reading, so it must be set to 0 between the two. Returned addresses point
 * into the buffer and end with the next growth or the object.
 */
#include "storage/dynrec.h"

#include <cstring>
#include <new>

#include "server/debugout.h"

CDynRec::CDynRec() : mCursor(0), mSize(0), mBuf(nullptr), mUsed(0) {}

CDynRec::~CDynRec() { delete[] mBuf; }

bool CDynRec::increase(WORD by) {
    unsigned size = mSize + static_cast<unsigned>(by);
    // Sizes are kept in a WORD, hence the limit; on failure the old buffer stays intact.
    BYTE* b = size <= 0xFFFF ? new (std::nothrow) BYTE[size] : nullptr;
    if (!b) return printError("CDynRec::increase: failed");
    if (mSize) memcpy(b, mBuf, mSize);
    delete[] mBuf;
    mBuf = b;
    mSize = static_cast<WORD>(size);
    return true;
}

bool CDynRec::Append(const void* bytes, WORD count) {
    unsigned end = mCursor + static_cast<unsigned>(count);
    if (end > 0xFFFE) return printError("CDynRec::increase: failed");
    if (!mBuf && !increase(static_cast<WORD>(count + 32 > 0xFFFF ? 0xFFFF : count + 32))) return false;
    // Keeps one byte spare behind the data: with size 36, an end of 36 grows it to 37.
    if (end >= mSize && !increase(static_cast<WORD>(end - mSize + 1))) return false;
    if (count) memcpy(mBuf + mCursor, bytes, count);
    mCursor = static_cast<WORD>(end);
    mUsed = mCursor;
    return true;
}

const BYTE* CDynRec::ReadBytes(WORD count) {
    if (!mBuf || mCursor + static_cast<unsigned>(count) > mUsed) return nullptr;
    const BYTE* p = mBuf + mCursor;
    mCursor = static_cast<WORD>(mCursor + count);
    return p;
}

const char* CDynRec::ReadString() {
    if (!mBuf || mCursor >= mUsed) return nullptr;
    // Bounded by mUsed, so stale bytes behind the record are not searched.
    const void* z = memchr(mBuf + mCursor, 0, mUsed - mCursor);
    if (!z) return nullptr;
    const char* s = reinterpret_cast<const char*>(mBuf + mCursor);
    mCursor = static_cast<WORD>(static_cast<const BYTE*>(z) - mBuf + 1);
    return s;
}
