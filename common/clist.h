// CList: the maintenance shell's locked variant of CyaList. Same members in the same order, then a
// recursive lock of its own; every operation holds the lock from start to end. Differences from
// CyaList: indices are tested as unsigned (a negative index is out of range), InsertAt with a
// negative index appends, Remove of an absent object reports true, Clone makes a CList.
#pragma once

#include "cyalist.h"
#include "plat/sync.h"

class CList : protected CyaList {
public:
    CList();
    explicit CList(LONG n);
    CList(const CList&) = delete;
    CList& operator=(const CList&) = delete;
    ~CList() override;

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
    CList* Clone(bool forSort);
    void Sort(CyaCompare cmp);

    LONG Capacity();
    LONG GrowBy();
    // Holds the list's lock across several operations (the lock is recursive).
    void Lock() { EnterCriticalSection(&mLock); }
    void Unlock() { LeaveCriticalSection(&mLock); }

protected:
    bool increase(LONG by);

private:
    CRITICAL_SECTION mLock;
};
