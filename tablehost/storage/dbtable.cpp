/*
 * Keeps one table's columns, record file and subscription lists together, and turns the values of
 * an INSERT into a stored record. AddDBRecord fills the full column list from the given values,
 * then from column defaults, and hands it to the record file, so SetFile must have been called
 * before. The table owns its file and columns and frees them in its destructor.
 */
#include "storage/dbtable.h"

#include <cstring>
#include <new>

#include "server/debugout.h"
#include "server/strutil.h"
#include "storage/colval.h"
#include "storage/pfile.h"

CDBTable::CDBTable(const char* name)
    : mName(nullptr), mFile(nullptr), mLog(0), mFillPercent(0), mFillNotice(0), mFillSubs(nullptr) {
    // A null name counts as empty; longer names are cut to 31 characters.
    size_t n = strnlen(name ? name : "", 31);
    mName = new (std::nothrow) char[n + 1];
    if (mName) {
        memcpy(mName, name ? name : "", n);
        mName[n] = 0;
    }
}

CDBTable::~CDBTable() {
    delete mFile;
    mCols.DeleteAll();
    mSubs.DeleteAll();
    if (mFillSubs) {
        mFillSubs->DeleteAll();
        delete mFillSubs;
    }
    delete[] mName;
}

CColDef* CDBTable::GetCol(LONG index) { return static_cast<CColDef*>(mCols.GetAt(index)); }

CColDef* CDBTable::FindCol(const char* name) {
    for (LONG i = 0; i < mCols.GetCount(); ++i) {
        CColDef* c = GetCol(i);
        if (c && StrEqualNoCase(c->GetName(), name)) return c;
    }
    return nullptr;
}

CyaList* CDBTable::GetFillSubs(bool create) {
    if (!mFillSubs && create) mFillSubs = new (std::nothrow) CyaList;
    return mFillSubs;
}

void CDBTable::SetLog(WORD percent) {
    mLog = 1;
    mFillPercent = percent;
}

// Takes ownership and frees the previous file, so the current file must not be passed in again.
void CDBTable::SetFile(CPFile* file) {
    delete mFile;
    mFile = file;
}

bool CDBTable::AddDBRecord(CyaList* given, CyaList* all, CRecEntry** added) {
    if (added) *added = nullptr;
    if (!given || !all || !mFile) return false;
    print(DBG_STATEMENT, "+CDBTable::AddDBRecord");
    for (LONG i = 0; i < all->GetCount(); ++i) {
        CColVal* v = static_cast<CColVal*>(all->GetAt(i));
        if (!v) continue;
        CColDef* c = v->GetColDef();
        CColVal* g = nullptr;
        for (LONG k = 0; k < given->GetCount() && !g; ++k) {
            CColVal* x = static_cast<CColVal*>(given->GetAt(k));
            // Matched by definition pointer, not by name; the first match wins.
            if (x && x->GetColDef() == c) g = x;
        }
        if (g) {
            v->CopyVal(g);
        } else if (c && c->HasDefault()) {
            // Both the flag and the text are needed: a plain default of DT without the flag is
            // parsed as ordinary text.
            if (c->IsAutoNow() && StrEqual(c->GetDefault(), "DT")) {
                char now[kDateTextSize];
                FormatLocalNow(now, sizeof now);
                if (!v->SetVal(now)) v->SetVal(nullptr);
            } else {
                v->SetVal(c->GetDefault());
            }
        } else {
            // Also wipes whatever the caller's value held before.
            v->SetVal(nullptr);
        }
    }
    CRecEntry* e = mFile->AddData(all);
    if (!e) return printError("AddDBRecord failed");
    if (added) *added = e;
    return true;
}
