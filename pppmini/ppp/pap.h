// CPap: PAP (0xC023, RFC 1334) for the side that authenticates itself: sends the user name and
// password of the current call and waits for Authenticate-Ack or -Nak.
#pragma once

#include "auth.h"

class CPap : public CAuthenticator {
public:
    static constexpr DWORD kRestartTimeout = 3000;
    static constexpr DWORD kRequestTimeout = 5000;

    explicit CPap(CPppLink* link);
    ~CPap() override;
    using CAuthenticator::DoFrame;

    bool DoFrame(CFrame* frame) override;
    void DoEvent(DWORD event) override;
    bool Reply(CBuffer* packet) override;
    void Finished() override;

    void SendAuthenticateRequest();

protected:
    void SendFirst() override;
    const char* Name() const override { return "CPap"; }
};
