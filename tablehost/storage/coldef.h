// CColDef: one column of a table as the schema declares it: name, type and record length, float
// precision, position in the table, default text and the persist/index/now flags.
#pragma once

#include "cyalist.h"
#include "plat/types.h"
#include "storage/coltypes.h"

class CDBTable;

constexpr BYTE COL_PERSIST = 1;  // stored in the record file
constexpr BYTE COL_INDEXED = 2;  // values cached in memory for every record
constexpr BYTE COL_AUTONOW = 4;  // set to the current time when a record is added

class CColDef : public CyaObj {
public:
    CColDef(CDBTable* table, LONG index);
    ~CColDef() override;
    CColDef(const CColDef&) = delete;
    CColDef& operator=(const CColDef&) = delete;

    const char* GetName() const { return mName ? mName : ""; }
    WORD GetLength() const { return mLength; }
    SHORT GetType() const { return mType; }
    LONG GetPrecision() const { return mPrecision; }
    CDBTable* GetTable() const { return mTable; }
    LONG GetIndex() const { return mIndex; }
    bool IsPersist() const { return mFlags & COL_PERSIST; }
    bool IsIndexed() const { return mFlags & COL_INDEXED; }
    bool IsAutoNow() const { return mFlags & COL_AUTONOW; }
    bool HasDefault() const { return mDefault != nullptr; }
    const char* GetDefault() const { return mDefault ? mDefault : ""; }
    BYTE GetFlags() const { return mFlags; }

    // Set up by the schema reader.
    bool SetName(const char* name);
    // Type code with its record length; precision matters for BT_FLOAT only.
    void SetType(SHORT type, LONG precision = -1);
    bool SetDefault(const char* text);
    void SetFlag(BYTE flag) { mFlags |= flag; }

private:
    char* mName;
    WORD mLength;
    SHORT mType;
    LONG mPrecision;
    CDBTable* mTable;
    LONG mIndex;
    char* mDefault;
    BYTE mFlags;
};
