// CRecIndex and CRecEntry: the in-memory index of a table's records, ordered by record id. Each entry
// knows where the current copy of its record lies in the record file, and carries what lives only in
// memory: the non-persistent values, the record's subscriptions and the cached values of its indexed
// columns.
#pragma once

#include <map>

#include "cyalist.h"
#include "plat/types.h"

class CDynRec;

class CRecEntry : public CyaObj {
public:
    explicit CRecEntry(DWORD id);
    ~CRecEntry() override;
    CRecEntry(const CRecEntry&) = delete;
    CRecEntry& operator=(const CRecEntry&) = delete;

    DWORD GetId() const { return mRecId; }
    // The parts below are made on first use when create is true, else may be null.
    CDynRec* GetDynRec(bool create);
    // Takes the new non-persistent values (owned from now on).
    void ReplaceDynRec(CDynRec* dyn);
    CyaList* GetSubs(bool create);
    CyaList* GetCachedVals(bool create);
    bool IsCached() const { return mCached != 0; }
    void SetCached(bool on) { mCached = on ? 1 : 0; }
    // Drops the cached values (they are taken again at the next full read).
    void ClearCache();

    // How a record's subscriptions are let go when the record goes: the subscription module sets it
    // (its objects are shared between records and counted). Without it the list is only freed.
    static void SetSubsRelease(void (*release)(CyaObj* subscription));

    // Where the current copy lies in the record file; kept by CPFile.
    LONG mBlkIndex;  // first block, -1 while the record has no copy on file
    DWORD mUpdCnt;
    WORD mDataLen;

private:
    friend class CRecIndex;
    DWORD mRecId;
    CRecEntry* mNext;
    CRecEntry* mPrev;
    CDynRec* mDynRec;
    CyaList* mSubs;
    CyaList* mCachedVals;
    BYTE mCached;
};

class CRecIndex : public CyaObj {
public:
    explicit CRecIndex(LONG maxRec);
    ~CRecIndex() override;
    CRecIndex(const CRecIndex&) = delete;
    CRecIndex& operator=(const CRecIndex&) = delete;

    // The next free id, which then advances; 0 when the ids are used up.
    DWORD NextId();
    // The entry with that id, else the one after which it belongs, or null when it belongs first.
    CRecEntry* Find(DWORD id);
    // Links the entry behind `after` (first when null); `after` must be what Find gives for its id.
    void Insert(CRecEntry* entry, CRecEntry* after);
    // Unlinks (does not destroy).
    void Remove(CRecEntry* entry);
    // The entry behind `entry`; with null the first one. Ascending id order.
    CRecEntry* Next(CRecEntry* entry);
    // Destroys all entries and starts again with id 1.
    void Clear();

    LONG GetMaxRec() const { return mMaxRec; }
    LONG GetCount() const { return mCount; }
    CRecEntry* First() const { return mFirst; }
    CRecEntry* Last() const { return mLast; }
    DWORD GetLowId() const { return mLowId; }
    DWORD GetHighId() const { return mHighId; }

private:
    CRecEntry* mFirst;
    CRecEntry* mLast;
    LONG mCount;
    uint64_t mNextId;  // one beyond 32 bits when the ids are used up
    DWORD mLowId;
    DWORD mHighId;
    LONG mMaxRec;
    // Beside the list, so that finding an id does not walk it.
    std::map<DWORD, CRecEntry*> mById;
};
