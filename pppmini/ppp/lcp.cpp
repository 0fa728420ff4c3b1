/*
 * Runs the link negotiation as a state machine. DoFrame takes the peer's packets and dispatches on
 * their code, DoEvent takes up, down, open and close, and both move mState under the link's
 * automaton lock. The layer opens once two halves are done, in either order: the peer has
 * acknowledged our Configure-Request and we have acknowledged the peer's. Agreed values are stored
 * on the CPppLink, which also hears through State when the layer comes up, goes down or should
 * hang up.
 */
#include "lcp.h"

#include "pppdebug.h"

namespace {

constexpr BYTE kOptMRU = 1;
constexpr BYTE kOptACCM = 2;
constexpr BYTE kOptAuth = 3;
constexpr BYTE kOptPFC = 7;
constexpr BYTE kOptACFC = 8;

// Each row is a whole option as sent: type, length counting these first two octets, then the data.
// Shorter rows are filled up with zeros, so the second octet and not the row size tells where an
// option ends.
const BYTE kDefaultOptions[][6] = {
    {0x02, 0x06, 0x00, 0x00, 0x00, 0x00},  // ACCM 0: no characters need stuffing towards us
    {0x07, 0x02},                          // PFC
    {0x08, 0x02},                          // ACFC
    {0x03, 0x05, 0xC2, 0x23, 0x05},        // CHAP with MD5 (only the server asks for it)
};

WORD be16(const BYTE* p) { return static_cast<WORD>(p[0] << 8 | p[1]); }
// The casts come before the shifts because a BYTE promotes to signed int, where an octet of 0x80
// or more shifted left by 24 would not fit.
DWORD be32(const BYTE* p) { return DWORD(p[0]) << 24 | DWORD(p[1]) << 16 | DWORD(p[2]) << 8 | p[3]; }

}  // namespace

CLcp::CLcp(CPppLink* link) : CConfigProtocol(link, kLcp, PPP_PROTO_LCP, "CLcp", kRestartTimeout) {
    mRestartTimeout = kRestartTimeout;
    mMaxTerminate = 2;
    mMaxConfigure = 10;
    mMaxFailure = 10;
}

// The timer thread is stopped here, while the object is still a complete CLcp; after this body,
// virtual calls no longer reach the overrides of this class.
CLcp::~CLcp() { StopTimerThread(); }

void CLcp::BuildDefaultOptions() {
    for (const BYTE* o : kDefaultOptions) {
        COption* opt = NewOption(o, o[1]);
        // An option that the list did not take still belongs to this method and must be freed
        // here.
        if (opt && !mOptions.Append(opt)) delete opt;
    }
}

// Lets every option through except authentication, which depends on the role. Mode 0 only asks the
// link for its role and does not change it.
bool CLcp::OptionWanted(COption* option) {
    if (option->Type() != kOptAuth) return true;
    return mLink->ISServer(0) != 0;
}

void CLcp::tlu() { mLink->State(PPP_STATE_LCP_UP); }
void CLcp::tld() { mLink->State(PPP_STATE_LCP_DOWN); }
void CLcp::hangup() { mLink->State(PPP_STATE_HANGUP); }
void CLcp::Finished() { mLink->State(PPP_STATE_LCP_DOWN); }

// Builds Ack, Nak and Reject side by side and sorts each option of the peer's request into one of
// them, then keeps one packet and frees the others. Accepted values are stored on the link as each
// option is read, before the final answer is known. The caller owns the returned packet; null
// means that a packet could not be allocated.
CBuffer* CLcp::EvaluateRequest(const CFrame* request, bool* ack) {
    *ack = false;
    DWORD len = request->ValidPacketLength();
    BYTE id = request->GetIdentifier();
    // Room for every option answered plus our own Authentication-Protocol option per Nak.
    DWORD room = len + 64;
    CBuffer* answers[3] = {NewPacket(2, id, room), NewPacket(3, id, room), NewPacket(4, id, room)};
    CBuffer*& ackP = answers[0];
    CBuffer*& nakP = answers[1];
    CBuffer*& rejP = answers[2];
    if (!ackP || !nakP || !rejP) {
        // Some of the three may exist although another failed; deleting a null entry does nothing.
        for (CBuffer* b : answers) delete b;
        return nullptr;
    }
    bool naked = false, rejected = false;
    auto reject = [&](COption* o) {
        *rejP << static_cast<const CBuffer*>(o);
        rejected = true;
    };
    CBufferList options(DeleteItem);
    ParseOptions(request, options);
    for (CBuffer* b = options.First(); b; b = options.Next()) {
        COption* o = static_cast<COption*>(b);
        const BYTE* d = o->OptData();
        DWORD dl = o->OptDataLength();
        switch (o->Type()) {
        case kOptMRU: {
            // The data length is checked before the value is read, since be16 takes two octets
            // unconditionally.
            if (dl != 2) {
                reject(o);  // malformed
                break;
            }
            WORD mru = be16(d);
            if (mru <= kMaxMRU) {
                *ackP << static_cast<const CBuffer*>(o);
                mLink->SetMRU(mru);
            } else {
                *nakP << kOptMRU << o->OptLength() << static_cast<BYTE>(0x05) << static_cast<BYTE>(0xDC);
                naked = true;
            }
            break;
        }
        case kOptACCM:
            if (dl != 4) {
                reject(o);
                break;
            }
            *ackP << static_cast<const CBuffer*>(o);
            mLink->SetACCM(be32(d));
            break;
        case kOptAuth: {
            // With fewer than two data octets there is no protocol number to read; 0 matches
            // neither protocol below, so such an option falls through to the Nak or Reject branch.
            WORD proto = dl >= 2 ? be16(d) : 0;
            if (dl == 2 && proto == PPP_PROTO_PAP) {
                *ackP << static_cast<const CBuffer*>(o);
                mLink->SetAuthProtocol(PPP_PROTO_PAP);
            } else if (dl == 3 && proto == PPP_PROTO_CHAP && d[2] == 5) {
                *ackP << static_cast<const CBuffer*>(o);
                mLink->SetAuthProtocol(PPP_PROTO_CHAP);
            } else {
                // A Nak has to name something acceptable, so it carries the authentication option
                // from our own list. If that list holds none, there is nothing to offer and the
                // option is rejected.
                CBuffer* ours = nullptr;
                for (CBuffer* m = mOptions.First(); m && !ours; m = mOptions.Next())
                    if (static_cast<COption*>(m)->Type() == kOptAuth) ours = m;
                if (ours) {
                    *nakP << static_cast<const CBuffer*>(ours);
                    naked = true;
                } else {
                    reject(o);
                }
            }
            break;
        }
        case kOptPFC:
            *ackP << static_cast<const CBuffer*>(o);
            mLink->SetPFC();
            break;
        case kOptACFC:
            *ackP << static_cast<const CBuffer*>(o);
            mLink->SetACFC();
            break;
        default:
            reject(o);
            break;
        }
    }
    CBuffer* answer;
    // Reject outranks Nak and Nak outranks Ack. A request with an acceptable MRU, an MRU-style Nak
    // and one unknown option is answered by a Reject naming only the unknown one. A request
    // without options is acknowledged, as neither flag gets set.
    if (rejected) {
        answer = rejP;
        rejP = nullptr;
    } else if (naked) {
        answer = nakP;
        nakP = nullptr;
    } else {
        answer = ackP;
        ackP = nullptr;
        *ack = true;
    }
    // The chosen packet's slot was set to null through its reference, so this loop frees just the
    // two that are not sent.
    for (CBuffer* b : answers) delete b;
    SetPacketLength(answer);
    return answer;
}

// Returns false only for a null frame or one without a valid packet; a packet that is ignored in
// the current state or has an unknown code still counts as handled.
bool CLcp::DoFrame(CFrame* frame) {
    CAutomatonLock lock(mLink);
    if (!frame || frame->ValidPacketLength() == 0) return false;  // not a whole packet
    switch (frame->GetCode()) {
    case 1: DoConfigRequest(frame); break;
    case 2: DoConfigAck(frame); break;
    case 3: DoConfigNak(frame); break;
    case 4: DoConfigReject(frame); break;
    case 5: DoTerminateRequest(frame); break;
    case 6: DoTerminateAck(frame); break;
    case 7: DoCodeReject(frame); break;
    case 8: break;   // Protocol-Reject
    case 9:
        // Echo-Requests are answered in the opened state only and dropped silently in the others.
        if (mState == SM_STATE_OPENED) SendEchoReply(frame);
        break;
    case 10: break;  // Echo-Reply
    case 11: break;  // Discard-Request
    default: SendCodeReject(frame); break;
    }
    return true;
}

void CLcp::DoConfigRequest(CFrame* frame) {
    BYTE id = frame->GetIdentifier();
    if (id == mLastRequestId) return;  // duplicates and retransmissions are not answered again
    mLastRequestId = id;
    switch (mState) {
    case SM_STATE_CLOSED:
        SendTerminateAck(id);
        break;
    case SM_STATE_STOPPED:
        // Our own request goes out first, as both directions have to be negotiated afresh; the
        // answer to the peer then decides whether its half is already done.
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
    case SM_STATE_ACKRCVD:
        // Our request was acknowledged earlier, so acknowledging the peer's completes the
        // negotiation. With a Nak or Reject the state stays as it is, and the peer's next request
        // gets another try.
        if (AnswerRequest(frame)) {
            StopTimer();
            mState = SM_STATE_OPENED;
            tlu();
        }
        break;
    case SM_STATE_OPENED:
        // The link hears that the layer is down before the new negotiation starts.
        tld();
        SendConfigRequest();
        mState = AnswerRequest(frame) ? SM_STATE_ACKSENT : SM_STATE_REQSENT;
        break;
    default:
        Unexpected("DoConfigRequest");
        break;
    }
}

void CLcp::DoConfigAck(CFrame* frame) {
    // Only the answer to the outstanding request counts; its identifier is the current
    // mIdentifier.
    if (frame->GetIdentifier() != mIdentifier) return;
    StopRequest();
    CBufferList options(DeleteItem);
    ParseOptions(frame, options);
    for (CBuffer* b = options.First(); b; b = options.Next()) {
        COption* o = static_cast<COption*>(b);
        switch (o->Type()) {
        case kOptAuth:
            // The length check keeps be16 from reading past a short option.
            if (o->OptDataLength() >= 2) mLink->SetAuthProtocol(be16(o->OptData()));
            break;
        case kOptPFC: mLink->SetPFC(); break;
        case kOptACFC: mLink->SetACFC(); break;
        default: break;
        }
    }
    // After this step a repeated copy of the same Ack no longer matches. If the request had number
    // 5, the next valid answer must carry 6.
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

void CLcp::DoConfigNak(CFrame* frame) {
    if (frame->GetIdentifier() != mIdentifier) return;
    StopRequest();
    mIdentifier++;
    // The list is rebuilt from the Nak before the switch, so that the requests sent below carry
    // the changed options.
    BuildOptionList(frame);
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
    // The peer's request stays acknowledged, so only our half is repeated and the state is kept.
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

void CLcp::DoConfigReject(CFrame* frame) {
    if (frame->GetIdentifier() != mIdentifier) {
        PppDbg("&&& *** CLcp::DoConfigReject() : received unsolicited packet ID %d\r\n", frame->GetIdentifier());
        return;
    }
    mIdentifier++;
    BuildOptionList(frame);
    CBuffer* p = NewPacket(1, mIdentifier, 4);
    if (!p) return;
    DropSaved();
    // A copy is kept because sending gives the packet itself away.
    mSaved = p->Clone();
    Reply(p);
    mRestartTimeout = kRestartTimeout;
    StartTimer();
}

void CLcp::DoTerminateRequest(CFrame* frame) {
    BYTE id = frame->GetIdentifier();
    switch (mState) {
    case SM_STATE_CLOSED:
    case SM_STATE_STOPPED:
    case SM_STATE_CLOSING:
    case SM_STATE_STOPPING:
    case SM_STATE_REQSENT:
        SendTerminateAck(id);
        break;
    case SM_STATE_ACKRCVD:
    case SM_STATE_ACKSENT:
        // An agreement reached in one direction is void once the peer wants to terminate, hence
        // the step back to REQSENT.
        SendTerminateAck(id);
        mState = SM_STATE_REQSENT;
        break;
    case SM_STATE_OPENED:
        tld();
        mRestartCounter = 0;
        SendTerminateAck(id);
        mState = SM_STATE_STOPPING;
        break;
    default:
        PppDbg("&&& !!! CLcp::DoTerminateRequest() : INTERNAL ERROR - unexpected state %d\r\n",
               static_cast<int>(mState.load()));
        break;
    }
}

void CLcp::DoTerminateAck(CFrame*) {
    switch (mState) {
    // Only a close from our side ends in a hangup. In STOPPING the automaton goes to STOPPED,
    // where a new Configure-Request from the peer can start it again.
    case SM_STATE_CLOSING:
        StopRequest();  // the answer to our Terminate-Request
        mState = SM_STATE_CLOSED;
        hangup();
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
        PppDbg("&&& !!! CLcp::DoTerminateAck() : INTERNAL ERROR - unexpected state %d\r\n",
               static_cast<int>(mState.load()));
        break;
    }
}

// The rejected code is not examined; the outcome depends on the state alone.
void CLcp::DoCodeReject(CFrame*) {
    switch (mState) {
    case SM_STATE_CLOSED:
    case SM_STATE_CLOSING:
        mState = SM_STATE_CLOSED;
        hangup();
        break;
    case SM_STATE_STOPPED:
    case SM_STATE_STOPPING:
    case SM_STATE_REQSENT:
    case SM_STATE_ACKRCVD:
    case SM_STATE_ACKSENT:
        mState = SM_STATE_STOPPED;
        break;
    case SM_STATE_OPENED:
        tld();
        SendTerminateRequest();
        mState = SM_STATE_STOPPING;
        break;
    default:
        PppDbg("&&& !!! CLcp::DoCodeReject() : INTERNAL ERROR - unexpected state %d\r\n",
               static_cast<int>(mState.load()));
        break;
    }
}

void CLcp::SendEchoReply(const CFrame* frame) {
    DWORD len = frame->ValidPacketLength();
    // Keeps the reply below the peer's MRU but never shorter than its 4 header octets. With an MRU
    // of 1500, a request of 1600 octets is answered with 1492, of which 1488 are copied data.
    DWORD room = mLink->GetMRU() > 8 ? mLink->GetMRU() - 8u : 4u;
    if (len > room) len = room < 4 ? 4 : room;
    CBuffer* p = NewPacket(10, frame->GetIdentifier(), len);
    if (!p) return;
    if (len > 4) p->Append(frame->GetData(0), len - 4);
    SetPacketLength(p);
    Reply(p);
}

void CLcp::SendProtocolReject(const CFrame* frame) {
    CAutomatonLock lock(mLink);
    if (!frame || frame->Length() < CFrame::kOverhead) return;
    DWORD info = frame->InfoLength();
    // Rejected information beyond the peer's MRU is cut.
    DWORD mru = mLink->GetMRU();
    // The 6 octets are the 4 of the packet header and the 2 of the rejected protocol number. With
    // an MRU of 1500 and 1500 octets of information, 1494 are sent back.
    if (6 + info > mru) info = mru > 6 ? mru - 6 : 0;
    CBuffer* p = NewPacket(8, mIdentifier, 6 + info);
    if (!p) return;
    p->Append(frame->Data() + CFrame::kProtocolOffset, 2);
    if (info) p->Append(frame->Data() + CFrame::kInfoOffset, info);
    SetPacketLength(p);
    Reply(p);
}

// May call itself for a restart; this works under the lock because a thread can enter a critical
// section that it already owns.
void CLcp::DoEvent(DWORD event) {
    CAutomatonLock lock(mLink);
    // A time-out belonging to the old state must not act once the layer goes down or closes.
    if (event == SM_EVENT_DOWN || event == SM_EVENT_CLOSE) StopTimer();
    switch (event) {
    case SM_EVENT_UP:
        if (mState == SM_STATE_INITIAL) {
            mState = SM_STATE_CLOSED;
        } else if (mState == SM_STATE_STARTING) {
            BuildOptionList();
            SendConfigRequest();
            mState = SM_STATE_REQSENT;
        } else {
            PppDbg("&&& !!! CLcp::DoEvent() : INTERNAL ERROR - SM_EVENT_UP unexpected state %d\r\n",
                   static_cast<int>(mState.load()));
        }
        break;
    case SM_EVENT_DOWN:
        switch (mState) {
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
            tld();
            mState = SM_STATE_STARTING;
            break;
        default:
            PppDbg("&&& !!! CLcp::DoEvent() : INTERNAL ERROR - SM_EVENT_DOWN unexpected state %d\r\n",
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
            // CLOSING has to become STOPPING first: from there DOWN leads to STARTING, and UP then
            // sends a new request. From CLOSING the same pair would end in CLOSED.
            mState = SM_STATE_STOPPING;
            [[fallthrough]];
        case SM_STATE_STOPPED:
        case SM_STATE_OPENED:
            // Restarts by simulating a line that drops and returns. From OPENED, DOWN reports the
            // layer down and enters STARTING, then UP rebuilds the options, sends a request and
            // enters REQSENT.
            DoEvent(SM_EVENT_DOWN);
            DoEvent(SM_EVENT_UP);
            break;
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
