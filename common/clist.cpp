/*
 * Puts a lock around the pointer array inherited from CyaList. Each operation enters the list's
 * critical section through a scope object and leaves it on return, then works directly on the base
 * class's storage. Operations call one another while holding the lock, which works because a
 * thread may enter a critical section it already owns. Growing, filling a clone and the sort
 * itself are left to the base class.
 */
#include "clist.h"

#include <cstring>
#include <new>

#include "plat/debug.h"

namespace {
// Leaves the section on every way out of a method, early returns included. A copy would leave it
// twice, so copying is disabled.
class Guard {
public:
    explicit Guard(CRITICAL_SECTION* cs) : cs_(cs) { EnterCriticalSection(cs_); }
    ~Guard() { LeaveCriticalSection(cs_); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    CRITICAL_SECTION* cs_;
};
}  // namespace

CList::CList() { InitializeCriticalSection(&mLock); }
CList::CList(LONG n) : CyaList(n) { InitializeCriticalSection(&mLock); }
CList::~CList() { DeleteCriticalSection(&mLock); }

bool CList::increase(LONG by) {
    Guard g(&mLock);
    return grow(by, u"CList::increase: no memory !\r\n");
}

void CList::AddTail(CyaObj* o) {
    Guard g(&mLock);
    if (mCount >= mCapacity && !increase(mGrowBy)) return;
    mData[mCount++] = o;
}

void CList::InsertAt(LONG i, CyaObj* o) {
    Guard g(&mLock);
    // unsigned test: a negative index is a very large one and appends
    if (static_cast<ULONG>(i) >= static_cast<ULONG>(mCount) || mCount == 0) {
        AddTail(o);
        return;
    }
    if (mCount >= mCapacity && !increase(mGrowBy)) return;
    memmove(mData + i + 1, mData + i, sizeof(CyaObj*) * (mCount - i));
    mData[i] = o;
    mCount++;
}

void CList::SetAt(LONG i, CyaObj* o) {
    Guard g(&mLock);
    if (static_cast<ULONG>(i) < static_cast<ULONG>(mCount)) mData[i] = o;
}

CyaObj* CList::GetAt(LONG i) {
    Guard g(&mLock);
    return static_cast<ULONG>(i) < static_cast<ULONG>(mCount) ? mData[i] : nullptr;
}

LONG CList::GetCount() {
    Guard g(&mLock);
    return mCount;
}

LONG CList::Find(CyaObj* o) {
    Guard g(&mLock);
    return CyaList::Find(o);
}

bool CList::Remove(CyaObj* o) {
    Guard g(&mLock);
    LONG i = CyaList::Find(o);
    if (i >= 0) RemoveAt(i);
    return true;
}

void CList::RemoveAt(LONG i) {
    Guard g(&mLock);
    if (static_cast<ULONG>(i) >= static_cast<ULONG>(mCount)) return;
    // Lowered first, so mCount - i is the number of pointers behind the gap: with 4 entries and i
    // = 1, two move down.
    mCount--;
    memmove(mData + i, mData + i + 1, sizeof(CyaObj*) * (mCount - i));
}

void CList::RemoveAll() {
    Guard g(&mLock);
    mCount = 0;
}

// An object may be in the list only once here, or it would be deleted twice.
void CList::DeleteAll() {
    Guard g(&mLock);
    for (LONG i = 0; i < GetCount(); i++) {
        CyaObj* o = GetAt(i);
        if (o) delete o;
    }
    RemoveAll();
}

CList* CList::Clone(bool forSort) {
    Guard g(&mLock);
    // Room for twice the elements lets the clone be sorted without growing.
    LONG n = forSort ? mCount * 2 : mCount;
    if (n < 1) n = 1;
    CList* c = new (std::nothrow) CList(n);
    if (!c) return nullptr;
    if (!c->mData) {
        delete c;
        return nullptr;
    }
    fillClone(c);
    return c;
}

// cmp runs with the lock held, so other users of the list wait until the sort ends.
void CList::Sort(CyaCompare cmp) {
    Guard g(&mLock);
    if (mCount <= 1) return;
    if (mCapacity < 2 * mCount && !increase(2 * mCount - mCapacity)) return;
    sortInPlace(cmp);
}

LONG CList::Capacity() {
    Guard g(&mLock);
    return mCapacity;
}

LONG CList::GrowBy() {
    Guard g(&mLock);
    return mGrowBy;
}
