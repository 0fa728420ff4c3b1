#include "storage/pfile.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "plat/files.h"
#include "plat/text.h"
#include "server/debugout.h"
#include "storage/coldef.h"
#include "storage/colval.h"
#include "storage/dbtable.h"
#include "storage/dynrec.h"
#include "storage/rawrec.h"
#include "storage/recindex.h"

// Durability. The file is opened without write-through; instead it is flushed at the points where the
// format needs an order on the medium, and a call that stores or deletes a record returns only when
// that record is on the medium:
//  - A new copy is first written "disarmed", so that a scan would take it for free space: a one-block
//    copy with datalen 0, a longer one with the last block's record id changed in its low byte. After
//    a flush one small write arms it (the datalen, or that single byte), and a second flush makes it
//    durable. A copy torn anywhere by a power loss is thus never taken for a record.
//  - The old copy's header is cleared only after that, and without a flush of its own: until the next
//    flush a scan sees both copies and keeps the newer, and it clears the loser itself.
//  - A delete breaks a longer record in its last block first (again one byte), then clears the first
//    header, then flushes.
// Left-over blocks of earlier copies keep their headers. A copy therefore never takes an update count
// that such a block of the same record may carry: the scan lifts each record's count above its
// left-overs, and a record whose id was used before starts above the highest count on file.
// A scan also takes a datalen shorter than the fixed area for free space: no copy is ever written so,
// and a two-byte arming write torn after its low byte then leaves the copy unarmed (only one-block
// copies of tables without texts have a datalen above 255).

namespace {

constexpr WORD kVersion = 1;
constexpr DWORD kFileHdrLen = 8;
constexpr DWORD kFieldLen = 4;
constexpr size_t kMaxWidePath = 520;
constexpr size_t kScanChunk = 1 << 20;  // bytes read at once by the start-up scan
constexpr DWORD kRecIdByte = 8;         // offset of the record id's low byte in a block header

std::string gDataDir;
bool gWriteThrough = false;

CColVal* valueFor(CyaList* values, CColDef* col, LONG i) {
    CColVal* v = static_cast<CColVal*>(values->GetAt(i));
    if (v && v->GetColDef() == col) return v;
    for (LONG k = 0; k < values->GetCount(); ++k) {
        v = static_cast<CColVal*>(values->GetAt(k));
        if (v && v->GetColDef() == col) return v;
    }
    return nullptr;
}

// The block headers of the file, read in large chunks. A block counts only when it lies wholly in
// the file: a block cut by the end of the file is "short".
class HeaderScan {
public:
    enum Result { Failed, End, Short, Done };

    HeaderScan(HANDLE h, uint64_t fileSize, DWORD dataStart, WORD blkLen)
        : mFile(h), mSize(fileSize), mStart(dataStart), mBlkLen(blkLen), mBuf(nullptr), mCap(0), mFirst(0),
          mCount(0) {
        size_t blocks = kScanChunk / blkLen;
        mCap = blocks * blkLen;
        mBuf = new (std::nothrow) BYTE[mCap];
    }
    ~HeaderScan() { delete[] mBuf; }
    HeaderScan(const HeaderScan&) = delete;
    HeaderScan& operator=(const HeaderScan&) = delete;

    bool Ok() const { return mBuf != nullptr; }

    Result Get(LONG b, const BYTE** hdr) {
        uint64_t pos = mStart + static_cast<uint64_t>(b) * mBlkLen;
        if (pos >= mSize) return End;
        if (pos + mBlkLen > mSize) return Short;
        if (b < mFirst || b >= mFirst + mCount) {
            if (!load(b, pos)) return Failed;
        }
        *hdr = mBuf + static_cast<size_t>(b - mFirst) * mBlkLen;
        return Done;
    }

private:
    bool load(LONG b, uint64_t pos) {
        uint64_t whole = (mSize - pos) / mBlkLen * mBlkLen;
        DWORD len = static_cast<DWORD>(whole < mCap ? whole : mCap);
        LONG high = static_cast<LONG>(pos >> 32);
        mCount = 0;
        if (SetFilePointer(mFile, static_cast<LONG>(pos), &high, FILE_BEGIN) == INVALID_SET_FILE_POINTER &&
            GetLastError() != ERROR_SUCCESS)
            return false;
        DWORD got = 0;
        if (!ReadFile(mFile, mBuf, len, &got, nullptr) || got != len) return false;
        mFirst = b;
        mCount = static_cast<LONG>(len / mBlkLen);
        return true;
    }

    HANDLE mFile;
    uint64_t mSize;
    DWORD mStart;
    WORD mBlkLen;
    BYTE* mBuf;
    size_t mCap;
    LONG mFirst;
    LONG mCount;
};

// Record id -> number, open addressing: the start-up scan looks up every copy it finds, and a node per
// id would cost more than the scan itself.
class IdTable {
public:
    ~IdTable() { delete[] mSlots; }
    IdTable() = default;
    IdTable(const IdTable&) = delete;
    IdTable& operator=(const IdTable&) = delete;

    // The value of id, made 0 when new; null when memory ran out.
    uint64_t* At(DWORD id) {
        if ((mCount + 1) * 2 > mCap && !grow()) return nullptr;
        Slot* s = find(id);
        if (!s->used) {
            s->used = true;
            s->id = id;
            s->value = 0;
            ++mCount;
        }
        return &s->value;
    }
    const uint64_t* Get(DWORD id) const {
        if (!mCap) return nullptr;
        const Slot* s = const_cast<IdTable*>(this)->find(id);
        return s->used ? &s->value : nullptr;
    }

private:
    struct Slot {
        DWORD id;
        bool used;
        uint64_t value;
    };
    Slot* find(DWORD id) {
        size_t i = (id * 2654435761u) & (mCap - 1);
        while (mSlots[i].used && mSlots[i].id != id) i = (i + 1) & (mCap - 1);
        return &mSlots[i];
    }
    bool grow() {
        size_t cap = mCap ? mCap * 2 : 1024;
        Slot* n = new (std::nothrow) Slot[cap]();
        if (!n) return false;
        Slot* old = mSlots;
        size_t oldCap = mCap;
        mSlots = n;
        mCap = cap;
        for (size_t i = 0; i < oldCap; ++i)
            if (old[i].used) *find(old[i].id) = old[i];
        delete[] old;
        return true;
    }
    Slot* mSlots = nullptr;
    size_t mCap = 0;
    size_t mCount = 0;
};

}  // namespace

void CPFile::SetDataDir(const char* dir) { gDataDir = dir ? dir : ""; }
const char* CPFile::GetDataDir() { return gDataDir.c_str(); }
void CPFile::SetWriteThrough(bool on) { gWriteThrough = on; }

CPFile::CPFile(CDBTable* table, LONG maxRec)
    : mIndex(new (std::nothrow) CRecIndex(maxRec)), mTable(table), mPath(nullptr), mBlkBuf(nullptr),
      mFile(INVALID_HANDLE_VALUE), mDataStart(0), mBlkLen(0), mFldsLen(0), mHardFailure(false), mMaxUpd(0),
      mMaxId(0) {}

CPFile::~CPFile() {
    note(DBG_ALWAYS, "~CPFile Close");
    close();
    delete[] mPath;
    delete[] mBlkBuf;
    delete mIndex;
}

// ---- messages: the path, ": ", the text, and where given " part  number" -------------------------

bool CPFile::fail(const char* text) {
    char line[300];
    snprintf(line, sizeof line, "%s: %s", GetPath(), text);
    return printError(line);
}

bool CPFile::fail(const char* text, const char* part, long number) {
    char line[300];
    snprintf(line, sizeof line, "%s: %s %s  %ld", GetPath(), text, part, number);
    return printError(line);
}

bool CPFile::failNum(const char* text, long number) {
    char line[300];
    snprintf(line, sizeof line, "%s: %s  %ld", GetPath(), text, number);
    return printError(line);
}

void CPFile::note(WORD level, const char* fmt, ...) {
    if (!tabsrv::DebugWanted(level)) return;
    char line[300];
    int n = snprintf(line, sizeof line, "%s: ", GetPath());
    if (n < 0 || static_cast<size_t>(n) >= sizeof line) n = 0;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line + n, sizeof line - n, fmt, ap);
    va_end(ap);
    print(level, line);
}

// ---- layout, open, header ------------------------------------------------------------------------

bool CPFile::layout() {
    if (!mTable || !mIndex) return false;
    std::string path = gDataDir + "/" + mTable->GetName() + ".dat";
    delete[] mPath;
    mPath = new (std::nothrow) char[path.size() + 1];
    if (!mPath) return false;
    memcpy(mPath, path.c_str(), path.size() + 1);

    unsigned flds = 0;
    for (LONG i = 1; i < mTable->GetColCount(); ++i) {
        CColDef* c = mTable->GetCol(i);
        if (c && c->IsPersist() && c->GetType() != BT_STRING) flds += c->GetLength();
    }
    if (flds + kBlkHdrLen > 0xFFFF || kFileHdrLen + kFieldLen * mTable->GetColCount() > 0xFFFF)
        return fail("layout: record too long");
    mFldsLen = static_cast<WORD>(flds);
    mBlkLen = static_cast<WORD>(flds + kBlkHdrLen < 32 ? 32 : flds + kBlkHdrLen);
    delete[] mBlkBuf;
    mBlkBuf = new (std::nothrow) BYTE[mBlkLen];
    if (!mBlkBuf) return false;
    mDataStart = kFileHdrLen;
    note(DBG_ALWAYS, "BlkLen: %3d  FldsLen: %3d", mBlkLen, mFldsLen);
    return true;
}

bool CPFile::open() {
    if (mFile != INVALID_HANDLE_VALUE) return true;
    if (!CreateDirectoryW(k7::Widen(gDataDir).c_str(), nullptr)) fail("CreateDirectory failed");
    WCHAR wpath[kMaxWidePath];
    if (strlen(GetPath()) >= kMaxWidePath) return fail("CreateFile failed");
    k7::WidenInto(GetPath(), wpath, kMaxWidePath);
    DWORD flags = FILE_ATTRIBUTE_NORMAL | (gWriteThrough ? FILE_FLAG_WRITE_THROUGH : 0);
    mFile = CreateFileW(wpath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, flags, nullptr);
    if (mFile == INVALID_HANDLE_VALUE) return fail("CreateFile failed");
    return true;
}

void CPFile::close() {
    if (mFile == INVALID_HANDLE_VALUE) return;
    if (!CloseHandle(mFile)) fail("CloseHandle failed");
    mFile = INVALID_HANDLE_VALUE;
}

bool CPFile::InitFile(bool force) {
    if (force) return MakeFile();
    mHardFailure = false;
    close();
    if (mIndex) mIndex->Clear();
    mBlockMap.Clear();
    if (!layout()) {
        mHardFailure = true;
        return false;
    }
    if (!open()) {
        mHardFailure = true;
        return false;
    }
    BYTE hdr[kFileHdrLen];
    DWORD got = 0;
    if (!Move2Pos(0) || !ReadFile(mFile, hdr, kFileHdrLen, &got, nullptr)) {
        mHardFailure = true;
        return fail("InitFile: ReadFile failed");
    }
    if (got < kFileHdrLen) return fail("InitFile", "no file header", static_cast<long>(got));
    WORD version = GetLE16(hdr);
    WORD fldCnt = GetLE16(hdr + 2);
    note(DBG_ALWAYS, "Version: %d  FldCnt: %3d", version, fldCnt);
    if (version != kVersion) return fail("InitFile", "Version =", version);
    if (fldCnt != mTable->GetColCount()) return fail("InitFile", "FldCnt =", fldCnt);
    for (LONG i = 0; i < fldCnt; ++i) {
        BYTE fld[kFieldLen];
        if (!ReadFile(mFile, fld, kFieldLen, &got, nullptr)) {
            mHardFailure = true;
            return fail("InitFile: ReadFile Field failed");
        }
        if (got < kFieldLen) return fail("InitFile", "ReadFile Field failed: length", static_cast<long>(got));
        CColDef* c = mTable->GetCol(i);
        if (!c) return fail("InitFile: ReadFile ColDef undefined");
        if (fld[0] != static_cast<BYTE>(c->GetType())) return fail("InitFile: ReadFile Field failed: field type");
        if (fld[1] != (c->IsPersist() ? 1 : 0)) return fail("InitFile: ReadFile Field failed: field props");
        mDataStart = static_cast<WORD>(mDataStart + kFieldLen);
    }
    return ScanFile();
}

bool CPFile::MakeFile() {
    note(DBG_ALWAYS, "*** MakeFile");
    mHardFailure = false;
    mMaxUpd = mMaxId = 0;
    if (mIndex) mIndex->Clear();
    mBlockMap.Clear();
    if (!layout() || !open()) return false;
    if (!Move2Pos(0)) return fail("InitFile Move to 0: failed");
    // Cut first: a header written over old blocks of another layout must never be seen with them.
    if (!SetEndOfFile(mFile)) return fail("InitFile: SetEndOfFile failed");
    if (!flush()) return fail("MakeFile: Flush failed");
    BYTE hdr[kFileHdrLen];
    PutLE16(hdr, kVersion);
    PutLE16(hdr + 2, static_cast<WORD>(mTable->GetColCount()));
    PutLE16(hdr + 4, 0);
    PutLE16(hdr + 6, 0xFFFF);
    DWORD put = 0;
    if (!WriteFile(mFile, hdr, kFileHdrLen, &put, nullptr) || put != kFileHdrLen)
        return fail("InitFile: WriteFile failed");
    for (LONG i = 0; i < mTable->GetColCount(); ++i) {
        CColDef* c = mTable->GetCol(i);
        if (!c) return fail("MakeFile ColDef undefined");
        BYTE fld[kFieldLen] = {static_cast<BYTE>(c->GetType()), static_cast<BYTE>(c->IsPersist() ? 1 : 0), 0, 0};
        if (!WriteFile(mFile, fld, kFieldLen, &put, nullptr) || put != kFieldLen)
            return fail("InitFile: WriteFile PFILE_FIELD1 failed");
        mDataStart = static_cast<WORD>(mDataStart + kFieldLen);
    }
    if (!SetEndOfFile(mFile)) return fail("InitFile: SetEndOfFile failed");
    if (!flush()) return fail("MakeFile: Flush failed");
    return true;
}

// ---- positioning and raw writes ------------------------------------------------------------------

bool CPFile::Move2Pos(uint64_t pos) {
    LONG high = static_cast<LONG>(pos >> 32);
    if (SetFilePointer(mFile, static_cast<LONG>(pos), &high, FILE_BEGIN) == INVALID_SET_FILE_POINTER) {
        DWORD err = GetLastError();
        if (err != ERROR_SUCCESS) return failNum("Move2Pos failed", static_cast<long>(err));
    }
    return true;
}

bool CPFile::Move2Block(LONG b, DWORD offset) {
    if (b < 0 || !Move2Pos(mDataStart + static_cast<uint64_t>(b) * mBlkLen + offset))
        return fail("Move2Block: failed");
    return true;
}

bool CPFile::writeAt(LONG b, DWORD offset, const void* data, DWORD len) {
    if (!Move2Block(b, offset)) return false;
    DWORD put = 0;
    return WriteFile(mFile, data, len, &put, nullptr) && put == len;
}

bool CPFile::flush() { return FlushFileBuffers(mFile) != 0; }

// ---- start-up scan -------------------------------------------------------------------------------

bool CPFile::ScanFile() {
    mIndex->Clear();
    mBlockMap.Clear();
    mMaxUpd = mMaxId = 0;
    IdTable leftUpd;  // record id -> highest count of its left-over blocks
    // The entries are gathered by id while the file is read and linked in id order at the end: the
    // same index as inserting each behind its predecessor, without an ordered lookup per copy.
    IdTable byId;  // record id -> its entry
    std::vector<CRecEntry*> entries;
    // a scan that cannot go on: nothing of it is kept
    auto hardFail = [&](const char* message) {
        for (CRecEntry* x : entries) delete x;
        entries.clear();
        mBlockMap.Clear();
        mHardFailure = true;
        return message ? fail(message) : false;
    };
    bool noMemory = false;
    auto leftOver = [&](DWORD id, DWORD upd) {
        // nothing to lift when the record's copy found so far counts as high already: the copy that
        // wins in the end counts at least as high
        const uint64_t* known = upd ? byId.Get(id) : nullptr;
        if (!upd || (known && reinterpret_cast<CRecEntry*>(static_cast<uintptr_t>(*known))->mUpdCnt >= upd)) return;
        uint64_t* m = leftUpd.At(id);
        if (!m) noMemory = true;
        else if (upd > *m) *m = upd;
    };
    DWORD high = 0;
    DWORD low = GetFileSize(mFile, &high);
    if (low == INVALID_FILE_SIZE && GetLastError() != ERROR_SUCCESS) {
        mHardFailure = true;
        return fail("ReadBlock: ReadFile failed");
    }
    HeaderScan scan(mFile, (static_cast<uint64_t>(high) << 32) | low, mDataStart, mBlkLen);
    if (!scan.Ok()) return hardFail("ScanFile: no memory");
    mBlockMap.BeginBulk();
    static const BYTE zeros[kBlkHdrLen] = {};
    bool cleared = false;
    // A losing copy keeps a valid header until its blocks are reused; clear it, or a later delete of
    // the winner would let it come back at the next start.
    auto clearLoser = [&](LONG b) { cleared |= writeAt(b, 0, zeros, kBlkHdrLen); };

    LONG b = 0;
    for (;;) {
        const BYTE* h = nullptr;
        HeaderScan::Result r = scan.Get(b, &h);
        if (r == HeaderScan::Failed) return hardFail("ReadBlock: ReadFile failed");
        if (r == HeaderScan::End) break;
        PFILE_BLKHDR hd{};
        LONG n = 0;
        bool record = false;
        if (r == HeaderScan::Done) {
            hd = GetBlkHdr(h);
            if (hd.updcnt > mMaxUpd) mMaxUpd = hd.updcnt;
            if (hd.recid > mMaxId) mMaxId = hd.recid;
            if (hd.datalen >= kBlkHdrLen + mFldsLen) {
                n = blocksOf(hd.datalen);
                record = true;
                for (LONG k = 1; k < n && record; ++k) {
                    const BYTE* h2 = nullptr;
                    HeaderScan::Result r2 = scan.Get(b + k, &h2);
                    if (r2 == HeaderScan::Failed) return hardFail("ReadBlock: ReadFile failed");
                    if (r2 != HeaderScan::Done) {
                        record = false;
                        break;
                    }
                    PFILE_BLKHDR c = GetBlkHdr(h2);
                    record = c.datalen == 0 && c.updcnt == hd.updcnt && c.recid == hd.recid;
                }
            }
        }
        if (!record) {
            if (r == HeaderScan::Done) leftOver(hd.recid, hd.updcnt);
            note(1, "----> free  %d", static_cast<int>(b));
            if (!mBlockMap.SetUsed(b, false, 1)) return hardFail(nullptr);
            ++b;
            continue;
        }
        note(DBG_ALWAYS, "Record: Block: %3d  ID: %5d upd: %4d   DataLen: %3d", static_cast<int>(b),
             static_cast<int>(hd.recid), static_cast<int>(hd.updcnt), hd.datalen);
        uint64_t* slot = byId.At(hd.recid);
        if (!slot) return hardFail("ScanFile: no memory");
        CRecEntry* e = reinterpret_cast<CRecEntry*>(static_cast<uintptr_t>(*slot));
        bool ok = true;
        if (e) {
            if (e->mUpdCnt > hd.updcnt) {
                note(1, "----> ignored  %d", static_cast<int>(b));
                leftOver(hd.recid, hd.updcnt);
                ok = mBlockMap.SetUsed(b, false, n);
                clearLoser(b);
            } else {
                note(1, "----> remove  %d", static_cast<int>(e->mBlkIndex));
                leftOver(e->GetId(), e->mUpdCnt);
                ok = mBlockMap.SetUsed(e->mBlkIndex, false, blocksOf(e->mDataLen));
                clearLoser(e->mBlkIndex);
                e->mBlkIndex = b;
                e->mUpdCnt = hd.updcnt;
                e->mDataLen = hd.datalen;
                ok = ok && mBlockMap.SetUsed(b, true, n);
            }
        } else {
            CRecEntry* ne = new (std::nothrow) CRecEntry(hd.recid);
            if (!ne) return hardFail("ScanFile: no memory");
            ne->mBlkIndex = b;
            ne->mUpdCnt = hd.updcnt;
            ne->mDataLen = hd.datalen;
            *slot = reinterpret_cast<uintptr_t>(ne);
            entries.push_back(ne);
            ok = mBlockMap.SetUsed(b, true, n);
        }
        if (!ok) return hardFail(nullptr);
        b += n;
    }
    if (noMemory) return hardFail("ScanFile: no memory");
    mBlockMap.EndBulk();
    {
        std::vector<std::pair<DWORD, CRecEntry*>> order;
        order.reserve(entries.size());
        for (CRecEntry* x : entries) order.push_back({x->GetId(), x});
        std::sort(order.begin(), order.end());
        for (auto& [id, x] : order) mIndex->Insert(x, mIndex->Last());
    }
    if (cleared) flush();
    for (CRecEntry* e : entries) {
        const uint64_t* left = leftUpd.Get(e->GetId());
        if (left && *left > e->mUpdCnt) e->mUpdCnt = static_cast<DWORD>(*left);
    }
    ShowFile();
    return true;
}

// ---- reading -------------------------------------------------------------------------------------

CPFile::BlockRead CPFile::ReadBlock(LONG b, bool whole) {
    if (!Move2Block(b, 0)) {
        fail("ReadBlock: Move2Block failed");
        return BlockRead::Failed;
    }
    DWORD want = whole ? mBlkLen : kBlkHdrLen;
    DWORD got = 0;
    if (!ReadFile(mFile, mBlkBuf, want, &got, nullptr)) {
        fail("ReadBlock: ReadFile failed");
        return BlockRead::Failed;
    }
    if (got == 0) return BlockRead::End;
    return got == want ? BlockRead::Done : BlockRead::Short;
}

bool CPFile::ReadRecord(CRawRec& rec, LONG b) {
    if (b < 0 || ReadBlock(b, true) != BlockRead::Done) return fail("ReadRecord failed:", "bi=", b);
    PFILE_BLKHDR first = GetBlkHdr(mBlkBuf);
    if (first.datalen == 0) return fail("ReadRecord: datalen <= 0");
    if (!rec.StartRead(mBlkLen, mFldsLen, mBlkBuf)) return false;
    LONG n = blocksOf(first.datalen);
    for (LONG k = 1; k < n; ++k) {
        if (ReadBlock(b + k, true) != BlockRead::Done) return fail("ReadRecord: failed");
        PFILE_BLKHDR h = GetBlkHdr(mBlkBuf);
        if (h.datalen != 0) return fail("ReadRecord: datalen != 0");
        if (h.updcnt != first.updcnt) return fail("ReadRecord: blkid.updcnt != bf->updcnt");
        if (h.recid != first.recid) return fail("ReadRecord: blkid.recid != bf->recid");
        if (!rec.AppendBlock(mBlkBuf)) return false;
    }
    return rec.SetRawLen(first.datalen);
}

bool CPFile::ReadData(CRecEntry* entry, CyaList* values) {
    if (!entry || !values || values->GetCount() == 0 || mFile == INVALID_HANDLE_VALUE) return false;
    CRawRec& rec = SharedRawRec();
    if (!ReadRecord(rec, entry->mBlkIndex)) return fail("ReadData: ReadRecord failed");
    if (GetLE32(rec.GetBuffer() + kRecIdByte) != entry->GetId()) return fail("ReadData: ReadRecord failed");

    LONG cols = mTable->GetColCount();
    bool all = values->GetCount() == cols;
    bool cache = all && !entry->IsCached();
    CDynRec* dyn = entry->GetDynRec(false);
    if (dyn) dyn->SetCursor(0);
    const BYTE* buf = rec.GetBuffer();
    DWORD fixed = kBlkHdrLen;
    char text[kTextMax];
    for (LONG i = 0; i < cols; ++i) {
        CColDef* c = mTable->GetCol(i);
        CColVal* v = valueFor(values, c, i);
        bool isText = c->GetType() == BT_STRING;
        if (c->IsPersist() && !isText) {
            if (i == 0) {
                if (v) PutLE32(v->GetData(), entry->GetId());
            } else {
                if (v) v->SetData(buf + fixed);
                fixed += c->GetLength();
            }
        } else if (c->IsPersist()) {
            if (!rec.GetString(text, kTextMax)) rec.SkipString();  // keep the later texts in step
            if (v) v->SetVal(text);
        } else {
            const void* raw = nullptr;
            if (dyn) raw = isText ? static_cast<const void*>(dyn->ReadString()) : dyn->ReadBytes(c->GetLength());
            if (v) {
                if (raw) v->SetData(raw);
                else v->SetVal(nullptr);
            }
        }
        if (cache && c->IsIndexed() && v) {
            CyaList* cached = entry->GetCachedVals(true);
            CColVal* copy = cached ? new (std::nothrow) CColVal(c) : nullptr;
            if (copy) {
                copy->CopyVal(v);
                cached->AddTail(copy);
            }
        }
    }
    if (cache) entry->SetCached(true);
    return true;
}

// ---- writing -------------------------------------------------------------------------------------

bool CPFile::WriteValues(CRecEntry* entry, CyaList* values, bool write) {
    if (!entry || !values || mFile == INVALID_HANDLE_VALUE) return false;
    entry->mUpdCnt++;
    CRawRec& rec = SharedRawRec();
    PFILE_BLKHDR hdr{0, 0, entry->mUpdCnt, entry->GetId()};
    if (!rec.StartWrite(mBlkLen, mFldsLen, hdr)) return false;

    LONG cols = mTable->GetColCount();
    CDynRec* dyn = nullptr;
    for (LONG i = 0; i < cols; ++i)
        if (!mTable->GetCol(i)->IsPersist()) {
            dyn = new (std::nothrow) CDynRec;
            if (!dyn) return false;
            break;
        }
    static const BYTE zeros[8] = {};
    DWORD fixed = kBlkHdrLen;
    bool ok = true;
    for (LONG i = 0; i < cols && ok; ++i) {
        CColDef* c = mTable->GetCol(i);
        CColVal* v = valueFor(values, c, i);
        bool isText = c->GetType() == BT_STRING;
        if (c->IsPersist() && !isText) {
            if (i == 0) continue;  // the record id lives in the block headers
            memcpy(rec.GetBuffer() + fixed, v ? v->GetData() : zeros, c->GetLength());
            fixed += c->GetLength();
        } else if (c->IsPersist()) {
            const char* s = v ? v->GetStr() : "";
            // longer texts could not be read back whole
            if (strlen(s) >= kTextMax) ok = fail("WriteValues: text too long");
            else ok = rec.PutString(s);
        } else if (isText) {
            const char* s = v ? v->GetStr() : "";
            ok = dyn->Append(s, static_cast<WORD>(strlen(s) + 1));
        } else {
            ok = dyn->Append(v ? v->GetData() : zeros, c->GetLength());
        }
    }
    if (!ok) {
        delete dyn;
        return false;
    }
    PutLE16(rec.GetBuffer(), rec.GetCursor());
    // the in-memory values change only together with the stored ones
    if (write && !WriteRecord(entry, rec)) {
        delete dyn;
        return false;
    }
    if (dyn) entry->ReplaceDynRec(dyn);
    return true;
}

bool CPFile::WriteRecord(CRecEntry* entry, CRawRec& rec) {
    LONG n = rec.GetRawLen() / mBlkLen;
    BYTE* buf = rec.GetBuffer();
    WORD datalen = GetLE16(buf);
    LONG b = mBlockMap.FindFree(n);
    if (b < 0) b = mBlockMap.GetBlkCnt();
    if (!mBlockMap.SetUsed(b, true, n)) return false;

    // Disarm the copy (see the top of this file), remembering the bytes that arm it.
    BYTE arm[2];
    BYTE disarm[2];
    DWORD armOff;
    DWORD armLen;
    if (n == 1) {
        armOff = 0;
        armLen = datalen > 0xFF ? 2 : 1;
        PutLE16(arm, datalen);
        disarm[0] = disarm[1] = 0;
    } else {
        armOff = static_cast<DWORD>(n - 1) * mBlkLen + kRecIdByte;
        armLen = 1;
        arm[0] = buf[armOff];
        disarm[0] = static_cast<BYTE>(arm[0] ^ 0xFF);
    }
    memcpy(buf + armOff, disarm, armLen);
    bool wrote = Move2Block(b, 0);
    if (!wrote) fail("WriteRecord: Move2Block failed");
    DWORD put = 0;
    if (wrote && !(WriteFile(mFile, buf, rec.GetRawLen(), &put, nullptr) && put == rec.GetRawLen())) {
        fail("WriteRecord: WriteFile failed");
        wrote = false;
    }
    if (wrote && !flush()) {
        fail("WriteRecord: Flush failed");
        wrote = false;
    }
    memcpy(buf + armOff, arm, armLen);
    if (!wrote) return false;

    DWORD at = armOff % mBlkLen;
    LONG armBlock = b + static_cast<LONG>(armOff / mBlkLen);
    if (!writeAt(armBlock, at, arm, armLen)) {
        // the copy may be armed even so: try to take it back
        if (writeAt(armBlock, at, disarm, armLen)) flush();
        return fail("WriteRecord: WriteFile failed");
    }
    if (!flush()) {
        if (writeAt(armBlock, at, disarm, armLen)) flush();
        return fail("WriteRecord: Flush failed");
    }

    if (entry->mBlkIndex != -1) {
        static const BYTE zeros[kBlkHdrLen] = {};
        mBlockMap.SetUsed(entry->mBlkIndex, false, blocksOf(entry->mDataLen));
        writeAt(entry->mBlkIndex, 0, zeros, kBlkHdrLen);
    }
    entry->mBlkIndex = b;
    entry->mDataLen = datalen;
    PFILE_BLKHDR h = GetBlkHdr(buf);
    if (h.updcnt > mMaxUpd) mMaxUpd = h.updcnt;
    if (h.recid > mMaxId) mMaxId = h.recid;
    return true;
}

CRecEntry* CPFile::AddData(CyaList* values) {
    if (!values || values->GetCount() == 0 || !mIndex) return nullptr;
    DWORD id = mIndex->NextId();
    CRecEntry* e = id ? new (std::nothrow) CRecEntry(id) : nullptr;
    if (e && id <= mMaxId) e->mUpdCnt = mMaxUpd;  // the id was used before: see the top of this file
    if (!e || !WriteValues(e, values, true)) {
        fail("AddData failed");
        delete e;
        return nullptr;
    }
    mIndex->Insert(e, mIndex->Last());
    if (CColVal* v0 = static_cast<CColVal*>(values->GetAt(0))) {
        char num[16];
        snprintf(num, sizeof num, "%lu", static_cast<unsigned long>(id));
        v0->SetVal(num);
    }
    if (mIndex->GetMaxRec() > 0 && mIndex->GetCount() > mIndex->GetMaxRec()) DeleteRecord(mIndex->First());
    return e;
}

bool CPFile::DelRecord(LONG b, WORD datalen, DWORD recid) {
    if (b == -1) return fail("DelRecord: mBlkIndex undefined");
    LONG n = blocksOf(datalen);
    // the header as it is on file, to put it back if the delete cannot be completed
    if (ReadBlock(b, false) != BlockRead::Done) return failNum("DelRecord: Move2Block failed", b);
    BYTE header[kBlkHdrLen];
    memcpy(header, mBlkBuf, kBlkHdrLen);
    BYTE idByte = static_cast<BYTE>(recid & 0xFF);
    auto undo = [&](bool headerToo) {
        if (headerToo) writeAt(b, 0, header, kBlkHdrLen);
        if (n > 1) writeAt(b + n - 1, kRecIdByte, &idByte, 1);
        flush();
    };
    if (n > 1) {
        BYTE broken = static_cast<BYTE>(idByte ^ 0xFF);
        if (!writeAt(b + n - 1, kRecIdByte, &broken, 1)) {
            undo(false);
            return fail("DelRecord: WriteFile failed");
        }
    }
    static const BYTE zeros[kBlkHdrLen] = {};
    if (!Move2Block(b, 0)) {
        undo(false);
        return failNum("DelRecord: Move2Block failed", b);
    }
    DWORD put = 0;
    if (!WriteFile(mFile, zeros, kBlkHdrLen, &put, nullptr) || put != kBlkHdrLen) {
        undo(true);
        return fail("DelRecord: WriteFile failed");
    }
    if (!flush()) {
        undo(true);
        return fail("DelRecord: Flush failed");
    }
    // free only now: while the record may still be on file its blocks must not be reused
    mBlockMap.SetUsed(b, false, n);
    return true;
}

bool CPFile::DeleteRecord(CRecEntry* entry) {
    if (!entry || mFile == INVALID_HANDLE_VALUE) return false;
    if (!DelRecord(entry->mBlkIndex, entry->mDataLen, entry->GetId())) return false;
    mIndex->Remove(entry);
    delete entry;
    return true;
}

bool CPFile::DelDataAll() {
    if (mFile == INVALID_HANDLE_VALUE) return false;
    if (!Move2Block(0, 0)) return fail("DelDataAll: Move2Block failed");
    if (!SetEndOfFile(mFile)) return fail("DelDataAll: SetEndOfFile failed");
    // the records are cut off the file now, whether the flush succeeds or not
    mBlockMap.Clear();
    mIndex->Clear();
    mMaxUpd = mMaxId = 0;
    if (!flush()) return fail("DelDataAll: Flush failed");
    return true;
}

LONG CPFile::GetRecCount() { return mIndex ? mIndex->GetCount() : 0; }

LONG CPFile::GetMaxRec() { return mIndex ? mIndex->GetMaxRec() : 0; }

void CPFile::ShowFile() {
    if (!tabsrv::DebugWanted(DBG_ALWAYS)) return;
    char line[300];
    snprintf(line, sizeof line, "%-20s:   BlkLen: %3d   RecCnt: %3d", GetPath(), mBlkLen,
             static_cast<int>(GetRecCount()));
    print(DBG_ALWAYS, line);
    mBlockMap.Show(nullptr);
}
