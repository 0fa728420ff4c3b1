/*
 * Provides a PPP link for tests and an in-memory line that joins two of them. A non-acting link
 * only records packets and events; an acting one also owns LCP, IPCP and an authenticator and
 * moves them on in State as events arrive. A sent packet goes through Reply, which records it and
 * hands an encoded copy to the line's queue. PumpUntil takes the copies from there, decodes them
 * and gives them to the other end's DeliverFrame, so frames are received on the thread that pumps.
 * A line must be destroyed before its two links, since its destructor still calls them.
 */
#include "testlink.h"

#include <cstdio>
#include <cstring>

#include "chap.h"
#include "pap.h"
#include "plat/sync.h"
#include "plat/text.h"
#include "pppdefs.h"

namespace ppptest {

CTestLink::CTestLink(bool acting, bool server, DWORD localAddress, int linkNumber)
    : mActing(acting), mServer(server ? 1 : 0) {
    mLinkNumber = linkNumber;
    mLocalAddress = localAddress;
    // A test can replace this factory before LCP comes up. Its result passes into the ownership of
    // mAuth.
    MakeAuthenticator = [](CTestLink* l, WORD proto) -> CAuthenticator* {
        if (proto == PPP_PROTO_PAP) return new CPap(l);
        return new CChap(l);
    };
    if (mActing) {
        mLcp = std::make_unique<CLcp>(this);
        mIpcp = std::make_unique<CIpcp>(this);
        // Opened but not yet up, IPCP waits in Starting until authentication succeeds or the
        // peer's first IPCP packet arrives.
        mIpcp->Open();
    }
}

CTestLink::~CTestLink() { Shutdown(); }

void CTestLink::Shutdown() {
    // Automata first: their timer threads may still call into this link.
    CAutomatonLock lock(this);
    // The destructor calls Shutdown again, which is harmless because the pointers are already
    // empty by then.
    mAuth.reset();
    mIpcp.reset();
    mLcp.reset();
}

void CTestLink::SetCredentials(const char* user, const char* password) {
    memset(&mParams, 0, sizeof mParams);
    k7::WidenInto(user, mParams.UserName, 32);
    k7::WidenInto(password, mParams.PassWord, 64);
}

// Mode 1 makes the link a server and 2 a client; other values only query the role.
BYTE CTestLink::ISServer(int mode) {
    if (mode == 1) mServer = 1;
    if (mode == 2) mServer = 0;
    return mServer;
}

// Takes over the frame and deletes it, except for null, which is refused. With ReplyFails set the
// packet is still recorded and carried; only the result says otherwise.
bool CTestLink::Reply(CFrame* frame) {
    if (!frame) return false;
    Sent s{frame->GetProtocol(), {}};
    // The packet is what remains without the leading framing and the last 3 bytes, two check bytes
    // and the closing flag. A shorter frame is recorded with an empty packet.
    if (frame->Length() >= CFrame::kOverhead)
        s.packet.assign(frame->Data() + CFrame::kInfoOffset, frame->Data() + frame->Length() - 3);
    {
        // Repeats are sent from timer threads while the test reads the list.
        std::lock_guard<std::mutex> l(mMu);
        mSent.push_back(s);
    }
    if (CMemoryLine* line = mLine) {
        CBuffer* enc = frame->Encode(this);
        if (enc) line->Carry(mSide, enc);
    }
    delete frame;
    return !ReplyFails;
}

std::vector<Sent> CTestLink::TakeSent() {
    std::lock_guard<std::mutex> l(mMu);
    std::vector<Sent> s;
    s.swap(mSent);
    return s;
}

std::vector<DWORD> CTestLink::TakeEvents() {
    std::lock_guard<std::mutex> l(mMu);
    std::vector<DWORD> e;
    e.swap(mEvents);
    return e;
}

void CTestLink::PhysicalUp() { State(mServer ? PPP_STATE_PHYS_UP_SERVER : PPP_STATE_PHYS_UP_CLIENT); }

// Records the event, then updates flags and automata if the link is acting. The flag tests make
// repeated events harmless: of two LCP_DOWN in a row the second does nothing. Some cases call
// State again, so mMu is released before the switch; a std::mutex must not be locked twice by one
// thread.
DWORD CTestLink::State(DWORD event) {
    {
        std::lock_guard<std::mutex> l(mMu);
        mEvents.push_back(event);
    }
    if (!mActing) return mFlags;
    CAutomatonLock lock(this);
    DWORD f = mFlags;
    switch (event) {
    case PPP_STATE_LCP_DOWN:
        if (f & PPP_FLAG_LCP) {
            mFlags &= ~PPP_FLAG_LCP;
            if (mAuth) mAuth->Down();
        }
        break;
    case PPP_STATE_LCP_UP:
        if (!(f & PPP_FLAG_LCP)) {
            mFlags |= PPP_FLAG_LCP;
            // Without an agreement on PAP the link uses CHAP, even if no protocol was negotiated.
            if (GetAuthProtocol() != PPP_PROTO_PAP) SetAuthProtocol(PPP_PROTO_CHAP);
            // The authenticator outlives an LCP restart; it is dropped when the physical layer
            // goes down.
            if (!mAuth) {
                mAuth.reset(MakeAuthenticator(this, GetAuthProtocol()));
                mAuth->Open();
            }
            mAuth->Up();
        }
        break;
    case PPP_STATE_IPCP_DOWN:
        if (f & PPP_FLAG_IPCP) {
            mFlags &= ~PPP_FLAG_IPCP;
            State(PPP_STATE_IP_DOWN);
        }
        break;
    case PPP_STATE_IPCP_UP:
        if ((f & PPP_FLAG_LCP) && !(f & PPP_FLAG_IPCP)) {
            // The flag has to be set before the nested call, which reads the flags afresh and
            // refuses IP_UP without it.
            mFlags |= PPP_FLAG_IPCP;
            State(PPP_STATE_IP_UP);
        }
        break;
    case PPP_STATE_IP_DOWN:
        mFlags &= ~PPP_FLAG_IP;
        break;
    case PPP_STATE_IP_UP:
        if ((f & PPP_FLAG_LCP) && (f & PPP_FLAG_IPCP) && !(f & PPP_FLAG_IP)) mFlags |= PPP_FLAG_IP;
        break;
    case PPP_STATE_AUTH_FAILED:
        if (f & PPP_FLAG_AUTH) {
            mIpcp->Down();
            mLcp->Close();
            mFlags &= ~PPP_FLAG_AUTH;
        }
        break;
    case PPP_STATE_AUTH_OK:
        if ((f & PPP_FLAG_LCP) && !(f & PPP_FLAG_AUTH)) {
            mIpcp->Up();
            mFlags |= PPP_FLAG_AUTH;
        }
        break;
    case PPP_STATE_PHYS_DOWN:
        if (f & PPP_FLAG_PHYS) {
            mFlags &= ~PPP_FLAG_PHYS;
            // LCP goes down first: its LCP_DOWN event comes back through State and still finds the
            // authenticator to take down.
            mLcp->Down();
            mAuth.reset();
            SetAuthProtocol(0);
            mServer = 0;
        }
        break;
    case PPP_STATE_PHYS_UP_CLIENT:
    case PPP_STATE_PHYS_UP_SERVER:
        if (!(f & PPP_FLAG_PHYS)) {
            mFlags |= PPP_FLAG_PHYS;
            // The role must be known before Up, because LCP's first request depends on it.
            mServer = event == PPP_STATE_PHYS_UP_SERVER;
            mLcp->Open();
            mLcp->Up();
        }
        break;
    case PPP_STATE_HANGUP:
        State(PPP_STATE_PHYS_DOWN);
        break;
    case PPP_STATE_CLOSE:
        mIpcp->Down();
        mLcp->Close();
        break;
    default:
        break;
    }
    return mFlags;
}

// Owns the frame: it goes to an automaton or is deleted here. Authentication and IPCP packets pass
// only while LCP is open; otherwise they are dropped and noted.
void CTestLink::DeliverFrame(CFrame* frame) {
    CAutomatonLock lock(this);
    bool lcpOpen = mLcp && mLcp->GetState() == SM_STATE_OPENED && (mFlags & PPP_FLAG_LCP);
    switch (frame->GetProtocol()) {
    case PPP_PROTO_LCP:
        static_cast<CStateMachine*>(mLcp.get())->DoFrame(static_cast<CBuffer*>(frame));
        return;
    case PPP_PROTO_PAP:
    case PPP_PROTO_CHAP:
        if (lcpOpen && mAuth) {
            static_cast<CStateMachine*>(mAuth.get())->DoFrame(static_cast<CBuffer*>(frame));
            return;
        }
        break;
    case PPP_PROTO_IPCP:
        if (lcpOpen) {
            // The peer may finish authentication first and send IPCP before our own success event.
            // Bringing IPCP up here lets it handle that packet.
            if (mIpcp->GetState() <= SM_STATE_STARTING) mIpcp->Up();
            static_cast<CStateMachine*>(mIpcp.get())->DoFrame(static_cast<CBuffer*>(frame));
            return;
        }
        break;
    case PPP_PROTO_IP:
        break;
    default:
        // SendProtocolReject does not take over the frame, so it is deleted here.
        mLcp->SendProtocolReject(frame);
        delete frame;
        return;
    }
    dropped = true;
    delete frame;
}

// ---- the line ----

CMemoryLine::CMemoryLine(CTestLink* a, CTestLink* b) : mEnd{a, b} {
    a->SetLine(this, 0);
    b->SetLine(this, 1);
}

CMemoryLine::~CMemoryLine() {
    mEnd[0]->SetLine(nullptr, 0);
    mEnd[1]->SetLine(nullptr, 1);
    if (mPcap) fclose(mPcap);
}

// Only queues the bytes, because the sender may hold its automaton lock or be a timer thread. The
// buffer is deleted even when the side is muted.
void CMemoryLine::Carry(int fromSide, CBuffer* encoded) {
    if (!mMuted[fromSide]) {
        std::lock_guard<std::mutex> l(mMu);
        mQueue.emplace_back(fromSide, Bytes(encoded->Data(), encoded->Data() + encoded->Length()));
    }
    delete encoded;
}

// Returns false only when the queue is empty. A damaged or suppressed frame returns true, since
// something was taken and more may follow.
bool CMemoryLine::deliverOne() {
    std::pair<int, Bytes> item;
    {
        std::lock_guard<std::mutex> l(mMu);
        if (mQueue.empty()) return false;
        // The item is moved out so that the lock can be released before delivery: a reply to this
        // frame comes back through Carry and locks mMu again.
        item = std::move(mQueue.front());
        mQueue.erase(mQueue.begin());
    }
    auto& [from, bytes] = item;
    CFrame* frame = new CFrame(new CBuffer(bytes.data(), static_cast<DWORD>(bytes.size())));
    if (!frame->Decode()) {
        mBad++;
        delete frame;
        return true;
    }
    // The hook sees the bare packet and may change it or return false to lose it. The frame is
    // then built anew, as the old framing no longer fits changed bytes.
    if (Rewrite) {
        Bytes packet(frame->Data() + CFrame::kInfoOffset, frame->Data() + frame->Length() - 3);
        WORD proto = frame->GetProtocol();
        bool keep = Rewrite(from, proto, packet);
        delete frame;
        if (!keep) return true;
        frame = new CFrame(new CBuffer(packet.data(), static_cast<DWORD>(packet.size())), mEnd[from], proto);
    }
    mFrames++;
    {
        std::lock_guard<std::mutex> l(mMu);
        mLog.push_back({from, frame->GetProtocol(),
                        Bytes(frame->Data() + CFrame::kInfoOffset, frame->Data() + frame->Length() - 3)});
    }
    // The capture leaves out the flag byte at each end. It comes before DeliverFrame, which may
    // delete the frame.
    writePcap(frame->Data() + 1, frame->Length() - 2);
    mEnd[1 - from]->DeliverFrame(frame);
    return true;
}

bool CMemoryLine::PumpUntil(const std::function<bool()>& done, DWORD ms) {
    DWORD start = GetTickCount();
    for (;;) {
        if (done()) return true;
        // The unsigned difference stays right when the tick count wraps. The limit is in platform
        // time, so a scaled clock shortens it.
        if (GetTickCount() - start > ms) return false;
        if (!deliverOne()) Sleep(5);
    }
}

bool CMemoryLine::OpenPcap(const std::string& path) {
    mPcap = fopen(path.c_str(), "wb");
    if (!mPcap) return false;
    // The second word holds the pcap version 2.4 as two 16-bit numbers, in the order a
    // little-endian machine stores them. 65535 is the maximum capture length.
    const uint32_t head[6] = {0xA1B2C3D4u, 0x00040002u, 0, 0, 65535, 50 /* PPP in HDLC-like framing */};
    fwrite(head, sizeof head, 1, mPcap);
    return true;
}

void CMemoryLine::writePcap(const BYTE* data, DWORD length) {
    if (!mPcap) return;
    DWORD t = GetTickCount();
    // Milliseconds become seconds and microseconds: 12345 gives 12 and 345000. Captured and
    // original length are equal as nothing is cut.
    const uint32_t rec[4] = {t / 1000, (t % 1000) * 1000, length, length};
    fwrite(rec, sizeof rec, 1, mPcap);
    fwrite(data, length, 1, mPcap);
    // Flushed after each record, so the capture is readable even if the test aborts.
    fflush(mPcap);
}

// ---- helpers ----

Bytes Hex(const char* text) {
    // Pairs up hex digits and skips other characters, so "01 0A" gives the bytes 1 and 10. A
    // single digit left at the end is dropped.
    Bytes out;
    unsigned v = 0;
    int digits = 0;
    for (const char* p = text;; p++) {
        char c = *p;
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d >= 0) {
            v = v * 16 + d;
            if (++digits == 2) {
                out.push_back(static_cast<BYTE>(v));
                v = 0;
                digits = 0;
            }
        }
        if (!c) break;
    }
    return out;
}

std::string ToHex(const Bytes& b) {
    std::string s;
    char t[4];
    for (size_t i = 0; i < b.size(); i++) {
        // The separator precedes each byte but the first, so no trailing blank spoils a string
        // comparison.
        snprintf(t, sizeof t, i ? " %02X" : "%02X", b[i]);
        s += t;
    }
    return s;
}

CFrame* MakeFrame(WORD protocol, const Bytes& packet) {
    // The frame is built without a link. The caller owns it until it is passed to a receiver such
    // as DoFrame.
    return new CFrame(new CBuffer(packet.data(), static_cast<DWORD>(packet.size())), nullptr, protocol);
}

}  // namespace ppptest
