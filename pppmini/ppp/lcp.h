// CLcp: the Link Control Protocol (0xC021) of one link. Asks for ACCM 0, PFC and ACFC, and as the
// server for CHAP with MD5; accepts MRU up to 2048, any ACCM, PAP or CHAP-MD5, PFC and ACFC.
#pragma once

#include "configprotocol.h"

class CLcp : public CConfigProtocol {
public:
    static constexpr DWORD kRestartTimeout = 5000;
    static constexpr WORD kMaxMRU = 2048;

    explicit CLcp(CPppLink* link);
    ~CLcp() override;
    using CConfigProtocol::DoFrame;

    bool DoFrame(CFrame* frame) override;
    void DoEvent(DWORD event) override;
    void Finished() override;

    // A frame of a protocol the link does not know (decoded frame, flag to flag).
    void SendProtocolReject(const CFrame* frame);

protected:
    void BuildDefaultOptions() override;
    bool OptionWanted(COption* option) override;
    CBuffer* EvaluateRequest(const CFrame* request, bool* ack) override;

private:
    void DoConfigRequest(CFrame* frame);
    void DoConfigAck(CFrame* frame);
    void DoConfigNak(CFrame* frame);
    void DoConfigReject(CFrame* frame);
    void DoTerminateRequest(CFrame* frame);
    void DoTerminateAck(CFrame* frame);
    void DoCodeReject(CFrame* frame);
    void SendEchoReply(const CFrame* frame);
    void tlu();
    void tld();
    void hangup();
};
