#include "storage/blockmap.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "server/debugout.h"

namespace {
constexpr LONG kPage = 4096;
}

CBlockMap::CBlockMap()
    : mMap(nullptr), mSize(0), mBlkCnt(0), mScanPos(0), mRunLen(0), mUsedCnt(0), mBulk(false) {}

CBlockMap::~CBlockMap() { delete[] mMap; }

void CBlockMap::Clear() {
    delete[] mMap;
    mMap = nullptr;
    mSize = mBlkCnt = mScanPos = mRunLen = mUsedCnt = 0;
    mRuns.clear();
    mBySize.clear();
    mBulk = false;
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
    LONG oldCnt = mBlkCnt;
    if (end > mBlkCnt) mBlkCnt = end;
    BYTE v = used ? 1 : 0;
    for (LONG b = first; b < end; ++b) {
        if (mMap[b] != v) {
            mMap[b] = v;
            mUsedCnt += used ? 1 : -1;
        }
    }
    // blocks that changed or came into being: those marked, and those between the old end and them
    if (!mBulk && (count > 0 || end > oldCnt)) updateRuns(end > oldCnt && oldCnt < first ? oldCnt : first, end);
    return true;
}

void CBlockMap::dropRun(std::map<LONG, LONG>::iterator it) {
    mBySize.erase({it->second, it->first});
    mRuns.erase(it);
}

void CBlockMap::addRun(LONG start, LONG len) {
    if (len <= 0) return;
    mRuns[start] = len;
    if (start + len < mBlkCnt) mBySize.insert({len, start});
}

// Keeps the free runs up after blocks c0..c1-1 changed. Only those blocks are looked at: the free runs
// that touch them from either side are merged by their known extent, so that marking the blocks of a
// long file one by one stays cheap.
void CBlockMap::updateRuns(LONG c0, LONG c1) {
    LONG lo = c0;  // a free prefix lo..c0-1 that the runs of c0.. may join
    auto it = mRuns.lower_bound(c0);
    if (it != mRuns.begin()) {
        auto p = std::prev(it);
        if (p->first + p->second >= c0) {
            lo = p->first;
            it = p;
        }
    }
    LONG rightEnd = c1;  // free blocks c1..rightEnd-1 that stay as they were
    while (it != mRuns.end() && it->first <= c1) {
        LONG runEnd = it->first + it->second;
        if (runEnd > rightEnd && it->first <= c1) rightEnd = runEnd;
        auto next = std::next(it);
        dropRun(it);
        it = next;
    }
    if (rightEnd > mBlkCnt) rightEnd = mBlkCnt;
    LONG cur = lo < c0 ? lo : -1;
    LONG b = c0;
    while (b < c1) {
        if (cur < 0) {
            const void* z = memchr(mMap + b, 0, c1 - b);
            if (!z) break;
            cur = b = static_cast<LONG>(static_cast<const BYTE*>(z) - mMap);
        }
        const void* u = memchr(mMap + b, 1, c1 - b);
        if (!u) {
            b = c1;
            break;
        }
        b = static_cast<LONG>(static_cast<const BYTE*>(u) - mMap);
        addRun(cur, b - cur);
        cur = -1;
    }
    if (cur >= 0) addRun(cur, rightEnd - cur);
    else if (rightEnd > c1) addRun(c1, rightEnd - c1);
}

void CBlockMap::rebuildRuns() {
    mRuns.clear();
    mBySize.clear();
    if (mBlkCnt > 0) updateRuns(0, mBlkCnt);
}

void CBlockMap::BeginBulk() { mBulk = true; }

void CBlockMap::EndBulk() {
    mBulk = false;
    rebuildRuns();
}

LONG CBlockMap::FindFree(LONG count) {
    if (mBulk) return FindFreeByScan(count);
    LONG best = -1;
    LONG bestLen = kNoBound;
    auto it = mBySize.lower_bound({count, INT32_MIN});
    if (it != mBySize.end() && it->first < bestLen) {
        best = it->second;
        bestLen = it->first;
    }
    if (!mRuns.empty()) {
        auto last = std::prev(mRuns.end());
        if (last->first + last->second == mBlkCnt && kTailRun >= count && kTailRun < bestLen) best = last->first;
    }
    return best;
}

LONG CBlockMap::FindFreeByScan(LONG count) {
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
