/*
 * Builds, frames and takes apart the negotiation packets of the protocols derived from
 * CConfigProtocol. mOptions holds what the next Configure-Request asks for: BuildOptionList fills
 * it on a reset and prunes it after a Nak or Reject, and SendConfigRequest turns it into a packet.
 * Requests go through SendRequest with a retry limit and a timeout, while answers go straight to
 * Reply, which wraps them in a CFrame for the link.
 */
#include "configprotocol.h"

#include <new>

#include "pppdebug.h"

CConfigProtocol::CConfigProtocol(CPppLink* link, WORD protocolId, WORD protocol, const char* className,
                                 DWORD requestTimeout)
    : CStateMachine(link, protocolId), mProtocol(protocol), mClassName(className), mRequestTimeout(requestTimeout) {}

bool CConfigProtocol::Reply(CBuffer* packet) {
    CFrame* frame = new (std::nothrow) CFrame(packet, mLink, mProtocol);
    if (!frame) return false;
    // The CFrame constructor has destroyed the packet by now, whether it succeeded or not, so only
    // the frame is left to delete.
    if (frame->GetError() || frame->GetState() == CBuffer::kNoStorage) {
        // Both protocols report with LCP's text.
        PppDbg("&&& !!! CLcp::Reply() : error #%08X creating frame\r\n", frame->GetError());
        delete frame;
        return false;
    }
    return mLink->Reply(frame);
}

COption* CConfigProtocol::NewOption(const BYTE* bytes, DWORD count) {
    COption* o = new (std::nothrow) COption(bytes, count);
    if (o && o->GetState() == CBuffer::kNoStorage) {
        delete o;
        o = nullptr;
    }
    return o;
}

void CConfigProtocol::ParseOptions(const CFrame* frame, CBufferList& into) {
    DWORD len = frame ? frame->ValidPacketLength() : 0;
    if (len <= 4) return;
    const BYTE* p = frame->GetData(0);
    // The packet header takes 4 bytes. With the data 03 06 0A 00 00 05 the packet length is 10,
    // left starts at 6, and one option of length 6 brings it to 0.
    DWORD left = len - 4;
    while (left >= 2) {
        DWORD optLen = p[1];
        // The length byte counts the type and itself, so 2 is the least; a 0 would keep the loop
        // on the same option forever.
        if (optLen < 2 || optLen > left) break;
        COption* o = NewOption(p, optLen);
        if (!o || !into.Append(o)) {
            delete o;
            break;
        }
        p += optLen;
        left -= optLen;
    }
}

void CConfigProtocol::BuildOptionList(const CFrame* received) {
    if (!received) {
        mLastRequestId = 0xFF;
        mOptions.DeleteAll();
        BuildDefaultOptions();
        return;
    }
    CBufferList named(DeleteItem);
    ParseOptions(received, named);
    for (CBuffer* b = mOptions.First(); b;) {
        BYTE type = static_cast<COption*>(b)->Type();
        bool hit = false;
        for (CBuffer* n = named.First(); n && !hit; n = named.Next()) hit = static_cast<COption*>(n)->Type() == type;
        if (hit) {
            // Taking the item out moves the list on to the one behind it, so the loop goes on with
            // Current; Next would skip an option.
            delete mOptions.TakeCurrent();
            b = mOptions.Current();
        } else {
            b = mOptions.Next();
        }
    }
}

void CConfigProtocol::SendConfigRequest() {
    if (mOptions.Count() == 0) return;
    // The size counts every listed option, even one that OptionWanted leaves out, so it is an
    // upper bound; SetPacketLength runs after the options are in.
    DWORD size = 4;
    for (CBuffer* b = mOptions.First(); b; b = mOptions.Next()) size += b->Length();
    CBuffer* p = NewPacket(1, mIdentifier, size);
    if (!p) return;
    for (CBuffer* b = mOptions.First(); b; b = mOptions.Next())
        if (OptionWanted(static_cast<COption*>(b))) *p << b;
    SetPacketLength(p);
    SendRequest(p, mMaxConfigure, mRequestTimeout);
}

void CConfigProtocol::SendTerminateRequest() {
    CBuffer* p = NewPacket(5, mIdentifier, 4);
    if (!p) return;
    SendRequest(p, mMaxTerminate, mRequestTimeout);
}

void CConfigProtocol::SendTerminateAck(BYTE id) {
    CBuffer* p = NewPacket(6, id, 4);
    if (p) Reply(p);
}

void CConfigProtocol::SendCodeReject(const CFrame* frame) {
    // The rejected packet itself (from its code field), cut to what the peer's MRU allows.
    DWORD len = frame ? frame->InfoLength() : 0;
    if (frame && frame->GetPacketLength() >= 4 && frame->GetPacketLength() < len) len = frame->GetPacketLength();
    // With an MRU of 1500 the room is 1492, so at most 1488 bytes of the rejected packet follow
    // the 4-byte header. A tiny MRU leaves the header alone.
    DWORD room = mLink->GetMRU() > 8 ? mLink->GetMRU() - 8u : 4u;
    if (room < 4) room = 4;
    if (4 + len > room) len = room - 4;
    CBuffer* p = NewPacket(7, frame ? frame->GetIdentifier() : 0, 4 + len);
    if (!p) return;
    if (len) p->Append(frame->Data() + CFrame::kInfoOffset, len);
    SetPacketLength(p);
    Reply(p);
}

bool CConfigProtocol::AnswerRequest(const CFrame* request) {
    bool ack = false;
    CBuffer* answer = EvaluateRequest(request, &ack);
    if (answer) Reply(answer);
    return ack;
}

void CConfigProtocol::Unexpected(const char* function) {
    PppDbg("&&& !!! %s::%s() : INTERNAL ERROR - unexpected state %d\r\n", mClassName, function,
           static_cast<int>(mState.load()));
}
