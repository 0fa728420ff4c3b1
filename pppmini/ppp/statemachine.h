// CStateMachine: the RFC 1661 option-negotiation automaton shared by LCP, IPCP, PAP and CHAP. It
// keeps the state, identifiers, restart counter, the last request (for retransmission) and the
// restart timer with its own thread; the subclasses add their packets and transitions.
//
// All entry points (frames, events, time-outs) run under the link's automaton lock, so they never
// overlap. The timer's waits run on the platform clock, which tests may speed up or drive.
#pragma once

#include <atomic>

#include "buffer.h"
#include "frame.h"
#include "link.h"
#include "plat/sync.h"
#include "plat/types.h"
#include "pppdefs.h"

class CStateMachine {
public:
    // Protocol identities (used in messages).
    static constexpr WORD kLcp = 1;
    static constexpr WORD kIpcp = 2;
    static constexpr WORD kChap = 3;
    static constexpr WORD kPap = 4;

    CStateMachine(CPppLink* link, WORD protocolId);
    virtual ~CStateMachine();
    CStateMachine(const CStateMachine&) = delete;
    CStateMachine& operator=(const CStateMachine&) = delete;

    // A received frame buffer: taken over as a frame (no copy), handled, destroyed.
    virtual bool DoFrame(CBuffer* buffer);
    virtual bool DoFrame(CFrame* frame) = 0;
    virtual void DoEvent(DWORD event) = 0;
    // The send slot: frames the packet for the class's protocol and hands it to the link.
    // Takes ownership of the packet.
    virtual bool Reply(CBuffer* packet) = 0;
    // This-layer-finished, after the restart counter ran out.
    virtual void Finished() = 0;

    void Up() { DoEvent(SM_EVENT_UP); }
    void Down() { DoEvent(SM_EVENT_DOWN); }
    void Open() { DoEvent(SM_EVENT_OPEN); }
    void Close() { DoEvent(SM_EVENT_CLOSE); }

    DWORD GetState() const { return mState; }
    DWORD GetError() const { return mError; }
    WORD GetProtocolId() const { return mProtocolId; }
    BYTE GetIdentifier() const { return mIdentifier; }
    BYTE GetLastRequestId() const { return mLastRequestId; }
    DWORD GetRestartCounter() const { return mRestartCounter; }
    DWORD GetRestartTimeout() const { return mRestartTimeout; }
    const CBuffer* GetSavedPacket() const { return mSaved; }
    WORD MaxTerminate() const { return mMaxTerminate; }
    WORD MaxConfigure() const { return mMaxConfigure; }
    WORD MaxFailure() const { return mMaxFailure; }

    void StartTimer();
    void StopTimer();
    void OnTimeout();
    // The time-out transitions: plus = counter still positive, else expired.
    void DoTimeOut(bool plus);
    void ResetAutomaton();

protected:
    // Ends the timer thread. Every concrete class calls it first in its destructor, so no time-out
    // reaches a half-destroyed automaton.
    void StopTimerThread();
    // Sends a request that the timer repeats: counter, saved clone, send, time-out, timer.
    void SendRequest(CBuffer* packet, DWORD counter, DWORD timeout);
    // The answer to the saved request arrived.
    void StopRequest();
    void DropSaved();
    CBuffer* NewPacket(BYTE code, BYTE id, DWORD capacity);
    // Writes the length field (bytes 2-3) of a packet being built.
    static void SetPacketLength(CBuffer* packet);

    DWORD mError = 0;
    CPppLink* mLink;
    WORD mProtocolId;
    std::atomic<DWORD> mState{SM_STATE_INITIAL};
    BYTE mLastRequestId = 0xFF;
    BYTE mIdentifier = 0;
    std::atomic<DWORD> mRestartTimeout{3000};
    std::atomic<DWORD> mRestartCounter{0};
    CBuffer* mSaved = nullptr;
    WORD mMaxTerminate = 2;
    WORD mMaxConfigure = 10;
    WORD mMaxFailure = 10;

private:
    static DWORD timerThread(LPVOID self);
    DWORD timerLoop();
    // Takes the automaton lock for a time-out; false when the automaton is being destroyed.
    bool lockForTimeout();

    std::atomic<BYTE> mTimerRunning{0};
    HANDLE mStopEvent = nullptr;
    HANDLE mStartEvent = nullptr;
    HANDLE mThread = nullptr;
    // Armed while a restart wait is wanted; the generation tells a stale expiry from a live one.
    std::atomic<bool> mArmed{false};
    std::atomic<DWORD> mGeneration{0};
};

// Holds the link's automaton lock for one entry point.
class CAutomatonLock {
public:
    explicit CAutomatonLock(CPppLink* link) : mCs(link->AutomatonLock()) { EnterCriticalSection(mCs); }
    ~CAutomatonLock() { LeaveCriticalSection(mCs); }
    CAutomatonLock(const CAutomatonLock&) = delete;
    CAutomatonLock& operator=(const CAutomatonLock&) = delete;

private:
    CRITICAL_SECTION* mCs;
};
