#include "storage/blockmap.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "server/debugout.h"

namespace {
constexpr LONG kPage = 4096;
}

CBlockMap::CBlockMap() : mMap(nullptr), mSize(0), mBlkCnt(0), mScanPos(0), mRunLen(0), mUsedCnt(0) {}

CBlockMap::~CBlockMap() { delete[] mMap; }

void CBlockMap::Clear() {
    delete[] mMap;
    mMap = nullptr;
    mSize = mBlkCnt = mScanPos = mRunLen = mUsedCnt = 0;
}

bool CBlockMap::increase(LONG by) {
    BYTE* m = by > 0 && mSize <= INT32_MAX - by ? new (std::nothrow) BYTE[mSize + by] : nullptr;
    if (!m) return printError("CBlockMap::increase: failed");
    if (mSize) memcpy(m, mMap, mSize);
    memset(m + mSize, 0, by);
    delete[] mMap;
    mMap = m;
    mSize += by;
    return true;
}

bool CBlockMap::SetUsed(LONG first, bool used, LONG count) {
    if (first == -1) return printError("CBlockMap::SetUsed: pos undefined");
    if (first < 0 || count < 0 || first > INT32_MAX - count) return printError("CBlockMap::SetUsed: failed");
    LONG end = first + count;
    if (end > mSize) {
        // A page at least, and doubling for large files, so that a long scan does not copy the map
        // over and over.
        LONG need = end - mSize;
        LONG by = need < kPage ? kPage : (need + kPage - 1) / kPage * kPage;
        if (by < mSize && mSize <= INT32_MAX - mSize) by = mSize;
        if (!increase(by)) return printError("CBlockMap::SetUsed: failed");
    }
    if (end > mBlkCnt) mBlkCnt = end;
    BYTE v = used ? 1 : 0;
    for (LONG b = first; b < end; ++b) {
        if (mMap[b] != v) {
            mMap[b] = v;
            mUsedCnt += used ? 1 : -1;
        }
    }
    return true;
}

LONG CBlockMap::FindFree(LONG count) {
    LONG best = -1;
    LONG bestLen = kNoBound;
    mScanPos = 0;
    while (mScanPos < mBlkCnt) {
        // skip the used blocks, then measure the free run
        const BYTE* p = static_cast<const BYTE*>(memchr(mMap + mScanPos, 0, mBlkCnt - mScanPos));
        if (!p) break;
        LONG start = static_cast<LONG>(p - mMap);
        const BYTE* q = static_cast<const BYTE*>(memchr(p, 1, mBlkCnt - start));
        LONG end = q ? static_cast<LONG>(q - mMap) : mBlkCnt;
        mRunLen = end == mBlkCnt ? kTailRun : end - start;
        if (mRunLen >= count && mRunLen < bestLen) {
            best = start;
            bestLen = mRunLen;
        }
        mScanPos = end;
    }
    return best;
}

void CBlockMap::Show(const char* prefix) {
    if (!tabsrv::DebugWanted(DBG_ALWAYS)) return;
    char line[128];
    snprintf(line, sizeof line, "%sBlkCnt: %3d  Used: %3d", prefix ? prefix : "", static_cast<int>(mBlkCnt),
             static_cast<int>(mUsedCnt));
    print(DBG_ALWAYS, line);
    for (LONG b = 0; b < mBlkCnt; b += 32) {
        int n = snprintf(line, sizeof line, "%s", prefix ? prefix : "");
        if (n < 0 || n > 64) n = 0;
        for (LONG i = b; i < b + 32 && i < mBlkCnt; ++i) line[n++] = mMap[i] ? 'X' : '_';
        line[n] = 0;
        print(DBG_ALWAYS, line);
    }
}
