// CConfigProtocol: what LCP and IPCP share on top of the automaton: the option list, option
// parsing and pruning, the request senders, Terminate-Ack, Code-Reject and framing for the
// protocol. Each protocol keeps its own transitions and option evaluation.
#pragma once

#include "statemachine.h"

class CConfigProtocol : public CStateMachine {
public:
    CConfigProtocol(CPppLink* link, WORD protocolId, WORD protocol, const char* className, DWORD requestTimeout);
    ~CConfigProtocol() override = default;
    using CStateMachine::DoFrame;

    bool Reply(CBuffer* packet) override;

    // Reset (no packet): forget the last request identifier and build the default list. With a
    // received Configure-Nak or Configure-Reject: drop every listed option whose type it names.
    void BuildOptionList(const CFrame* received = nullptr);
    // Splits a packet's data into options; stops at a length below 2 or beyond the packet.
    static void ParseOptions(const CFrame* frame, CBufferList& into);
    CBufferList& Options() { return mOptions; }

    void SendConfigRequest();
    void SendTerminateRequest();
    void SendTerminateAck(BYTE id);
    void SendCodeReject(const CFrame* frame);

protected:
    virtual void BuildDefaultOptions() = 0;
    // Whether a listed option goes into a Configure-Request now.
    virtual bool OptionWanted(COption*) { return true; }
    // The Ack, Nak or Reject for a received Configure-Request (identifier and length filled in);
    // ack tells which it is. None when no answer could be built.
    virtual CBuffer* EvaluateRequest(const CFrame* request, bool* ack) = 0;
    // Evaluates a request and sends the answer; true when it was an Ack.
    bool AnswerRequest(const CFrame* request);
    void Unexpected(const char* function);
    static COption* NewOption(const BYTE* bytes, DWORD count);
    static void DeleteItem(CBuffer* item) { delete item; }

    WORD mProtocol;
    const char* mClassName;
    DWORD mRequestTimeout;
    CBufferList mOptions{DeleteItem};
};
