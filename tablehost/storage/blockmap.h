// CBlockMap: which blocks of a record file are in use, and where a new record of n blocks fits best.
#pragma once

#include "cyalist.h"
#include "plat/types.h"

class CBlockMap : public CyaObj {
public:
    CBlockMap();
    ~CBlockMap() override;
    CBlockMap(const CBlockMap&) = delete;
    CBlockMap& operator=(const CBlockMap&) = delete;

    bool SetUsed(LONG first, bool used, LONG count);
    // First block of the best-fitting free run of count blocks, or -1. A free run that reaches the
    // end of the map counts as 10000 blocks, since the file can grow behind it.
    LONG FindFree(LONG count);
    void Clear();
    bool increase(LONG by);
    // Logs counts and the map ('X' used, '_' free), 32 blocks a line, each line behind prefix.
    void Show(const char* prefix);

    LONG GetBlkCnt() const { return mBlkCnt; }
    LONG GetUsedCnt() const { return mUsedCnt; }
    bool IsUsed(LONG b) const { return b >= 0 && b < mBlkCnt && mMap[b]; }

    static constexpr LONG kTailRun = 10000;
    static constexpr LONG kNoBound = 100000;

private:
    BYTE* mMap;
    LONG mSize;
    LONG mBlkCnt;
    LONG mScanPos;
    LONG mRunLen;
    LONG mUsedCnt;
};
