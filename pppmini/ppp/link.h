// CPppLink: what a PPP link offers its control protocols (LCP, IPCP, PAP, CHAP). CPpp is the real
// link; tests put a small link of their own in its place. The values the automata negotiate live
// here with their rules (MRU and local address only change to non-zero values, PFC and ACFC are
// never cleared again); sending, link events and the role are the link's own.
//
// Locking: every automaton of one link runs its handlers, events and time-outs under the link's
// automaton lock (AutomatonLock), so a time-out never runs beside a received frame and two automata
// of one link never take locks in opposite orders.
#pragma once

#include <atomic>

#include "dialparams.h"
#include "plat/sync.h"
#include "plat/types.h"

class CFrame;

class CPppLink {
public:
    CPppLink();
    virtual ~CPppLink();
    CPppLink(const CPppLink&) = delete;
    CPppLink& operator=(const CPppLink&) = delete;

    // Sends one frame; takes ownership of it. False when it could not be handed to the line.
    virtual bool Reply(CFrame* frame) = 0;
    // A link event (PPP_STATE_*); returns LinkFlags.
    virtual DWORD State(DWORD event) = 0;
    // 0 asks, 1 makes the link the server, 2 the client; returns the server flag.
    virtual BYTE ISServer(int mode) = 0;
    // The parameters of the current call (client credentials).
    virtual const DialParams& GetDialParams() = 0;

    int LinkNumber() const { return mLinkNumber; }

    WORD GetMRU() const { return mMRU; }
    void SetMRU(WORD mru) {
        if (mru > 0) mMRU = mru;
    }
    DWORD GetACCM() const { return mACCM; }
    void SetACCM(DWORD accm) { mACCM = accm; }
    bool GetPFC() const { return mPFC; }
    void SetPFC() { mPFC = true; }
    bool GetACFC() const { return mACFC; }
    void SetACFC() { mACFC = true; }
    WORD GetAuthProtocol() const { return mAuthProtocol; }
    void SetAuthProtocol(WORD proto) { mAuthProtocol = proto; }
    // Addresses in host byte order.
    DWORD GetLocalAddress() const { return mLocalAddress; }
    void SetLocalAddress(DWORD addr) {
        if (addr != 0) mLocalAddress = addr;
    }
    DWORD GetPeerAddress() const { return mPeerAddress; }
    void SetPeerAddress(DWORD addr) { mPeerAddress = addr; }

    CRITICAL_SECTION* AutomatonLock() { return &mAutomatonLock; }

protected:
    int mLinkNumber = 0;
    std::atomic<WORD> mMRU{1500};
    std::atomic<DWORD> mACCM{0xFFFFFFFF};
    std::atomic<bool> mPFC{false};
    std::atomic<bool> mACFC{false};
    std::atomic<WORD> mAuthProtocol{0};
    std::atomic<DWORD> mLocalAddress{0};
    std::atomic<DWORD> mPeerAddress{0};
    CRITICAL_SECTION mAutomatonLock;
};
