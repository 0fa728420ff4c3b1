// Test stand-ins for the link: CTestLink implements the link interface of the control protocols.
// Bare, it only records what the automata do (frames sent, link events). Acting, it also runs the
// link's phase logic (authenticator on LCP up, IPCP on authentication, flags) and dispatches
// received frames by protocol, as the real link does. CMemoryLine joins two links: frames are
// encoded on one side, carried as bytes, decoded on the other, and may be written to a pcap file.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "auth.h"
#include "frame.h"
#include "ipcp.h"
#include "lcp.h"
#include "link.h"

namespace ppptest {

using Bytes = std::vector<BYTE>;

// One frame a link sent: protocol and packet (information field).
struct Sent {
    WORD protocol;
    Bytes packet;
};

class CMemoryLine;

class CTestLink : public CPppLink {
public:
    CTestLink(bool acting, bool server, DWORD localAddress = 0x0A000001, int linkNumber = 0);
    ~CTestLink() override;

    bool Reply(CFrame* frame) override;
    DWORD State(DWORD event) override;
    BYTE ISServer(int mode) override;
    const DialParams& GetDialParams() override { return mParams; }

    void SetCredentials(const char* user, const char* password);
    void SetLine(CMemoryLine* line, int side) {
        mLine = line;
        mSide = side;
    }
    // The link's handling of one received, decoded frame (takes it).
    void DeliverFrame(CFrame* frame);
    // Physical layer up in the link's role: LCP open and up.
    void PhysicalUp();
    // Destroys the automata (ends their timer threads) before the line goes away.
    void Shutdown();

    // Everything the automata sent since the last Take; thread safe.
    std::vector<Sent> TakeSent();
    std::vector<DWORD> TakeEvents();
    DWORD Flags() const { return mFlags; }
    bool ReplyFails = false;  // make Reply report failure (bare links)

    CLcp* lcp() { return mLcp.get(); }
    CIpcp* ipcp() { return mIpcp.get(); }
    CAuthenticator* auth() { return mAuth.get(); }
    // Makes the authenticator for a protocol (default: CChap, or CPap for 0xC023).
    std::function<CAuthenticator*(CTestLink*, WORD)> MakeAuthenticator;
    bool dropped = false;  // frames arriving before the phase they need

private:
    bool mActing;
    std::atomic<BYTE> mServer;
    DialParams mParams{};
    std::unique_ptr<CLcp> mLcp;
    std::unique_ptr<CIpcp> mIpcp;
    std::unique_ptr<CAuthenticator> mAuth;
    std::atomic<DWORD> mFlags{0};
    std::mutex mMu;
    std::vector<Sent> mSent;
    std::vector<DWORD> mEvents;
    std::atomic<CMemoryLine*> mLine{nullptr};
    int mSide = 0;
};

// Two ends (0 and 1). Reply of a link encodes the frame with its ACCM into the line; Pump decodes
// the bytes on the other end and hands the frame to that link.
class CMemoryLine {
public:
    CMemoryLine(CTestLink* a, CTestLink* b);
    ~CMemoryLine();
    void Carry(int fromSide, CBuffer* encoded);
    // Delivers queued frames until `done` or the platform clock passed `ms`; true when done.
    bool PumpUntil(const std::function<bool()>& done, DWORD ms);
    // Frames from this side are lost.
    void Mute(int side) { mMuted[side] = true; }
    // Lets a test change a decoded packet on its way (side it came from, protocol, packet);
    // false drops the frame.
    std::function<bool(int, WORD, Bytes&)> Rewrite;
    // Every frame carried (after Rewrite), in order: side it came from, protocol, packet.
    struct Carried {
        int from;
        WORD protocol;
        Bytes packet;
    };
    std::vector<Carried> Log() {
        std::lock_guard<std::mutex> l(mMu);
        return mLog;
    }
    // Writes every carried frame (address through FCS) to a pcap file of link type PPP-HDLC.
    bool OpenPcap(const std::string& path);
    int BadFrames() const { return mBad; }
    DWORD Frames() const { return mFrames; }

private:
    bool deliverOne();
    void writePcap(const BYTE* data, DWORD length);

    CTestLink* mEnd[2];
    bool mMuted[2] = {false, false};
    std::mutex mMu;
    std::vector<std::pair<int, Bytes>> mQueue;
    std::vector<Carried> mLog;
    FILE* mPcap = nullptr;
    int mBad = 0;
    DWORD mFrames = 0;
};

// Packet bytes from a hex text ("01 00 00 0E ...").
Bytes Hex(const char* text);
std::string ToHex(const Bytes& b);
// A decoded frame around a packet, as the link hands it to an automaton.
CFrame* MakeFrame(WORD protocol, const Bytes& packet);

}  // namespace ppptest
