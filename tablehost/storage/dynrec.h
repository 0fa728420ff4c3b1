// CDynRec: the values of a record's non-persistent columns, packed one behind the other in memory.
// Belongs to the record's index entry; lost at a restart.
#pragma once

#include "cyalist.h"
#include "plat/types.h"

class CDynRec : public CyaObj {
public:
    CDynRec();
    ~CDynRec() override;
    CDynRec(const CDynRec&) = delete;
    CDynRec& operator=(const CDynRec&) = delete;

    // Callers set the cursor to 0 before putting the first value and before taking the first one.
    void SetCursor(WORD pos) { mCursor = pos; }
    WORD GetCursor() const { return mCursor; }
    // Puts bytes at the cursor; what lies behind them is no longer part of the record.
    bool Append(const void* bytes, WORD count);
    bool increase(WORD by);
    // Address of count bytes at the cursor, which advances; null when the record holds fewer.
    const BYTE* ReadBytes(WORD count);
    // The text at the cursor, which moves behind its terminator; null when there is none.
    const char* ReadString();

    WORD GetSize() const { return mSize; }
    WORD GetUsed() const { return mUsed; }

private:
    WORD mCursor;
    WORD mSize;
    BYTE* mBuf;
    WORD mUsed;  // bytes put since the cursor was last set to 0 for writing
};
