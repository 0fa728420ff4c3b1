// CIpcp: the IP Control Protocol (0x8021) of one link. Negotiates only the IP-Address option: asks
// for the link's local address, acknowledges any address the peer names and rejects the rest. As
// client it takes the address that the server suggests or acknowledges.
#pragma once

#include "configprotocol.h"

class CIpcp : public CConfigProtocol {
public:
    static constexpr DWORD kRestartTimeout = 3000;

    explicit CIpcp(CPppLink* link);
    ~CIpcp() override;
    using CConfigProtocol::DoFrame;

    bool DoFrame(CFrame* frame) override;
    void DoEvent(DWORD event) override;
    void Finished() override;

protected:
    void BuildDefaultOptions() override;
    CBuffer* EvaluateRequest(const CFrame* request, bool* ack) override;

private:
    void DoConfigRequest(CFrame* frame);
    void DoConfigAck(CFrame* frame);
    void DoConfigNak(CFrame* frame);
    void DoConfigReject(CFrame* frame);
    void DoTerminateRequest(CFrame* frame);
    void DoTerminateAck(CFrame* frame);
    void DoCodeReject(CFrame* frame);
    void tlu();
    void tld();
};
