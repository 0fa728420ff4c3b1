// CChap: CHAP with MD5 (0xC223, RFC 1994) in both roles. The server challenges the peer and checks
// its Response against the dial-in password ("\VarnFlash\pwfile", else "\windows\ras.pwd"); the
// client answers Challenges with the credentials of the current call.
#pragma once

#include "auth.h"
#include "md5.h"

class CChap : public CAuthenticator {
public:
    static constexpr DWORD kRestartTimeout = 3000;
    static constexpr BYTE kName = 0xCE;  // our name in a Challenge

    explicit CChap(CPppLink* link);
    ~CChap() override;
    using CAuthenticator::DoFrame;

    bool DoFrame(CFrame* frame) override;
    void DoEvent(DWORD event) override;
    bool Reply(CBuffer* packet) override;
    void Finished() override;

    void SendChallenge();
    // Password of `user` into buf (at most size - 1 bytes, terminated); its length, 0 for an
    // unknown user.
    DWORD GetPassWord(char* buf, DWORD size, const char* user);
    DWORD OutstandingChallenges() const { return mChallenges ? mChallenges->Count() : 0; }

protected:
    void SendFirst() override;
    const char* Name() const override { return "CChap"; }

private:
    bool DoResponse(CFrame* frame);
    void DoChallenge(CFrame* frame);
    void DoSuccess();
    void DoFailure();
    void SendResult(BYTE code, BYTE id, const char* message);

    CBufferList* mChallenges = nullptr;
    CMd5 mMd5;
};
