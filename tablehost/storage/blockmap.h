// CBlockMap: which blocks of a record file are in use, and where a new record of n blocks fits best.
#pragma once

#include <map>
#include <set>
#include <utility>

#include "cyalist.h"
#include "plat/types.h"

class CBlockMap : public CyaObj {
public:
    CBlockMap();
    ~CBlockMap() override;
    CBlockMap(const CBlockMap&) = delete;
    CBlockMap& operator=(const CBlockMap&) = delete;

    bool SetUsed(LONG first, bool used, LONG count);
    // First block of the best-fitting free run of count blocks, or -1: the shortest run that is long
    // enough (the first of equal ones). A free run that reaches the end of the map counts as 10000
    // blocks, since the file can grow behind it.
    LONG FindFree(LONG count);
    // The same result found by walking the map run by run (the reference for FindFree).
    LONG FindFreeByScan(LONG count);
    // While many single blocks are marked one after the other (the start-up scan), the free runs are
    // gathered once at the end instead of being kept up at every call.
    void BeginBulk();
    void EndBulk();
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
    void dropRun(std::map<LONG, LONG>::iterator it);
    void addRun(LONG start, LONG len);
    void updateRuns(LONG c0, LONG c1);
    void rebuildRuns();

    BYTE* mMap;
    LONG mSize;
    LONG mBlkCnt;
    LONG mScanPos;
    LONG mRunLen;
    LONG mUsedCnt;
    // Free runs, beside the map: by first block, and (length, first block) of those that end before
    // the block count, so that the best fit is one lookup.
    std::map<LONG, LONG> mRuns;
    std::set<std::pair<LONG, LONG>> mBySize;
    bool mBulk;
};
