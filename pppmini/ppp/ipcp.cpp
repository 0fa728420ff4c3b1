/*
 * Negotiates IPCP's address option and reports the protocol's rise and fall to the link. Packets
 * enter through DoFrame and local events through DoEvent; both take the automaton lock and then
 * act according to mState. Our request and the peer's are settled separately, and OPENED is
 * reached, with tlu, once both have been acknowledged. ACKRCVD and ACKSENT record which half is
 * done. Leaving OPENED calls tld, so the link sees each loss of the connection.
 */
#include "ipcp.h"

#include "pppdebug.h"

namespace {

constexpr BYTE kOptAddress = 3;

DWORD be32(const BYTE* p) { return DWORD(p[0]) << 24 | DWORD(p[1]) << 16 | DWORD(p[2]) << 8 | p[3]; }

bool isAddress(COption* o) { return o->Type() == kOptAddress && o->OptDataLength() == 4; }

}  // namespace

CIpcp::CIpcp(CPppLink* link) : CConfigProtocol(link, kIpcp, PPP_PROTO_IPCP, "CIpcp", kRestartTimeout) {
    mRestartTimeout = kRestartTimeout;
    mMaxTerminate = 2;
    mMaxConfigure = 10;
    mMaxFailure = 10;
}

// The thread is stopped while the object is still a whole CIpcp; in a base destructor the
// overrides of this class would already be out of reach.
CIpcp::~CIpcp() { StopTimerThread(); }

void CIpcp::BuildDefaultOptions() {
    DWORD a = mLink->GetLocalAddress();
    BYTE o[6] = {kOptAddress, 6, static_cast<BYTE>(a >> 24), static_cast<BYTE>(a >> 16), static_cast<BYTE>(a >> 8),
                 static_cast<BYTE>(a)};
    COption* opt = NewOption(o, 6);
    if (opt && !mOptions.Append(opt)) delete opt;
}

void CIpcp::tlu() { mLink->State(PPP_STATE_IPCP_UP); }
void CIpcp::tld() { mLink->State(PPP_STATE_IPCP_DOWN); }
void CIpcp::Finished() { mLink->State(PPP_STATE_IPCP_DOWN); }

// Fills an Ack and a Reject side by side and sends on just one. An address option is accepted
// whatever its value, so a Nak is never produced. One other option, or an address of the wrong
// length, is enough for a Reject, which then lists only the refused options. With options 2 and 3
// in the request, the Reject carries option 2 alone. A request without options gets an empty Ack.
CBuffer* CIpcp::EvaluateRequest(const CFrame* request, bool* ack) {
    *ack = false;
    DWORD len = request->ValidPacketLength();
    BYTE id = request->GetIdentifier();
    // Each packet gets the full request length, because either one may end up holding all the
    // options.
    CBuffer* ackP = NewPacket(2, id, len);
    CBuffer* rejP = NewPacket(4, id, len);
    if (!ackP || !rejP) {
        delete ackP;
        delete rejP;
        return nullptr;
    }
    bool rejected = false;
    CBufferList options(DeleteItem);
    ParseOptions(request, options);
    for (CBuffer* b = options.First(); b; b = options.Next()) {
        COption* o = static_cast<COption*>(b);
        if (isAddress(o)) {
            *ackP << static_cast<const CBuffer*>(o);
            mLink->SetPeerAddress(be32(o->OptData()));
        } else {
            *rejP << static_cast<const CBuffer*>(o);
            rejected = true;
        }
    }
    CBuffer* answer = rejected ? rejP : ackP;
    delete (rejected ? ackP : rejP);
    *ack = !rejected;
    SetPacketLength(answer);
    return answer;
}

// The handlers below rely on the checks made here: the frame exists and holds a whole packet. An
// unknown code is answered with a Code-Reject and still counts as handled.
bool CIpcp::DoFrame(CFrame* frame) {
    CAutomatonLock lock(mLink);
    if (!frame || frame->ValidPacketLength() == 0) return false;
    switch (frame->GetCode()) {
    case 1: DoConfigRequest(frame); break;
    case 2: DoConfigAck(frame); break;
    case 3: DoConfigNak(frame); break;
    case 4: DoConfigReject(frame); break;
    case 5: DoTerminateRequest(frame); break;
    case 6: DoTerminateAck(frame); break;
    case 7: DoCodeReject(frame); break;
    default: SendCodeReject(frame); break;
    }
    return true;
}

void CIpcp::DoConfigRequest(CFrame* frame) {
    BYTE id = frame->GetIdentifier();
    if (id == mLastRequestId) return;
    mLastRequestId = id;
    switch (mState) {
    // In CLOSED nobody here has asked for a connection, so the peer is told to stop instead of
    // being negotiated with.
    case SM_STATE_CLOSED:
        SendTerminateAck(id);
        break;
    // The peer may start again from STOPPED: our own request goes out as well, since both
    // directions have to be settled anew.
    case SM_STATE_STOPPED:
        SendConfigRequest();
        mState = AnswerRequest(frame) ? SM_STATE_ACKSENT : SM_STATE_REQSENT;
        break;
    case SM_STATE_CLOSING:
    case SM_STATE_STOPPING:
        break;
    case SM_STATE_REQSENT:
    case SM_STATE_ACKSENT:
        mState = AnswerRequest(frame) ? SM_STATE_ACKSENT : SM_STATE_REQSENT;
        break;
    // Our request is already acknowledged, so an Ack for the peer's completes the negotiation.
    // After a Reject the state stays, waiting for a better request.
    case SM_STATE_ACKRCVD:
        // The Configure-Ack that led here stopped the timer already.
        if (AnswerRequest(frame)) {
            mState = SM_STATE_OPENED;
            tlu();
        }
        break;
    case SM_STATE_OPENED:
        // A new request in OPENED starts the negotiation over; the link hears of the loss before
        // any new packet is sent.
        tld();
        SendConfigRequest();
        mState = AnswerRequest(frame) ? SM_STATE_ACKSENT : SM_STATE_REQSENT;
        break;
    default:
        Unexpected("DoConfigRequest");
        break;
    }
}

void CIpcp::DoConfigAck(CFrame* frame) {
    // Only the answer to the current request counts; a late one to an earlier request must not
    // stop the timer or change the address.
    if (frame->GetIdentifier() != mIdentifier) return;
    StopRequest();
    // As client, the link adopts the address only here, once the peer has confirmed it.
    if (!mLink->ISServer(0)) {
        CBufferList options(DeleteItem);
        ParseOptions(frame, options);
        for (CBuffer* b = options.First(); b; b = options.Next())
            if (isAddress(static_cast<COption*>(b))) mLink->SetLocalAddress(be32(static_cast<COption*>(b)->OptData()));
    }
    // Moved on before the switch, so a request sent there carries a fresh identifier and a
    // repeated Ack no longer matches. The Terminate-Ack therefore takes its identifier from the
    // frame.
    mIdentifier++;
    switch (mState) {
    case SM_STATE_CLOSED:
    case SM_STATE_STOPPED:
        SendTerminateAck(frame->GetIdentifier());
        break;
    case SM_STATE_CLOSING:
    case SM_STATE_STOPPING:
        break;
    case SM_STATE_REQSENT:
        mState = SM_STATE_ACKRCVD;
        break;
    case SM_STATE_ACKRCVD:
        SendConfigRequest();
        mState = SM_STATE_REQSENT;
        break;
    case SM_STATE_ACKSENT:
        mState = SM_STATE_OPENED;
        tlu();
        break;
    case SM_STATE_OPENED:
        tld();
        SendConfigRequest();
        mState = SM_STATE_REQSENT;
        break;
    default:
        Unexpected("DoConfigAck");
        break;
    }
}

void CIpcp::DoConfigNak(CFrame* frame) {
    if (frame->GetIdentifier() != mIdentifier) return;
    StopRequest();
    BuildOptionList(frame);
    if (!mLink->ISServer(0)) {
        // The client takes the address the server suggests.
        CBufferList options(DeleteItem);
        ParseOptions(frame, options);
        while (CBuffer* b = options.TakeHead()) {
            // Once Append succeeds the item belongs to mOptions; otherwise it is still ours and
            // has to be deleted.
            if (isAddress(static_cast<COption*>(b)) && mOptions.Append(b)) continue;
            delete b;
        }
    }
    mIdentifier++;
    switch (mState) {
    case SM_STATE_CLOSED:
    case SM_STATE_STOPPED:
        SendTerminateAck(frame->GetIdentifier());
        break;
    case SM_STATE_CLOSING:
    case SM_STATE_STOPPING:
        break;
    case SM_STATE_REQSENT:
    case SM_STATE_ACKRCVD:
        SendConfigRequest();
        mState = SM_STATE_REQSENT;
        break;
    // The peer's request stays acknowledged, so the state is kept while ours is tried again.
    case SM_STATE_ACKSENT:
        SendConfigRequest();
        break;
    case SM_STATE_OPENED:
        tld();
        SendConfigRequest();
        mState = SM_STATE_REQSENT;
        break;
    default:
        Unexpected("DoConfigNak");
        break;
    }
}

void CIpcp::DoConfigReject(CFrame* frame) {
    // Only the identifier moves on; the timer keeps repeating the saved request.
    if (frame->GetIdentifier() == mIdentifier) mIdentifier++;
}

void CIpcp::DoTerminateRequest(CFrame* frame) {
    BYTE id = frame->GetIdentifier();
    switch (mState) {
    case SM_STATE_CLOSED:
    case SM_STATE_STOPPED:
    case SM_STATE_CLOSING:
    case SM_STATE_STOPPING:
    case SM_STATE_REQSENT:
        SendTerminateAck(id);
        break;
    // A half-finished negotiation loses the half already agreed and falls back to REQSENT.
    case SM_STATE_ACKRCVD:
    case SM_STATE_ACKSENT:
        SendTerminateAck(id);
        mState = SM_STATE_REQSENT;
        break;
    // The peer is ending the connection, so it gets an acknowledgement and no Terminate-Request of
    // our own.
    case SM_STATE_OPENED:
        tld();
        mRestartCounter = 0;
        SendTerminateAck(id);
        mState = SM_STATE_STOPPING;
        break;
    default:
        Unexpected("DoTerminateRequest");
        break;
    }
}

// The identifier is not compared, so any Terminate-Ack completes a shutdown: CLOSING ends in
// CLOSED, STOPPING in STOPPED.
void CIpcp::DoTerminateAck(CFrame*) {
    switch (mState) {
    case SM_STATE_CLOSING:
        StopRequest();
        mState = SM_STATE_CLOSED;
        break;
    case SM_STATE_STOPPING:
        StopRequest();
        mState = SM_STATE_STOPPED;
        break;
    case SM_STATE_REQSENT:
    case SM_STATE_ACKRCVD:
        mState = SM_STATE_REQSENT;
        break;
    case SM_STATE_OPENED:
        tld();
        SendConfigRequest();
        mState = SM_STATE_STOPPED;
        break;
    case SM_STATE_CLOSED:
    case SM_STATE_STOPPED:
    case SM_STATE_ACKSENT:
        break;
    default:
        Unexpected("DoTerminateAck");
        break;
    }
}

// The rejected code is not examined. A Code-Reject ends whatever is under way, in CLOSED if a
// close was requested and in STOPPED otherwise.
void CIpcp::DoCodeReject(CFrame*) {
    switch (mState) {
    case SM_STATE_CLOSED:
    case SM_STATE_STOPPED:
        break;
    case SM_STATE_CLOSING:
        mState = SM_STATE_CLOSED;
        break;
    case SM_STATE_STOPPING:
    case SM_STATE_REQSENT:
    case SM_STATE_ACKRCVD:
    case SM_STATE_ACKSENT:
        mState = SM_STATE_STOPPED;
        break;
    case SM_STATE_OPENED:
        tld();
        mState = SM_STATE_STOPPED;
        break;
    default:
        Unexpected("DoCodeReject");
        break;
    }
}

// The reopen path calls DoEvent again with the lock held, so the lock has to allow nesting on one
// thread.
void CIpcp::DoEvent(DWORD event) {
    CAutomatonLock lock(mLink);
    switch (event) {
    case SM_EVENT_UP:
        if (mState == SM_STATE_INITIAL) {
            mState = SM_STATE_CLOSED;
        } else if (mState == SM_STATE_STARTING) {
            // Each negotiation starts from the default list, so changes made by Naks or Rejects in
            // an earlier one are not carried over.
            BuildOptionList();
            SendConfigRequest();
            mState = SM_STATE_REQSENT;
        } else {
            PppDbg("&&& !!! CIpcp::DoEvent() : INTERNAL ERROR - SM_EVENT_UP unexpected state %d\r\n",
                   static_cast<int>(mState.load()));
        }
        break;
    case SM_EVENT_DOWN:
        switch (mState) {
        // The state after DOWN remembers whether a connection is still wanted: INITIAL if not,
        // STARTING if the next UP should negotiate at once.
        case SM_STATE_CLOSED:
        case SM_STATE_CLOSING:
            mState = SM_STATE_INITIAL;
            break;
        case SM_STATE_STOPPED:
        case SM_STATE_STOPPING:
        case SM_STATE_REQSENT:
        case SM_STATE_ACKRCVD:
        case SM_STATE_ACKSENT:
            mState = SM_STATE_STARTING;
            break;
        case SM_STATE_OPENED:
            SendTerminateRequest();
            tld();
            mState = SM_STATE_STARTING;
            break;
        default:
            PppDbg("&&& !!! CIpcp::DoEvent() : INTERNAL ERROR - SM_EVENT_DOWN unexpected state %d\r\n",
                   static_cast<int>(mState.load()));
            break;
        }
        break;
    case SM_EVENT_OPEN:
        switch (mState) {
        case SM_STATE_INITIAL:
            mState = SM_STATE_STARTING;
            break;
        case SM_STATE_CLOSED:
            BuildOptionList();
            SendConfigRequest();
            mState = SM_STATE_REQSENT;
            break;
        case SM_STATE_CLOSING:
        case SM_STATE_STOPPING:
            // DOWN would take CLOSING to INITIAL, and UP from there only to CLOSED. As STOPPING it
            // goes to STARTING instead, and UP then sends a request and reaches REQSENT.
            mState = SM_STATE_STOPPING;
            [[fallthrough]];
        case SM_STATE_STOPPED:
        case SM_STATE_OPENED:
            DoEvent(SM_EVENT_DOWN);
            DoEvent(SM_EVENT_UP);
            break;
        // In STARTING, REQSENT, ACKRCVD and ACKSENT the opening is already in progress.
        default:
            break;
        }
        break;
    case SM_EVENT_CLOSE:
        switch (mState) {
        case SM_STATE_STARTING:
            mState = SM_STATE_INITIAL;
            break;
        case SM_STATE_STOPPED:
            mState = SM_STATE_CLOSED;
            break;
        // The shutdown is already running; only its end changes, from STOPPED to CLOSED.
        case SM_STATE_STOPPING:
            mState = SM_STATE_CLOSING;
            break;
        case SM_STATE_REQSENT:
        case SM_STATE_ACKRCVD:
        case SM_STATE_ACKSENT:
            SendTerminateRequest();
            mState = SM_STATE_CLOSING;
            break;
        case SM_STATE_OPENED:
            tld();
            SendTerminateRequest();
            mState = SM_STATE_CLOSING;
            break;
        default:
            break;
        }
        break;
    default:
        break;
    }
}
