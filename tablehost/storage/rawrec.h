// CRawRec: one record as it lies in the record file, a row of whole blocks that each begin with a
// 12-byte block header. Packs texts across block boundaries and unpacks them. The server has a single
// one for all tables (SharedRawRec), used under the database lock.
#pragma once

#include "cyalist.h"
#include "plat/types.h"

// Block header of the record file (little-endian on file).
struct PFILE_BLKHDR {
    WORD datalen;   // first block: used length of the record, headers included; continuation: 0
    WORD reserved;  // 0
    DWORD updcnt;   // update count of this copy
    DWORD recid;    // record id
};
constexpr WORD kBlkHdrLen = 12;

void PutBlkHdr(BYTE* p, const PFILE_BLKHDR& h);
PFILE_BLKHDR GetBlkHdr(const BYTE* p);

class CRawRec : public CyaObj {
public:
    CRawRec();
    ~CRawRec() override;
    CRawRec(const CRawRec&) = delete;
    CRawRec& operator=(const CRawRec&) = delete;

    // Adds max(by, 32) bytes, keeping the contents.
    bool increase(WORD by);
    // Empties the buffer and begins a record with its first block; the text cursor stands behind
    // the fixed area.
    bool StartWrite(WORD blkLen, WORD fldsLen, PFILE_BLKHDR& hdr);
    // One more block, 0xFF-filled, starting with the header.
    bool AddBlock(PFILE_BLKHDR& hdr);
    // Empties the buffer and takes the first block read from the file.
    bool StartRead(WORD blkLen, WORD fldsLen, const BYTE* block);
    bool AppendBlock(const BYTE* block);
    bool SetRawLen(WORD len);
    // Text and its terminator at the cursor, continuing behind the next block's header.
    bool PutString(const char* text);
    // Text at the cursor into out (at most max bytes with the terminator); empty and false when it
    // has no end within the record or is longer.
    bool GetString(char* out, WORD max);
    // Moves the cursor behind the terminator of the text at the cursor; false when there is none.
    bool SkipString();

    BYTE* GetBuffer() { return mBuf; }
    WORD GetRawLen() const { return mRawLen; }
    WORD GetMemLen() const { return mMemLen; }
    WORD GetCursor() const { return mCursor; }
    WORD GetBlkLen() const { return mBlkLen; }

private:
    bool room(const char* failure);

    BYTE* mBuf;
    WORD mMemLen;
    WORD mRawLen;
    WORD mBlkLen;
    WORD mCursor;
};

// The process's one record buffer.
CRawRec& SharedRawRec();
