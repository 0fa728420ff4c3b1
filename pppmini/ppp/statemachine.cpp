/*
 * Keeps one outstanding request going until it is answered or its tries run out. SendRequest saves
 * a clone, sends the packet and arms the timer; timerLoop waits on its own thread and calls
 * OnTimeout under the link's automaton lock, which resends a clone or ends with Finished.
 * StopRequest calls this off. The armed flag, the counter and the generation tell the thread
 * whether an expiry still counts.
 */
#include "statemachine.h"

#include <new>

#include "pppdebug.h"

CStateMachine::CStateMachine(CPppLink* link, WORD protocolId) : mLink(link), mProtocolId(protocolId) {
    // Both events reset themselves after releasing one wait and stay signalled until then, so a
    // start or stop just before the thread waits is not lost.
    mStopEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    mStartEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!mStopEvent || !mStartEvent) {
        PppDbg("&&& !!! CStateMachine(%d)::CStateMachine() : failed to create timeout event(s)\r\n", mProtocolId);
        mError = PPP_ERR_SM_EVENTS;
    } else {
        // Set before the thread exists, so a destructor that follows at once still waits for it.
        mTimerRunning = 1;
        mThread = CreateThread(nullptr, 0, timerThread, this, 0, nullptr);
        if (!mThread) {
            mTimerRunning = 0;
            PppDbg("&&& !!! CStateMachine(%d)::CStateMachine() : failed to create timeout thread\r\n", mProtocolId);
            mError = PPP_ERR_SM_THREAD;
        }
    }
    ResetAutomaton();
}

CStateMachine::~CStateMachine() {
    StopTimerThread();
    if (mStopEvent) CloseHandle(mStopEvent);
    if (mStartEvent) CloseHandle(mStartEvent);
    delete mSaved;
}

void CStateMachine::StopTimerThread() {
    if (!mThread) return;
    mTimerRunning = 0;
    SetEvent(mStopEvent);
    // The thread acknowledges by ending; waiting on it needs no clock.
    WaitForSingleObject(mThread, INFINITE);
    CloseHandle(mThread);
    mThread = nullptr;
}

bool CStateMachine::DoFrame(CBuffer* buffer) {
    if (!buffer) return false;
    CAutomatonLock lock(mLink);
    CFrame frame(buffer);
    return DoFrame(&frame);
}

void CStateMachine::ResetAutomaton() {
    CAutomatonLock lock(mLink);
    mState = SM_STATE_INITIAL;
    mRestartCounter = 0;
    DropSaved();
    StopTimer();
    mLastRequestId = 0xFF;
    mIdentifier = 0;
}

void CStateMachine::StartTimer() {
    // The new number turns an expiry that is already waiting for the lock into a stale one.
    mGeneration++;
    mArmed = true;
    if (mStartEvent) SetEvent(mStartEvent);
}

void CStateMachine::StopTimer() {
    mGeneration++;
    mArmed = false;
    mRestartCounter = 0;
    if (mStopEvent) SetEvent(mStopEvent);
}

DWORD CStateMachine::timerThread(LPVOID self) { return static_cast<CStateMachine*>(self)->timerLoop(); }

bool CStateMachine::lockForTimeout() {
    CRITICAL_SECTION* cs = mLink->AutomatonLock();
    // The lock may be held by a thread that is destroying this automaton and waits for us: keep
    // trying, and give up once the destructor has asked the thread to end (it signals stop).
    HANDLE events[2] = {mStopEvent, mStartEvent};
    for (int tries = 0; !TryEnterCriticalSection(cs); tries++) {
        if (!mTimerRunning) return false;
        // A start or stop signal used up by this wait does no harm, because timerLoop reads the
        // flags and the counter again before its next wait.
        if (tries < 64)
            Sleep(0);
        else
            WaitForMultipleObjects(2, events, FALSE, 1);
    }
    return true;
}

DWORD CStateMachine::timerLoop() {
    HANDLE events[2] = {mStopEvent, mStartEvent};
    while (mTimerRunning) {
        if (!mArmed || mRestartCounter == 0) {
            WaitForMultipleObjects(2, events, FALSE, INFINITE);
            continue;
        }
        DWORD generation = mGeneration;
        DWORD r = WaitForMultipleObjects(2, events, FALSE, mRestartTimeout);
        if (r != WAIT_TIMEOUT) continue;  // started anew or stopped: look again
        if (!lockForTimeout()) break;
        // An answer may have come in while the thread waited for the lock. With generation 5 noted
        // before the wait and 6 now, the expiry is dropped.
        if (mTimerRunning && mArmed && generation == mGeneration && mRestartCounter != 0) OnTimeout();
        LeaveCriticalSection(mLink->AutomatonLock());
    }
    mTimerRunning = 1;  // acknowledgement
    return 0;
}

void CStateMachine::OnTimeout() {
    CAutomatonLock lock(mLink);
    // Without a saved packet, as after a failed resend, the timer is disarmed and the thread goes
    // back to its unlimited wait.
    if (!mSaved) {
        mRestartCounter = 0;
        StopTimer();
        return;
    }
    if (mRestartCounter > 0) mRestartCounter--;
    if (mRestartCounter == 0) {
        DropSaved();
        DoTimeOut(false);
        Finished();
        return;
    }
    // Reply takes ownership of its packet, so a clone goes out and the saved one stays for the
    // next round.
    CBuffer* resend = mSaved->Clone();
    if (resend && Reply(resend)) {
        // The timer needs no new start: it is still armed with a counter above 0, so timerLoop
        // waits again.
        DoTimeOut(true);
    } else {
        DoTimeOut(false);
        DropSaved();
        Finished();
    }
}

void CStateMachine::DoTimeOut(bool plus) {
    switch (mState) {
    case SM_STATE_CLOSING:
        if (!plus) mState = SM_STATE_CLOSED;
        break;
    case SM_STATE_STOPPING:
        if (!plus) mState = SM_STATE_STOPPED;
        break;
    case SM_STATE_REQSENT:
        if (!plus) mState = SM_STATE_STOPPED;
        break;
    case SM_STATE_ACKRCVD:
        // After a resend the Ack already received no longer counts, and the peer has to
        // acknowledge again.
        mState = plus ? SM_STATE_REQSENT : SM_STATE_STOPPED;
        break;
    case SM_STATE_ACKSENT:
        if (!plus) mState = SM_STATE_STOPPED;
        break;
    default:
        PppDbg("&&& !!! CStateMachine(%d)::DoTimeOut() : unexpected state %d\r\n", mProtocolId,
               static_cast<int>(mState.load()));
        break;
    }
}

void CStateMachine::SendRequest(CBuffer* packet, DWORD counter, DWORD timeout) {
    if (!packet) return;
    mRestartCounter = counter;
    DropSaved();
    // Cloned before Reply takes the packet away.
    mSaved = packet->Clone();
    Reply(packet);
    mRestartTimeout = timeout;
    StartTimer();
}

void CStateMachine::StopRequest() {
    StopTimer();
    DropSaved();
}

void CStateMachine::DropSaved() {
    delete mSaved;
    mSaved = nullptr;
}

// The length field starts as 4, the bare header, so a caller that appends data calls
// SetPacketLength afterwards. Returns null when no storage can be had.
CBuffer* CStateMachine::NewPacket(BYTE code, BYTE id, DWORD capacity) {
    CBuffer* p = new (std::nothrow) CBuffer(capacity < 4 ? 4 : capacity);
    if (!p) return nullptr;
    if (p->GetState() == CBuffer::kNoStorage) {
        delete p;
        return nullptr;
    }
    *p << code << id << static_cast<BYTE>(0) << static_cast<BYTE>(4);
    return p;
}

void CStateMachine::SetPacketLength(CBuffer* packet) {
    if (!packet || packet->Length() < 4) return;
    // High byte first: a packet of 15 bytes gets 00 0F.
    packet->Data()[2] = static_cast<BYTE>(packet->Length() >> 8);
    packet->Data()[3] = static_cast<BYTE>(packet->Length());
}
