// CPFile: the record file of one table and its in-memory index. The file is a short header with one
// field definition per column, then fixed-size blocks; a record takes one or more consecutive blocks.
// Records are never rewritten in place: a changed record is written as a new copy with a higher
// update count, and only then is the old copy freed, so that after a power loss the newest complete
// copy wins when the file is scanned at the next start.
//
// Called at start-up or under the server's database lock only; no lock of its own.
#pragma once

#include "cyalist.h"
#include "plat/types.h"
#include "storage/blockmap.h"

class CDBTable;
class CRawRec;
class CRecEntry;
class CRecIndex;

class CPFile : public CyaObj {
public:
    CPFile(CDBTable* table, LONG maxRec);
    ~CPFile() override;
    CPFile(const CPFile&) = delete;
    CPFile& operator=(const CPFile&) = delete;

    // Opens the existing file, checks its header against the table's columns and rebuilds index and
    // block map; with force the same as MakeFile.
    bool InitFile(bool force);
    // Writes the file anew with its header and no records.
    bool MakeFile();
    // After a failed InitFile: true when the file could not be read (or memory ran out), as opposed
    // to a file that is empty or does not fit the schema. Making such a file anew would lose records.
    bool InitFailedHard() const { return mHardFailure; }

    // Fills the values of the list (CColVal; only the columns present) from the entry's record.
    bool ReadData(CRecEntry* entry, CyaList* values);
    // One value per column in column order; assigns the id, stores the record, and writes the id as
    // text into value 0.
    CRecEntry* AddData(CyaList* values);
    // Stores a changed record; with write false only the in-memory parts are built.
    bool WriteValues(CRecEntry* entry, CyaList* values, bool write);
    bool DeleteRecord(CRecEntry* entry);
    bool DelDataAll();

    CRecIndex* GetIndex() { return mIndex; }
    LONG GetRecCount();
    LONG GetMaxRec();
    void ShowFile();

    const char* GetPath() const { return mPath ? mPath : ""; }
    WORD GetBlkLen() const { return mBlkLen; }
    WORD GetFldsLen() const { return mFldsLen; }
    WORD GetDataStart() const { return mDataStart; }
    CBlockMap& GetBlockMap() { return mBlockMap; }

    // The data folder of all record files (setting DIR_DATA; empty by default).
    static void SetDataDir(const char* dir);
    static const char* GetDataDir();
    // Opens record files with write-through from now on (for crash tests of that mode).
    static void SetWriteThrough(bool on);

    static constexpr WORD kTextMax = 300;  // a stored text with its terminator

private:
    enum class BlockRead { Failed, End, Done, Short };

    bool layout();
    bool open();
    void close();
    bool ScanFile();
    BlockRead ReadBlock(LONG b, bool whole);
    bool ReadRecord(CRawRec& rec, LONG b);
    bool WriteRecord(CRecEntry* entry, CRawRec& rec);
    bool DelRecord(LONG b, WORD datalen, DWORD recid);
    bool Move2Block(LONG b, DWORD offset);
    bool Move2Pos(uint64_t pos);
    bool writeAt(LONG b, DWORD offset, const void* data, DWORD len);
    bool flush();
    LONG blocksOf(WORD datalen) const { return (datalen + mBlkLen - 1) / mBlkLen; }

    bool fail(const char* text);
    bool fail(const char* text, const char* part, long number);
    bool failNum(const char* text, long number);
    void note(WORD level, const char* fmt, ...);

    CRecIndex* mIndex;
    CDBTable* mTable;
    char* mPath;
    BYTE* mBlkBuf;
    HANDLE mFile;
    WORD mDataStart;
    WORD mBlkLen;
    WORD mFldsLen;
    CBlockMap mBlockMap;
    bool mHardFailure;
    // Highest update count and record id in any block header of the file (left-overs included): a
    // record whose id was used before starts above every update count on file, so that no old block
    // can ever pass for a part of its copies.
    DWORD mMaxUpd;
    DWORD mMaxId;
};
