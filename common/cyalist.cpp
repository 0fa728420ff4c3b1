/*
 * Keeps object pointers in one array that grows by a fixed step and is not shrunk. Adding and
 * inserting go through the growth routine when the array is full and drop the new element if that
 * fails. Sorting is a merge sort that uses the slots above the elements as scratch space, so it
 * first makes sure the capacity is twice the count.
 */
#include "cyalist.h"

#include <cstring>
#include <new>

#include "plat/debug.h"

CyaList::CyaList() : mData(new (std::nothrow) CyaObj*[1]), mCapacity(1), mCount(0), mGrowBy(64) {
    // With capacity 0 the next insertion tries to allocate again instead of writing through null.
    if (!mData) mCapacity = 0;
}

CyaList::CyaList(LONG n) : mData(nullptr), mCapacity(n < 1 ? 1 : n), mCount(0), mGrowBy(n < 1 ? 1 : n) {
    mData = new (std::nothrow) CyaObj*[mCapacity];
    if (!mData) mCapacity = 0;
}

CyaList::~CyaList() { delete[] mData; }

bool CyaList::increase(LONG by) { return grow(by, u"CyaList::increase: no memory !\r\n"); }

bool CyaList::grow(LONG by, LPCWSTR noMemory) {
    // a capacity beyond 32 bits cannot be had either
    CyaObj** d = by > 0 && mCapacity <= INT32_MAX - by ? new (std::nothrow) CyaObj*[mCapacity + by] : nullptr;
    // The old array is untouched at this point, so a failed growth loses nothing.
    if (!d) {
        NKDbgPrintfW(noMemory);
        return false;
    }
    LONG cap = mCapacity + by;
    if (mCount) memcpy(d, mData, sizeof(CyaObj*) * mCount);
    delete[] mData;
    mData = d;
    mCapacity = cap;
    return true;
}

void CyaList::AddTail(CyaObj* o) {
    if (mCount >= mCapacity && !increase(mGrowBy)) return;
    mData[mCount++] = o;
}

void CyaList::InsertAt(LONG i, CyaObj* o) {
    if (i < 0) return;
    if (i >= mCount || mCount == 0) {
        AddTail(o);
        return;
    }
    if (mCount >= mCapacity && !increase(mGrowBy)) return;
    memmove(mData + i + 1, mData + i, sizeof(CyaObj*) * (mCount - i));
    mData[i] = o;
    mCount++;
}

void CyaList::SetAt(LONG i, CyaObj* o) {
    if (i >= 0 && i < mCount) mData[i] = o;
}

CyaObj* CyaList::GetAt(LONG i) { return i >= 0 && i < mCount ? mData[i] : nullptr; }

LONG CyaList::GetCount() { return mCount; }

LONG CyaList::Find(CyaObj* o) {
    for (LONG i = 0; i < mCount; i++)
        if (mData[i] == o) return i;
    return -1;
}

bool CyaList::Remove(CyaObj* o) {
    LONG i = Find(o);
    if (i < 0) return false;
    RemoveAt(i);
    return true;
}

void CyaList::RemoveAt(LONG i) {
    if (i < 0 || i >= mCount) return;
    mCount--;
    memmove(mData + i, mData + i + 1, sizeof(CyaObj*) * (mCount - i));
}

// Keeps the capacity and does not destroy the objects.
void CyaList::RemoveAll() { mCount = 0; }

void CyaList::DeleteAll() {
    for (LONG i = 0; i < GetCount(); i++) {
        CyaObj* o = GetAt(i);
        if (o) delete o;
    }
    RemoveAll();
}

CyaList* CyaList::Clone(bool forSort) {
    LONG n = forSort ? mCount * 2 : mCount;
    if (n < 1) n = 1;
    CyaList* c = new (std::nothrow) CyaList(n);
    if (!c) return nullptr;
    if (!c->mData) {
        delete c;
        return nullptr;
    }
    fillClone(c);
    return c;
}

void CyaList::fillClone(CyaList* c) {
    if (mCount) memcpy(c->mData, mData, sizeof(CyaObj*) * mCount);
    c->mCount = mCount;
}

void CyaList::Sort(CyaCompare cmp) {
    if (mCount <= 1) return;
    // Adds just what is missing: 40 elements in 65 slots grow by 15 to 80.
    if (mCapacity < 2 * mCount && !increase(2 * mCount - mCapacity)) return;  // list left as it was
    sortInPlace(cmp);
}

void CyaList::sortInPlace(CyaCompare cmp) {
    LONG n = mCount;
    srt(0, n, cmp, n);
    mCount = n;
}

// Leaves the sorted run in both places. The halves are sorted into the scratch area at to, merged
// from there back to from, and copied to to again for the caller's own merge.
void CyaList::srt(LONG from, LONG n, CyaCompare cmp, LONG to) {
    if (n <= 1) {
        mData[to] = mData[from];
        return;
    }
    LONG a = n / 2, b = (n + 1) / 2;
    srt(from, a, cmp, to);
    srt(from + a, b, cmp, to + a);
    mrg(cmp, to, a, to + a, b, from);
    memcpy(mData + to, mData + from, sizeof(CyaObj*) * n);
}

void CyaList::mrg(CyaCompare cmp, LONG i, LONG nl, LONG j, LONG nr, LONG k) {
    while (nl > 0 && nr > 0) {
        // The left element wins when cmp answers true, so a comparison that is true for equals
        // keeps their order.
        if (cmp(mData[i], mData[j])) {
            mData[k++] = mData[i++];
            nl--;
        } else {
            mData[k++] = mData[j++];
            nr--;
        }
    }
    while (nl-- > 0) mData[k++] = mData[i++];
    while (nr-- > 0) mData[k++] = mData[j++];
}
