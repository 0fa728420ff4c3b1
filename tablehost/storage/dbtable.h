// CDBTable: one table of the catalogue: its name, columns, record file, and the subscription lists
// and fill-level state that change events use.
#pragma once

#include "cyalist.h"
#include "plat/types.h"
#include "storage/coldef.h"

class CColVal;
class CPFile;
class CRecEntry;

class CDBTable : public CyaObj {
public:
    explicit CDBTable(const char* name);
    ~CDBTable() override;
    CDBTable(const CDBTable&) = delete;
    CDBTable& operator=(const CDBTable&) = delete;

    const char* GetName() const { return mName ? mName : ""; }
    CPFile* GetFile() const { return mFile; }
    LONG GetColCount() { return mCols.GetCount(); }
    CColDef* GetCol(LONG index);
    // First column of that name, letter case ignored.
    CColDef* FindCol(const char* name);
    CyaList* GetCols() { return &mCols; }

    // Appends one record: `given` holds the values an INSERT named, `all` one value per column in
    // column order, which receives the stored record (its id included). The new entry goes to
    // *added when asked for.
    bool AddDBRecord(CyaList* given, CyaList* all, CRecEntry** added = nullptr);

    // Table-wide subscriptions (kept by the subscription module).
    CyaList* GetSubs() { return &mSubs; }
    // SELPROZ subscriptions, made on first use.
    CyaList* GetFillSubs(bool create);
    bool IsLog() const { return mLog != 0; }
    WORD GetFillPercent() const { return mFillPercent; }
    bool GetFillNotice() const { return mFillNotice != 0; }
    void SetFillNotice(bool on) { mFillNotice = on ? 1 : 0; }

    // Set up by the schema reader.
    void SetLog(WORD percent);
    void AddCol(CColDef* col) { mCols.AddTail(col); }
    void SetFile(CPFile* file);

private:
    char* mName;
    CPFile* mFile;
    CyaList mCols;
    CyaList mSubs;
    WORD mLog;
    WORD mFillPercent;
    BYTE mFillNotice;
    CyaList* mFillSubs;
};
