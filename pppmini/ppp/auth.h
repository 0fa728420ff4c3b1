// CAuthenticator: the common base of the two authentication protocols CPap and CChap. Besides
// its destructor it carries the event table both share (LCP's, with the authentication packet in
// place of the Configure-Request and no Terminate-Request).
#pragma once

#include "statemachine.h"

class CAuthenticator : public CStateMachine {
public:
    using CStateMachine::CStateMachine;
    ~CAuthenticator() override = default;
    using CStateMachine::DoFrame;

protected:
    // Sends the first packet of the protocol, if this side starts the exchange.
    virtual void SendFirst() = 0;
    // Message prefix of the unexpected-state lines ("CChap", "CPap").
    virtual const char* Name() const = 0;
    void RunEvent(DWORD event);
    // Copies a zero-terminated wide field of `chars` characters into 8-bit text of at most
    // size - 1 bytes (a field without terminator is cut at its room); returns the length.
    static DWORD NarrowField(const WCHAR* field, DWORD chars, char* out, DWORD size);
};
