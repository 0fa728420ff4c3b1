// MD5 message digest (RFC 1321), for CHAP.
#pragma once

#include "plat/types.h"

class CMd5 {
public:
    static constexpr DWORD kDigestLength = 16;

    CMd5() { Init(); }
    void Init();
    void Update(const void* data, DWORD length);
    // Writes the digest and leaves the context initialised for the next message.
    void Final(BYTE digest[kDigestLength]);

private:
    void transform(const BYTE block[64]);

    DWORD mState[4];
    ULONGLONG mCount;  // bytes so far
    BYTE mBuffer[64];
};
