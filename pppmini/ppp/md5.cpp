/*
 * Computes an MD5 digest over data that may arrive in pieces. Init sets the starting state, Update
 * passes full 64-byte blocks to transform and buffers the rest, and Final pads, writes the digest
 * and resets the object.
 */
#include "md5.h"

#include <cstring>

namespace {

// n must lie between 1 and 31, since a shift by 32 is undefined; the amounts in kS run from 4 to
// 23.
inline DWORD rotl(DWORD x, int n) { return (x << n) | (x >> (32 - n)); }

// Sine-derived constants and shift amounts of RFC 1321, round by round.
constexpr DWORD kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
constexpr int kS[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

}  // namespace

void CMd5::Init() {
    mState[0] = 0x67452301;
    mState[1] = 0xefcdab89;
    mState[2] = 0x98badcfe;
    mState[3] = 0x10325476;
    mCount = 0;
}

void CMd5::transform(const BYTE block[64]) {
    DWORD x[16];
    // Words are put together octet by octet, lowest first, so the result does not depend on the
    // machine's byte order.
    for (int i = 0; i < 16; i++)
        x[i] = DWORD(block[i * 4]) | DWORD(block[i * 4 + 1]) << 8 | DWORD(block[i * 4 + 2]) << 16 |
               DWORD(block[i * 4 + 3]) << 24;
    DWORD a = mState[0], b = mState[1], c = mState[2], d = mState[3];
    for (int i = 0; i < 64; i++) {
        DWORD f;
        int g;
        int round = i / 16;
        switch (round) {
        case 0: f = (b & c) | (~b & d); g = i; break;
        case 1: f = (b & d) | (c & ~d); g = (5 * i + 1) % 16; break;
        case 2: f = b ^ c ^ d; g = (3 * i + 5) % 16; break;
        default: f = c ^ (b | ~d); g = (7 * i) % 16; break;
        }
        DWORD t = d;
        d = c;
        c = b;
        b = b + rotl(a + f + kT[i] + x[g], kS[round][i % 4]);
        a = t;
    }
    mState[0] += a;
    mState[1] += b;
    mState[2] += c;
    mState[3] += d;
}

void CMd5::Update(const void* data, DWORD length) {
    const BYTE* p = static_cast<const BYTE*>(data);
    // The buffered amount follows from mCount and must be taken before the new length is added.
    // With 60 bytes waiting and 10 arriving, 4 complete the block and 6 are kept.
    DWORD have = static_cast<DWORD>(mCount % 64);
    mCount += length;
    if (have) {
        DWORD take = 64 - have < length ? 64 - have : length;
        memcpy(mBuffer + have, p, take);
        p += take;
        length -= take;
        if (have + take < 64) return;
        transform(mBuffer);
    }
    while (length >= 64) {
        transform(p);
        p += 64;
        length -= 64;
    }
    if (length) memcpy(mBuffer, p, length);
}

void CMd5::Final(BYTE digest[kDigestLength]) {
    // The length is saved first because the padding below also passes through Update and raises
    // mCount.
    ULONGLONG bits = mCount * 8;
    static const BYTE pad[64] = {0x80};
    DWORD have = static_cast<DWORD>(mCount % 64);
    // Pads to 56 modulo 64, leaving room for the 8 length octets. 3 buffered bytes get 53 more; 56
    // get a full 64.
    Update(pad, have < 56 ? 56 - have : 120 - have);
    BYTE len[8];
    for (int i = 0; i < 8; i++) len[i] = static_cast<BYTE>(bits >> (8 * i));
    Update(len, 8);
    for (int i = 0; i < 4; i++)
        for (int k = 0; k < 4; k++) digest[i * 4 + k] = static_cast<BYTE>(mState[i] >> (8 * k));
    memset(mBuffer, 0, sizeof mBuffer);
    Init();
}
