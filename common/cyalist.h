// CyaObj and CyaList: the one container of the system, a growable array of pointers to objects
// derived from CyaObj. The list holds pointers only; apart from DeleteAll it never destroys its
// elements. Not locked: each list is used by one thread at a time or under its owner's lock (the
// shell's locked variant is CList, clist.h).
#pragma once

#include "plat/types.h"

class CyaObj {
public:
    CyaObj() = default;
    CyaObj(const CyaObj&) {}
    CyaObj& operator=(const CyaObj&) { return *this; }
    virtual ~CyaObj() = default;
};

// Comparison of Sort: true when the first element may stand before the second.
using CyaCompare = bool (*)(void*, void*);

class CyaList : public CyaObj {
public:
    CyaList();
    explicit CyaList(LONG n);
    // Copying would share one storage between two lists and free it twice: not allowed.
    CyaList(const CyaList&) = delete;
    CyaList& operator=(const CyaList&) = delete;
    ~CyaList() override;

    void AddTail(CyaObj* o);
    void InsertAt(LONG i, CyaObj* o);
    void SetAt(LONG i, CyaObj* o);
    CyaObj* GetAt(LONG i);
    LONG GetCount();
    LONG Find(CyaObj* o);
    bool Remove(CyaObj* o);
    void RemoveAt(LONG i);
    void RemoveAll();
    void DeleteAll();
    CyaList* Clone(bool forSort);
    void Sort(CyaCompare cmp);

    // For tests and diagnostics.
    LONG Capacity() const { return mCapacity; }
    LONG GrowBy() const { return mGrowBy; }

protected:
    bool increase(LONG by);
    // The growth of increase, with the out-of-memory message of the list kind.
    bool grow(LONG by, LPCWSTR noMemory);
    // Copies count and slots into a fresh clone.
    void fillClone(CyaList* c);
    // Sort's body once the scratch half exists.
    void sortInPlace(CyaCompare cmp);
    void srt(LONG from, LONG n, CyaCompare cmp, LONG to);
    void mrg(CyaCompare cmp, LONG i, LONG nl, LONG j, LONG nr, LONG k);

    CyaObj** mData;
    LONG mCapacity;
    LONG mCount;
    LONG mGrowBy;
};
