/*
 * Keeps a copy of the request header and a list of borrowed columns for one subscription, and
 * deletes it once the last list holding it lets go.
 */
#include "subs/subsinfo.h"

#include <cstring>

#include "server/debugout.h"
#include "storage/coldef.h"

CSubsInfo::CSubsInfo(const BYTE* header) : mRefCount(0), mMark(0) {
    if (header) memcpy(mHeader, header, sizeof mHeader);
    else memset(mHeader, 0, sizeof mHeader);
}

CSubsInfo::~CSubsInfo() {
    if (mRefCount != 0) printError("CSubsInfo mRefCount != 0");
    mColumns.RemoveAll();
}

DWORD CSubsInfo::ClientId() const {
    DWORD id;
    memcpy(&id, mHeader, sizeof id);
    return id;
}

bool CSubsInfo::AddColumn(CColDef* col) {
    LONG before = mColumns.GetCount();
    mColumns.AddTail(col);
    return mColumns.GetCount() > before;
}

bool CSubsInfo::Watches(CColDef* col) {
    return col && mColumns.Find(col) >= 0;
}

void releaseSubscription(CSubsInfo* s) {
    if (!s) return;
    // A fill-level subscription is at 0 already; lowering it to -1 would miss the test below and
    // never delete it.
    if (s->mRefCount > 0) --s->mRefCount;
    if (s->mRefCount == 0) delete s;
}
