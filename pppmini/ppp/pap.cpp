/*
 * Runs the client half of a password login: SendFirst starts the request, the base class's saved
 * copy and timer repeat it, and DoFrame ends it on an Ack or a Nak. Frames and events enter under
 * the link's automaton lock. A Nak and a run-out timer, which arrives through Finished, both
 * report PPP_STATE_AUTH_FAILED to the link.
 */
#include "pap.h"

#include <cstring>
#include <new>

#include "pppdebug.h"

CPap::CPap(CPppLink* link) : CAuthenticator(link, kPap) {
    mRestartTimeout = kRestartTimeout;
    mMaxTerminate = 2;
    mMaxConfigure = 3;
    mMaxFailure = 10;
}

// The timer thread calls the virtual Reply and Finished, so it has to end while this class's
// overrides still exist.
CPap::~CPap() { StopTimerThread(); }

bool CPap::Reply(CBuffer* packet) {
    CFrame* frame = new (std::nothrow) CFrame(packet, mLink, PPP_PROTO_PAP);
    if (!frame) return false;
    if (frame->GetError() || frame->GetState() == CBuffer::kNoStorage) {
        PppDbg("&&& !!! CPap::Reply() : creating reply frame failed, error #%d\r\n", frame->GetError());
        delete frame;
        return false;
    }
    return mLink->Reply(frame);
}

void CPap::Finished() { mLink->State(PPP_STATE_AUTH_FAILED); }

void CPap::SendFirst() {
    if (!mLink->ISServer(0)) SendAuthenticateRequest();
}

void CPap::SendAuthenticateRequest() {
    const DialParams& dp = mLink->GetDialParams();
    char user[64], password[64];
    DWORD ul = NarrowField(dp.UserName, 32, user, sizeof user);
    DWORD pl = NarrowField(dp.PassWord, 64, password, sizeof password);
    // Four header bytes and two count bytes make the 6: lengths of 3 and 6 give a packet of 15.
    CBuffer* p = NewPacket(1, mIdentifier, 6 + ul + pl);
    if (p) {
        *p << static_cast<BYTE>(ul);
        p->Append(reinterpret_cast<const BYTE*>(user), ul);
        *p << static_cast<BYTE>(pl);
        p->Append(reinterpret_cast<const BYTE*>(password), pl);
        SetPacketLength(p);
    }
    memset(password, 0, sizeof password);
    if (!p) return;
    // Three sends in all: the timer repeats the saved copy with the counter at 2 and at 1, and
    // gives up at 0.
    SendRequest(p, mMaxConfigure, kRequestTimeout);
}

bool CPap::DoFrame(CFrame* frame) {
    CAutomatonLock lock(mLink);
    if (!frame || frame->ValidPacketLength() == 0) return false;
    switch (frame->GetCode()) {
    case 2:
        // Only the side that asked to be authenticated can be told it passed; a server never
        // sent an Authenticate-Request, so an Ack there proves nothing.
        if (mLink->ISServer(0)) break;
        StopRequest();
        mState = SM_STATE_OPENED;
        mLink->State(PPP_STATE_AUTH_OK);
        break;
    case 3:
        StopRequest();  // a definite answer: no more retransmissions of the password
        mLink->State(PPP_STATE_AUTH_FAILED);
        break;
    default:
        break;  // Authenticate-Request and unknown codes
    }
    return true;
}

void CPap::DoEvent(DWORD event) {
    CAutomatonLock lock(mLink);
    RunEvent(event);
}
