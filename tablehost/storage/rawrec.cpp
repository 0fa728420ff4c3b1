/*
 * Packs zero-terminated texts into a buffer laid out as equal blocks, stepping over the 12-byte
 * header at the start of each, and unpacks them again. Writing goes StartWrite, then PutString,
 * which adds blocks when it runs out of room; reading goes StartRead, AppendBlock for further
 * blocks, SetRawLen to the used length, then GetString or SkipString. Both directions share one
 * buffer, length and cursor, so starting either drops the record held before. The memory stays for
 * the next record and grows when one needs more.
 */
#include "storage/rawrec.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "server/debugout.h"
#include "storage/coltypes.h"

void PutBlkHdr(BYTE* p, const PFILE_BLKHDR& h) {
    PutLE16(p, h.datalen);
    PutLE16(p + 2, h.reserved);
    PutLE32(p + 4, h.updcnt);
    PutLE32(p + 8, h.recid);
}

PFILE_BLKHDR GetBlkHdr(const BYTE* p) {
    return PFILE_BLKHDR{GetLE16(p), GetLE16(p + 2), GetLE32(p + 4), GetLE32(p + 8)};
}

CRawRec::CRawRec() : mBuf(nullptr), mMemLen(0), mRawLen(0), mBlkLen(0), mCursor(0) {}

CRawRec::~CRawRec() { delete[] mBuf; }

bool CRawRec::increase(WORD by) {
    unsigned add = by < 32 ? 32 : by;
    unsigned size = mMemLen + add;
    // Past 0xFFFF nothing is allocated, as mMemLen has 16 bits. A failure leaves the old buffer
    // and its contents in place.
    BYTE* b = size <= 0xFFFF ? new (std::nothrow) BYTE[size] : nullptr;
    if (!b) return printError("CRawRec::increase: failed");
    if (mMemLen) memcpy(b, mBuf, mMemLen);
    delete[] mBuf;
    mBuf = b;
    mMemLen = static_cast<WORD>(size);
    if (tabsrv::DebugWanted(DBG_ALWAYS)) {
        char line[48];
        snprintf(line, sizeof line, "CRawRec::increase  %d: OK", mMemLen);
        print(DBG_ALWAYS, line);
    }
    return true;
}

// Room for one more block behind the used bytes; a record stays within 16-bit lengths.
bool CRawRec::room(const char* failure) {
    // With 32-byte blocks the last one that fits ends at 65504; one more would make 65536, which
    // wraps to 0 in mRawLen.
    if (mBlkLen == 0 || mRawLen + static_cast<unsigned>(mBlkLen) > 0xFFFF) return printError(failure);
    if (mMemLen < mRawLen + mBlkLen && !increase(mBlkLen)) return printError(failure);
    return true;
}

bool CRawRec::StartWrite(WORD blkLen, WORD fldsLen, PFILE_BLKHDR& hdr) {
    mRawLen = 0;
    mBlkLen = blkLen;
    mCursor = static_cast<WORD>(kBlkHdrLen + fldsLen);
    hdr.datalen = 0;
    return AddBlock(hdr);
}

bool CRawRec::AddBlock(PFILE_BLKHDR& hdr) {
    hdr.reserved = 0;
    if (!room("CRawRec::AddBlock: increase failed")) return false;
    memset(mBuf + mRawLen, 0xFF, mBlkLen);
    PutBlkHdr(mBuf + mRawLen, hdr);
    mRawLen = static_cast<WORD>(mRawLen + mBlkLen);
    return true;
}

bool CRawRec::StartRead(WORD blkLen, WORD fldsLen, const BYTE* block) {
    mRawLen = 0;
    mBlkLen = blkLen;
    mCursor = static_cast<WORD>(kBlkHdrLen + fldsLen);
    return AppendBlock(block);
}

bool CRawRec::AppendBlock(const BYTE* block) {
    if (!block || !room("CRawRec::AddBlock: failed")) return false;
    memcpy(mBuf + mRawLen, block, mBlkLen);
    mRawLen = static_cast<WORD>(mRawLen + mBlkLen);
    return true;
}

bool CRawRec::SetRawLen(WORD len) {
    if (len > mMemLen) return printError("CRawRec::SetRawLen > mMemLen");
    if (len > mRawLen) return printError("CRawRec::SetRawLen > mRawLen");
    mRawLen = len;
    return true;
}

bool CRawRec::PutString(const char* text) {
    if (!text) text = "";
    if (!mBuf || mRawLen == 0) return false;
    for (const char* p = text;; ++p) {
        if (mCursor >= mRawLen) {
            // A continuation block repeats the update count and record id of the first block, with
            // datalen 0.
            PFILE_BLKHDR h = GetBlkHdr(mBuf);
            h.datalen = 0;
            if (!AddBlock(h)) return false;
            // AddBlock has already counted the new block: at 36 bytes each, 72 - 36 + 12 puts the
            // cursor at 48.
            mCursor = static_cast<WORD>(mRawLen - mBlkLen + kBlkHdrLen);
        }
        mBuf[mCursor++] = static_cast<BYTE>(*p);
        if (!*p) return true;
    }
}

bool CRawRec::GetString(char* out, WORD max) {
    out[0] = 0;
    if (mBlkLen <= kBlkHdrLen) return printError("CRawRec::GetString: no end of string");
    unsigned cur = mCursor;
    // With 32-byte blocks, cursor 20 leaves 12 bytes in its block. Cursor 32 stands on a boundary
    // and leaves 0, so the loop first jumps over the header to 44.
    unsigned rest = cur % mBlkLen ? mBlkLen - cur % mBlkLen : 0;
    for (unsigned taken = 0;; ++taken) {
        if (rest == 0) {
            cur += kBlkHdrLen;
            rest = mBlkLen - kBlkHdrLen;
        }
        // Tested after the jump, since the jump itself can pass the end.
        if (cur >= mRawLen) {
            mCursor = mRawLen;
            out[0] = 0;
            return printError("CRawRec::GetString: no end of string");
        }
        // Tested before a byte is taken: with max 300, a text of 300 characters stops at its
        // terminator, and SkipString can then finish it.
        if (taken >= max) {
            mCursor = static_cast<WORD>(cur);
            out[0] = 0;
            return printError("CRawRec::GetString: strlen > max");
        }
        char c = static_cast<char>(mBuf[cur++]);
        --rest;
        out[taken] = c;
        if (!c) {
            mCursor = static_cast<WORD>(cur);
            return true;
        }
    }
}

bool CRawRec::SkipString() {
    if (mBlkLen <= kBlkHdrLen) return false;
    unsigned cur = mCursor;
    unsigned rest = cur % mBlkLen ? mBlkLen - cur % mBlkLen : 0;
    for (;;) {
        if (rest == 0) {
            cur += kBlkHdrLen;
            rest = mBlkLen - kBlkHdrLen;
        }
        if (cur >= mRawLen) {
            mCursor = mRawLen;
            return false;
        }
        --rest;
        if (!mBuf[cur++]) {
            mCursor = static_cast<WORD>(cur);
            return true;
        }
    }
}

CRawRec& SharedRawRec() {
    static CRawRec rec;
    return rec;
}
