#include "frame.h"

#include <array>
#include <cstring>
#include <new>

#include "link.h"
#include "pppdebug.h"
#include "pppdefs.h"

namespace {

constexpr BYTE kFlag = 0x7E;
constexpr BYTE kEscape = 0x7D;

// The FCS table of RFC 1662 (polynomial 0x8408), and three more for four bytes per step.
struct FcsTables {
    std::array<std::array<WORD, 256>, 4> t{};
    constexpr FcsTables() {
        for (unsigned b = 0; b < 256; b++) {
            unsigned v = b;
            for (int i = 0; i < 8; i++) v = v & 1 ? (v >> 1) ^ 0x8408 : v >> 1;
            t[0][b] = static_cast<WORD>(v);
        }
        for (unsigned b = 0; b < 256; b++)
            for (int k = 1; k < 4; k++) t[k][b] = static_cast<WORD>((t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF]);
    }
};
constexpr FcsTables kFcs;

inline bool needsEscape(BYTE b, DWORD accm) {
    if (b < 0x20) return (accm >> b) & 1;
    return b == kEscape || b == kFlag;
}

// Word-at-a-time tests: whether any of eight bytes is 0x7D or 0x7E, or below 0x20.
constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;
inline uint64_t zeroByte(uint64_t v) { return (v - kOnes) & ~v & kHighs; }
inline bool hasFlagOrEscape(uint64_t w) { return (zeroByte(w ^ (kOnes * kEscape)) | zeroByte(w ^ (kOnes * kFlag))) != 0; }
inline bool hasControl(uint64_t w) { return ((w - kOnes * 0x20) & ~w & kHighs) != 0; }

// Which bytes need stuffing under an ACCM; the last table built is kept per thread.
const BYTE* escapeTable(DWORD accm) {
    thread_local BYTE table[256];
    thread_local DWORD tableAccm = 0;
    thread_local bool built = false;
    if (!built || tableAccm != accm) {
        for (int b = 0; b < 256; b++) table[b] = needsEscape(static_cast<BYTE>(b), accm) ? 1 : 0;
        tableAccm = accm;
        built = true;
    }
    return table;
}

}  // namespace

WORD PppFcs(WORD fcs, const BYTE* p, DWORD n) {
    DWORD f = fcs;
    while (n >= 4) {
        DWORD x = f ^ (p[0] | (p[1] << 8));
        f = kFcs.t[3][x & 0xFF] ^ kFcs.t[2][x >> 8] ^ kFcs.t[1][p[2]] ^ kFcs.t[0][p[3]];
        p += 4;
        n -= 4;
    }
    while (n--) f = (f >> 8) ^ kFcs.t[0][(f ^ *p++) & 0xFF];
    return static_cast<WORD>(f);
}

CFrame::CFrame(CBuffer* payload, CPppLink* link, WORD protocol)
    : CBuffer(payload && payload->GetState() != kNoStorage ? payload->Length() + kOverhead : kOverhead) {
    if (link) mACCM = link->GetACCM();
    if (!payload || payload->GetState() == kNoStorage || mState == kNoStorage) {
        mError = PPP_ERR_NO_FRAME;
        delete payload;
        return;
    }
    BYTE head[4] = {0xFF, 0x03, static_cast<BYTE>(protocol >> 8), static_cast<BYTE>(protocol)};
    mData[0] = kFlag;
    memcpy(mData + 1, head, 4);
    if (payload->Length()) memcpy(mData + kInfoOffset, payload->Data(), payload->Length());
    mLength = kInfoOffset + payload->Length();
    delete payload;
    finish(nullptr, 0);
}

CFrame::CFrame(const BYTE* raw, DWORD count) : CBuffer(count + kOverhead) {
    if (mState == kNoStorage || (!raw && count)) {
        mError = PPP_ERR_NO_FRAME;
        return;
    }
    mData[0] = kFlag;
    mData[1] = 0xFF;
    mData[2] = 0x03;
    mLength = 3;
    if (count >= 2 && raw[0] == 0xFF && raw[1] == 0x03) {
        raw += 2;
        count -= 2;
    }
    if (count && (raw[0] & 1)) mData[mLength++] = 0x00;
    finish(raw, count);
}

CFrame::CFrame(CBuffer* received) : CBuffer(received) {}

void CFrame::Init() {
    CBuffer::Init();
    mFCS = 0;
    mCompression[0] = mCompression[1] = 0;
    mACCM = 0xFFFFFFFF;
}

// Appends content, then the FCS over address through content, then the closing flag.
void CFrame::finish(const BYTE* content, DWORD length) {
    if (length) {
        memcpy(mData + mLength, content, length);
        mLength += length;
    }
    WORD fcs = static_cast<WORD>(~PppFcs(PPP_FCS_INIT, mData + 1, mLength - 1));
    mData[mLength++] = static_cast<BYTE>(fcs & 0xFF);
    mData[mLength++] = static_cast<BYTE>(fcs >> 8);
    mData[mLength++] = kFlag;
    mFCS = fcs;
}

bool CFrame::Decode() {
    const BYTE* in = mData;
    const DWORD n = mLength;
    auto bad = [this] {
        mError = PPP_ERR_BAD_FRAME;
        return false;
    };
    if (mState == kNoStorage || n < 2 || in[0] != kFlag) return bad();

    // Peek at the first three unstuffed bytes to see what was compressed away.
    BYTE head[3];
    DWORD after[3];  // input position behind each of them
    DWORD got = 0;
    for (DWORD i = 1; i < n && got < 3;) {
        BYTE b = in[i++];
        if (b == kFlag) break;
        if (b == kEscape) {
            if (i >= n || in[i] == kFlag) return bad();  // abort sequence
            b = in[i++] ^ 0x20;
        }
        head[got] = b;
        after[got++] = i;
    }
    bool acPresent = got >= 2 && head[0] == 0xFF && head[1] == 0x03;
    DWORD skip = acPresent ? 2 : 0;
    bool pfc = got > skip && (head[skip] & 1);

    BYTE* out = new (std::nothrow) BYTE[mCapacity + kOverhead];
    if (!out) return bad();
    DWORD o = 0;
    out[o++] = kFlag;
    out[o++] = 0xFF;
    out[o++] = 0x03;
    if (pfc) out[o++] = 0x00;
    const DWORD bodyStart = o;
    DWORD i = skip ? after[skip - 1] : 1;
    bool closed = false;
    unsigned aborted = 0;
    // Unstuffing without branches on escapes; only the closing flag ends the loop early. An
    // escape directly before a flag (the abort sequence) is remembered and fails the frame.
    bool flag = false;
    while (!flag && i + 1 < n) {
        if (i + 9 <= n) {
            uint64_t w;
            memcpy(&w, in + i, 8);
            if (!hasFlagOrEscape(w)) {
                memcpy(out + o, &w, 8);  // plain data
                o += 8;
                i += 8;
                continue;
            }
        }
        // Byte by byte over the next eight input bytes.
        const DWORD stop = i + 8 < n - 1 ? i + 8 : n - 1;
        while (i < stop) {
            BYTE b = in[i];
            if (b == kFlag) {
                flag = true;
                break;
            }
            BYTE next = in[i + 1];
            unsigned e = b == kEscape;
            aborted |= e & (next == kFlag);
            out[o++] = static_cast<BYTE>((e ? next : b) ^ (e << 5));
            i += 1 + e;
        }
    }
    if (i < n) {
        if (in[i] == kFlag)
            closed = true;
        else if (in[i] == kEscape)
            aborted = 1;
        else
            out[o++] = in[i];
    }
    if (aborted) {
        delete[] out;
        return bad();
    }
    WORD fcs = PPP_FCS_INIT;
    if (acPresent) {
        static const BYTE ac[2] = {0xFF, 0x03};
        fcs = PppFcs(fcs, ac, 2);
    }
    fcs = PppFcs(fcs, out + bodyStart, o - bodyStart);
    out[o++] = kFlag;
    // A good frame holds address, control, two protocol bytes and the FCS between its flags.
    if (!closed || fcs != PPP_FCS_GOOD || o < kOverhead) {
        delete[] out;
        return bad();
    }
    mCompression[0] = acPresent ? 0 : 1;
    mCompression[1] = pfc ? 1 : 0;
    ReplaceStorage(out, mCapacity + kOverhead, o);
    mFCS = fcs;
    mError = 0;
    return true;
}

CBuffer* CFrame::Encode(CPppLink* link) const {
    if (!link || mState == kNoStorage || mLength < 2) return nullptr;
    const DWORD limit = 2u * link->GetMRU();
    const DWORD accm = link->GetACCM();
    CBuffer* out = new (std::nothrow) CBuffer(limit);
    if (!out || out->GetState() == CBuffer::kNoStorage) {
        delete out;
        return nullptr;
    }
    const BYTE* in = mData;
    const DWORD n = mLength;
    BYTE* o = out->Data();
    DWORD len = 0;
    auto overflow = [&] {
        PppDbg("&&& !!! CFrame::Encode() : buffer overflow - encoding aborted\r\n");
        delete out;
        return nullptr;
    };
    // A copy on the stack: the output bytes cannot alias it, so the loops keep it at hand.
    BYTE esc[256];
    memcpy(esc, escapeTable(accm), sizeof esc);
    if (n > limit) return overflow();
    o[len++] = in[0];
    const DWORD last = n - 1;
    DWORD i = 1;
    while (i < last) {
        DWORD block = last - i < 256 ? last - i : 256;
        if (len + 2 * block + 2 <= limit) {
            // Room for the worst case (and the spare byte the loop may touch): no branches on
            // the data. The escape byte goes in place of the byte, the byte after it, and the
            // length moves on by one or two.
            DWORD end = i + block;
            while (i + 8 <= end) {
                uint64_t w;
                memcpy(&w, in + i, 8);
                if (hasFlagOrEscape(w) || (accm && hasControl(w))) break;
                memcpy(o + len, &w, 8);  // nothing to stuff in these eight
                len += 8;
                i += 8;
            }
            for (; i < end; i++) {
                BYTE b = in[i];
                BYTE e = esc[b];
                o[len] = static_cast<BYTE>(b ^ ((b ^ kEscape) & -e));
                o[len + 1] = b ^ 0x20;
                len += 1u + e;
            }
            continue;
        }
        // Near the end of the room: check every byte (the closing flag needs one more).
        for (; i < last; i++) {
            BYTE b = in[i];
            if (esc[b]) {
                if (len + 2 > limit - 1) return overflow();
                o[len++] = kEscape;
                o[len++] = b ^ 0x20;
            } else {
                if (len + 1 > limit - 1) return overflow();
                o[len++] = b;
            }
        }
    }
    o[len++] = in[n - 1];
    out->SetLength(len);
    return out;
}

WORD CFrame::GetProtocol() const {
    if (mState == kNoStorage || mLength < kInfoOffset) return 0;
    return static_cast<WORD>(mData[kProtocolOffset] << 8 | mData[kProtocolOffset + 1]);
}

BYTE CFrame::GetCode() const { return mState != kNoStorage && InfoLength() >= 1 ? mData[kInfoOffset] : 0; }

BYTE CFrame::GetIdentifier() const { return mState != kNoStorage && InfoLength() >= 2 ? mData[kInfoOffset + 1] : 0; }

WORD CFrame::GetPacketLength() const {
    if (mState == kNoStorage || InfoLength() < 4) return 0;
    return static_cast<WORD>(mData[kInfoOffset + 2] << 8 | mData[kInfoOffset + 3]);
}

DWORD CFrame::ValidPacketLength() const {
    DWORD len = GetPacketLength();
    if (len < 4 || len > InfoLength()) return 0;
    return len;
}

BYTE* CFrame::GetData(DWORD offset) {
    if (mState == kNoStorage || 4 + offset > InfoLength()) return nullptr;
    return mData + kDataOffset + offset;
}

const BYTE* CFrame::GetData(DWORD offset) const {
    if (mState == kNoStorage || 4 + offset > InfoLength()) return nullptr;
    return mData + kDataOffset + offset;
}
