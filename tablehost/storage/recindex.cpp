/*
 * Keeps record entries in ascending id order in a doubly linked list, which Next walks, with a map
 * by id beside it for Find. Insert and Remove change both together and keep the count and the
 * lowest and highest id in step. To add an entry, the caller passes the result of Find to Insert
 * as the predecessor. Linked entries belong to the index, which destroys them in Clear; a removed
 * one is the caller's again.
 */
#include "storage/recindex.h"

#include <new>

#include "storage/dynrec.h"

namespace {
void (*gSubsRelease)(CyaObj*) = nullptr;
}

CRecEntry::CRecEntry(DWORD id)
    : mBlkIndex(-1), mUpdCnt(0), mDataLen(0), mRecId(id), mNext(nullptr), mPrev(nullptr), mDynRec(nullptr),
      mSubs(nullptr), mCachedVals(nullptr), mCached(0) {}

CRecEntry::~CRecEntry() {
    delete mDynRec;
    if (mSubs) {
        // The subscription objects are let go one by one through the hook before the list that
        // points to them is freed.
        if (gSubsRelease)
            for (LONG i = 0; i < mSubs->GetCount(); ++i)
                if (CyaObj* s = mSubs->GetAt(i)) gSubsRelease(s);
        delete mSubs;
    }
    ClearCache();
    delete mCachedVals;
}

void CRecEntry::SetSubsRelease(void (*release)(CyaObj*)) { gSubsRelease = release; }

CDynRec* CRecEntry::GetDynRec(bool create) {
    if (!mDynRec && create) mDynRec = new (std::nothrow) CDynRec;
    return mDynRec;
}

void CRecEntry::ReplaceDynRec(CDynRec* dyn) {
    // Handing back the object already held must not delete it.
    if (dyn == mDynRec) return;
    delete mDynRec;
    mDynRec = dyn;
}

CyaList* CRecEntry::GetSubs(bool create) {
    if (!mSubs && create) mSubs = new (std::nothrow) CyaList;
    return mSubs;
}

CyaList* CRecEntry::GetCachedVals(bool create) {
    if (!mCachedVals && create) mCachedVals = new (std::nothrow) CyaList;
    return mCachedVals;
}

void CRecEntry::ClearCache() {
    if (mCachedVals) mCachedVals->DeleteAll();
    mCached = 0;
}

CRecIndex::CRecIndex(LONG maxRec)
    : mFirst(nullptr), mLast(nullptr), mCount(0), mNextId(1), mLowId(0), mHighId(0), mMaxRec(maxRec) {}

CRecIndex::~CRecIndex() { Clear(); }

DWORD CRecIndex::NextId() {
    // The counter has 64 bits, so after 0xFFFFFFFF it stays one beyond and does not wrap round to
    // ids in use.
    if (mNextId > UINT32_MAX) return 0;
    return static_cast<DWORD>(mNextId++);
}

CRecEntry* CRecIndex::Find(DWORD id) {
    // the common cases of a scan and of adding: beyond the ends
    if (mCount == 0 || id < mLowId) return nullptr;
    if (id >= mHighId) return mLast;
    // upper_bound gives the first entry beyond id, so the one before it has that id or the next
    // lower: with 10, 20 and 30, id 15 gives 10.
    auto it = mById.upper_bound(id);
    if (it == mById.begin()) return nullptr;
    return (--it)->second;
}

void CRecIndex::Insert(CRecEntry* entry, CRecEntry* after) {
    entry->mPrev = after;
    entry->mNext = after ? after->mNext : mFirst;
    if (entry->mNext) entry->mNext->mPrev = entry;
    else mLast = entry;
    if (after) after->mNext = entry;
    else mFirst = entry;
    DWORD id = entry->mRecId;
    if (mCount == 0 || id > mHighId) mById.emplace_hint(mById.end(), id, entry);
    else mById[id] = entry;
    // An id taken from outside pushes the counter past itself; a lower one leaves it alone.
    if (mNextId < static_cast<uint64_t>(id) + 1) mNextId = static_cast<uint64_t>(id) + 1;
    if (mCount == 0) {
        mLowId = mHighId = id;
    } else {
        if (id < mLowId) mLowId = id;
        if (id > mHighId) mHighId = id;
    }
    ++mCount;
}

void CRecIndex::Remove(CRecEntry* entry) {
    if (!entry) return;
    auto it = mById.find(entry->mRecId);
    // Another entry with the same id does not count: nothing is unlinked unless it is this very
    // object.
    if (it == mById.end() || it->second != entry) return;
    mById.erase(it);
    if (entry->mPrev) entry->mPrev->mNext = entry->mNext;
    else mFirst = entry->mNext;
    if (entry->mNext) entry->mNext->mPrev = entry->mPrev;
    else mLast = entry->mPrev;
    entry->mNext = entry->mPrev = nullptr;
    --mCount;
    if (mCount == 0) {
        mNextId = 1;
        mLowId = mHighId = 0;
    } else {
        mLowId = mFirst->mRecId;
        mHighId = mLast->mRecId;
    }
}

CRecEntry* CRecIndex::Next(CRecEntry* entry) { return entry ? entry->mNext : mFirst; }

void CRecIndex::Clear() {
    CRecEntry* e = mFirst;
    while (e) {
        CRecEntry* n = e->mNext;
        delete e;
        e = n;
    }
    mById.clear();
    mFirst = mLast = nullptr;
    mCount = 0;
    mNextId = 1;
    mLowId = mHighId = 0;
}
