// A client and a server, each with LCP, an authenticator and IPCP, joined by an in-memory line
// that carries the byte-stuffed frames. The frames of each exchange also go to a pcap file that
// an independent decoder (tshark) must read as the packets we meant.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>

#include "chap.h"
#include "pap.h"
#include "plat/clock.h"
#include "plat/debug.h"
#include "testlink.h"
#include "testutil.h"

using namespace ppptest;

namespace {

constexpr DWORD kClientIp = 0xC0A80002, kServerIp = 0xC0A80001;

bool has(const std::vector<DWORD>& v, DWORD e) { return std::find(v.begin(), v.end(), e) != v.end(); }

// A PAP authenticator for the server side of the tests (the system itself only authenticates by
// PAP as the client).
class CPapVerifier : public CAuthenticator {
public:
    CPapVerifier(CPppLink* link, std::string user, std::string pw)
        : CAuthenticator(link, kPap), mUser(std::move(user)), mPw(std::move(pw)) {}
    // The timer is stopped here, while DoEvent and Finished still resolve to this class. Once the
    // base destructor runs, virtual calls no longer reach these overrides.
    ~CPapVerifier() override { StopTimerThread(); }
    using CAuthenticator::DoFrame;
    // Answers an Authenticate-Request (code 1); other codes, and packets under six bytes (a
    // four-byte header plus two length bytes), are swallowed without a reply. The data is a length
    // byte and the user, then a length byte and the password. For "bob" and "geheim", d[0] is 3,
    // the user sits at d+1, d[4] is 6 and the password starts at d+5.
    bool DoFrame(CFrame* f) override {
        CAutomatonLock lock(mLink);
        DWORD len = f->ValidPacketLength();
        if (f->GetCode() != 1 || len < 6) return true;
        const BYTE* d = f->GetData(0);
        std::string user(reinterpret_cast<const char*>(d + 1), d[0]);
        std::string pw(reinterpret_cast<const char*>(d + 2 + d[0]), d[1 + d[0]]);
        bool ok = user == mUser && pw == mPw;
        // Code 2 accepts and 3 refuses. The request's identifier is echoed so the client can match
        // the answer, and the fifth byte, a zero, is the length of an empty message.
        CBuffer* p = NewPacket(ok ? 2 : 3, f->GetIdentifier(), 5);
        *p << static_cast<BYTE>(0);
        SetPacketLength(p);
        Reply(p);
        // A refusal leaves mState as it was, while the link is told the outcome in both cases.
        if (ok) mState = SM_STATE_OPENED;
        mLink->State(ok ? PPP_STATE_AUTH_OK : PPP_STATE_AUTH_FAILED);
        return true;
    }
    void DoEvent(DWORD e) override {
        CAutomatonLock lock(mLink);
        RunEvent(e);
    }
    bool Reply(CBuffer* p) override { return mLink->Reply(new CFrame(p, mLink, PPP_PROTO_PAP)); }
    // Reports the same link state as a refused password, so a test waiting for
    // PPP_STATE_AUTH_FAILED need not tell the two apart.
    void Finished() override { mLink->State(PPP_STATE_AUTH_FAILED); }

protected:
    void SendFirst() override {}
    const char* Name() const override { return "CPapVerifier"; }

private:
    std::string mUser, mPw;
};

// Member order matters: the line holds pointers to both links, so it is declared after them and
// destroyed before them, and the scratch root outlives all three. Client is side 0 and server side
// 1 wherever the line takes or reports a side.
struct Pair {
    k7test::ScratchRoot root;
    CTestLink client{true, false, kClientIp};
    CTestLink server{true, true, kServerIp};
    CMemoryLine line{&client, &server};
    std::vector<DWORD> clientEvents, serverEvents;

    // The password file holds the user name on one line and the password on the next. It is
    // written before start(), so it is in place when authentication begins.
    Pair(const char* user, const char* password, const char* pwfile = "admin\ns3cr3t\n") {
        YADbgInit("NCOM");
        root.write("VarnFlash/pwfile", pwfile);
        client.SetCredentials(user, password);
    }
    // Both links are shut down while the line still exists, because members are destroyed after
    // this body has run.
    ~Pair() {
        client.Shutdown();
        server.Shutdown();
    }
    void start() {
        server.PhysicalUp();
        client.PhysicalUp();
    }
    // Pumps until cond or `ms` of platform time; collects the link events on the way.
    bool pump(const std::function<bool()>& cond, DWORD ms) {
        // TakeEvents hands over events once, so they are gathered in vectors that last across
        // several pumps. Gathering comes before cond(), which lets a condition such as
        // has(clientEvents, ...) see an event in the same round it arrives.
        return line.PumpUntil(
            [&] {
                for (DWORD e : client.TakeEvents()) clientEvents.push_back(e);
                for (DWORD e : server.TakeEvents()) serverEvents.push_back(e);
                return cond();
            },
            ms);
    }
    bool ipUp() { return (client.Flags() & PPP_FLAG_IP) && (server.Flags() & PPP_FLAG_IP); }
    // The packets one side sent of a protocol, as hex.
    std::vector<std::string> packets(int from, WORD proto) {
        // Reads the line's log, so a frame that Rewrite dropped does not appear here.
        std::vector<std::string> out;
        for (const auto& c : line.Log())
            if (c.from == from && c.protocol == proto) out.push_back(ToHex(c.packet));
        return out;
    }
};

// ---- tshark ----

std::string run(const std::string& cmd) {
    // Returns the command's standard output. A failed popen gives the same empty string as a
    // command that printed nothing, and the exit status is dropped, so callers judge by the text
    // alone.
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return "";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// Keeps empty pieces, which holds the columns in place when tshark leaves a field blank: "a||b"
// gives three pieces. The last piece is pushed even when empty, so text ending in the separator
// yields one extra empty entry.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> v;
    std::string cur;
    for (char c : s) {
        if (c == sep) {
            v.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    v.push_back(cur);
    return v;
}

// Gives the spelling tshark uses for 16-bit values, so LCP's protocol number becomes "0xc021".
std::string hex4(unsigned v) {
    char b[8];
    snprintf(b, sizeof b, "0x%04x", v);
    return b;
}

std::string dotted(const BYTE* p) {
    char b[20];
    snprintf(b, sizeof b, "%u.%u.%u.%u", p[0], p[1], p[2], p[3]);
    return b;
}

// Decodes the capture with tshark and compares every frame with what the line carried.
void CheckWithTshark(const std::string& pcap, const std::vector<CMemoryLine::Carried>& log) {
    // An ASSERT leaves this function but not the calling test, which carries on with its next
    // statement.
    ASSERT_FALSE(run("command -v tshark").empty()) << "tshark (Debian package tshark) is needed";
    // Columns are looked up by name through get(), so a field can be added or moved without
    // touching the checks below.
    const char* fields[] = {"ppp.protocol", "ppp.fcs.status", "ppp.code",   "ppp.identifier", "ppp.length",
                            "lcp.opt.type", "lcp.opt.auth_protocol", "chap.code", "chap.identifier",
                            "chap.value_size", "chap.value", "chap.name", "chap.message", "pap.code",
                            "pap.identifier", "pap.peer_id", "ipcp.opt.type", "ipcp.opt.ip_address", "_ws.malformed",
                            "_ws.expert.severity"};
    // Repeated fields are joined with commas, the same form as the option type list built below,
    // so the column separator has to be another character. The FCS type is set to 16 bits so that
    // tshark checks the two bytes the frames end with.
    std::string cmd = "tshark -n -r '" + pcap + "' -o ppp.fcs_type:16-Bit -T fields -E separator='|' -E occurrence=a -E aggregator=,";
    for (const char* f : fields) cmd += std::string(" -e ") + f;
    // Standard error is discarded so that warnings are not counted as frames. The final newline
    // leaves an empty last entry, removed before the count is compared.
    std::vector<std::string> lines = split(run(cmd + " 2>/dev/null"), '\n');
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    // The loop pairs lines[i] with log[i], so the counts must agree first. On a mismatch tshark
    // runs again with its error output included, to show why.
    ASSERT_EQ(lines.size(), log.size()) << run("tshark -n -r '" + pcap + "' -o ppp.fcs_type:16-Bit 2>&1");
    std::map<std::string, int> counts;
    for (size_t i = 0; i < log.size(); i++) {
        const auto& c = log[i];
        std::vector<std::string> v = split(lines[i], '|');
        ASSERT_EQ(v.size(), std::size(fields)) << lines[i];
        auto get = [&](const char* name) {
            for (size_t k = 0; k < std::size(fields); k++)
                if (!strcmp(fields[k], name)) return v[k];
            return std::string();
        };
        std::string where = "frame " + std::to_string(i + 1) + ": " + ToHex(c.packet) + " -> " + lines[i];
        const Bytes& p = c.packet;
        EXPECT_EQ(get("ppp.protocol"), hex4(c.protocol)) << where;
        EXPECT_EQ(get("ppp.fcs.status"), "1") << where;  // good
        EXPECT_EQ(get("_ws.malformed"), "") << where;
        EXPECT_EQ(get("_ws.expert.severity"), "") << where;
        unsigned len = p[2] << 8 | p[3];
        switch (c.protocol) {
        case PPP_PROTO_LCP:
        case PPP_PROTO_IPCP: {
            EXPECT_EQ(get("ppp.code"), std::to_string(p[0])) << where;
            EXPECT_EQ(get("ppp.identifier"), std::to_string(p[1])) << where;
            EXPECT_EQ(get("ppp.length"), std::to_string(len)) << where;
            std::string types;
            std::string addr;
            // Options start after the four-byte header, each as type, length and data, with the
            // length covering all three. Option 03 05 C2 23 05 at offset 4 therefore leads to
            // offset 9. A length below 2 ends the walk, since a zero would never advance.
            for (size_t at = 4; at + 1 < p.size() && p[at + 1] >= 2; at += p[at + 1]) {
                types += (types.empty() ? "" : ",") + std::to_string(p[at]);
                if (c.protocol == PPP_PROTO_IPCP && p[at] == 3) addr = dotted(&p[at + 2]);
                if (c.protocol == PPP_PROTO_LCP && p[at] == 3) {
                    EXPECT_EQ(get("lcp.opt.auth_protocol"), hex4(p[at + 2] << 8 | p[at + 3])) << where;
                }
            }
            // Codes 1 to 4 (Configure-Request, Ack, Nak and Reject) have a list of options as
            // their body. In other codes the bytes mean something else, so the collected types are
            // not compared.
            if (p[0] >= 1 && p[0] <= 4) {
                EXPECT_EQ(get(c.protocol == PPP_PROTO_LCP ? "lcp.opt.type" : "ipcp.opt.type"), types) << where;
                if (c.protocol == PPP_PROTO_IPCP) {
                    EXPECT_EQ(get("ipcp.opt.ip_address"), addr) << where;
                }
            }
            counts[c.protocol == PPP_PROTO_LCP ? "lcp" : "ipcp"]++;
            break;
        }
        case PPP_PROTO_CHAP:
            EXPECT_EQ(get("chap.code"), std::to_string(p[0])) << where;
            EXPECT_EQ(get("chap.identifier"), std::to_string(p[1])) << where;
            // Challenge and Response (1 and 2) share a layout: size at p[4], value from p[5], and
            // the name filling the rest with no length of its own. Failure (4) has a message right
            // after the header; for Success just code and identifier are compared.
            if (p[0] <= 2) {
                EXPECT_EQ(get("chap.value_size"), std::to_string(p[4])) << where;
                std::string value;
                for (int k = 0; k < p[4]; k++) {
                    char b[3];
                    snprintf(b, sizeof b, "%02x", p[5 + k]);
                    value += b;
                }
                EXPECT_EQ(get("chap.value"), value) << where;
                std::string name(p.begin() + 5 + p[4], p.end());
                if (name == "\xCE") name = "\xEF\xBF\xBD";  // not UTF-8: tshark shows a replacement
                EXPECT_EQ(get("chap.name"), name) << where;
            } else if (p[0] == 4) {
                EXPECT_EQ(get("chap.message"), std::string(p.begin() + 4, p.end())) << where;
            }
            counts["chap"]++;
            break;
        case PPP_PROTO_PAP:
            EXPECT_EQ(get("pap.code"), std::to_string(p[0])) << where;
            EXPECT_EQ(get("pap.identifier"), std::to_string(p[1])) << where;
            if (p[0] == 1) {
                EXPECT_EQ(get("pap.peer_id"), std::string(p.begin() + 5, p.begin() + 5 + p[4])) << where;
            }
            counts["pap"]++;
            break;
        default:
            // The exchanges are expected to hold nothing but these four protocols, so any other
            // one fails the test.
            ADD_FAILURE() << where;
        }
    }
    for (const auto& [k, n] : counts) std::printf("tshark recognised %d %s packets\n", n, k.c_str());
}

std::string pcapPath(const char* name) { return k7test::MakeTempDir("pcap") + "/" + name; }

TEST(BackToBack, ReachTheIpPhaseWithChap) {
    k7::clock::SetScale(10);
    Pair s("admin", "s3cr3t");
    std::string pcap = pcapPath("chap.pcap");
    // The capture is opened before start(), because its frames are later matched one for one with
    // the line's log.
    ASSERT_TRUE(s.line.OpenPcap(pcap));
    s.start();
    ASSERT_TRUE(s.pump([&] { return s.ipUp(); }, 30000));
    EXPECT_EQ(s.line.BadFrames(), 0);
    for (CTestLink* l : {&s.client, &s.server}) {
        EXPECT_EQ(l->lcp()->GetState(), SM_STATE_OPENED);
        EXPECT_EQ(l->ipcp()->GetState(), SM_STATE_OPENED);
        EXPECT_EQ(l->auth()->GetState(), SM_STATE_OPENED);
        EXPECT_EQ(l->GetAuthProtocol(), PPP_PROTO_CHAP);
        EXPECT_EQ(l->GetACCM(), 0u);  // each side asked for no stuffing
        EXPECT_TRUE(l->GetPFC());
        EXPECT_TRUE(l->GetACFC());
        // An exact comparison: the five low flag bits are set and no other.
        EXPECT_EQ(l->Flags(), 0x1Fu);
    }
    EXPECT_EQ(s.client.GetPeerAddress(), kServerIp);
    EXPECT_EQ(s.server.GetPeerAddress(), kClientIp);
    EXPECT_TRUE(has(s.serverEvents, PPP_STATE_AUTH_OK));
    EXPECT_EQ(s.packets(1, PPP_PROTO_CHAP).size(), 2u);  // Challenge, Success
    EXPECT_EQ(s.packets(1, PPP_PROTO_CHAP).back(), "03 00 00 04");
    CheckWithTshark(pcap, s.line.Log());
}

TEST(BackToBack, ReachTheIpPhaseWithPapAsClient) {
    k7::clock::SetScale(10);
    Pair s("bob", "geheim");
    // Both hooks are set before start(): one gives the server an authenticator that speaks PAP,
    // the other makes its LCP request ask for PAP.
    s.server.MakeAuthenticator = [](CTestLink* l, WORD) -> CAuthenticator* { return new CPapVerifier(l, "bob", "geheim"); };
    // This server asks for PAP instead of CHAP.
    s.line.Rewrite = [](int from, WORD proto, Bytes& p) {
        // Option 3 is Authentication-Protocol. The five-byte CHAP form gives way to the four-byte
        // PAP form, so the packet shrinks by one and its length field must follow. Setting p[3]
        // alone is enough while the packet stays below 256 bytes. Returning true lets the frame
        // through.
        const Bytes chap = Hex("03 05 C2 23 05");
        if (from == 1 && proto == PPP_PROTO_LCP && p[0] == 1) {
            auto it = std::search(p.begin(), p.end(), chap.begin(), chap.end());
            if (it != p.end()) {
                it = p.erase(it, it + 5);
                const Bytes pap = Hex("03 04 C0 23");
                p.insert(it, pap.begin(), pap.end());
                p[3] = static_cast<BYTE>(p.size());
            }
        }
        return true;
    };
    std::string pcap = pcapPath("pap.pcap");
    ASSERT_TRUE(s.line.OpenPcap(pcap));
    s.start();
    ASSERT_TRUE(s.pump([&] { return s.ipUp(); }, 30000));
    EXPECT_EQ(s.client.GetAuthProtocol(), PPP_PROTO_PAP);
    EXPECT_NE(dynamic_cast<CPap*>(s.client.auth()), nullptr);
    // One request and no retransmission. Its length 0x0F is 15: four header bytes, 1 + 3 for "bob"
    // and 1 + 6 for "geheim".
    EXPECT_EQ(s.packets(0, PPP_PROTO_PAP), std::vector<std::string>{"01 00 00 0F 03 62 6F 62 06 67 65 68 65 69 6D"});
    EXPECT_TRUE(has(s.clientEvents, PPP_STATE_AUTH_OK));
    CheckWithTshark(pcap, s.line.Log());
}

// The Failure lengths include the header: 0x11 is 4 + 13 for "access denied", and 0x10 is 4 + 12
// for "unknown user".
TEST(BackToBack, WrongPasswordOrUnknownUserNeverReachesIp) {
    struct Case {
        const char* user;
        const char* password;
        const char* failure;
    } cases[] = {
        {"admin", "wrong", "04 00 00 11 61 63 63 65 73 73 20 64 65 6E 69 65 64"},  // access denied
        {"guest", "s3cr3t", "04 00 00 10 75 6E 6B 6E 6F 77 6E 20 75 73 65 72"},   // unknown user
    };
    for (const Case& c : cases) {
        k7::clock::SetScale(100);
        Pair s(c.user, c.password);
        std::string pcap = pcapPath("fail.pcap");
        ASSERT_TRUE(s.line.OpenPcap(pcap));
        s.start();
        ASSERT_TRUE(s.pump([&] { return has(s.clientEvents, PPP_STATE_AUTH_FAILED); }, 30000)) << c.user;
        EXPECT_TRUE(has(s.serverEvents, PPP_STATE_AUTH_FAILED));
        // This pump is meant to time out. It keeps the line running after the failure, so a late
        // success on either side would still be caught.
        EXPECT_FALSE(s.pump([&] { return (s.client.Flags() | s.server.Flags()) & PPP_FLAG_AUTH; }, 20000));
        EXPECT_EQ(s.client.Flags() & PPP_FLAG_IP, 0u);
        EXPECT_EQ(s.server.Flags() & PPP_FLAG_IP, 0u);
        EXPECT_EQ(s.packets(1, PPP_PROTO_CHAP).back(), c.failure);
        CheckWithTshark(pcap, s.line.Log());
        std::string log = run("cat '" + k7::debug::LogFile("yadbgout") + "'");
        EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << "a password reached the debug output";
        // The first check looks for the password in the server's file, this one for the password
        // the client offered. In the first case that is "wrong", so a debug message containing
        // that ordinary word would fail the test too.
        EXPECT_EQ(log.find(c.password), std::string::npos) << "a password reached the debug output";
    }
}

TEST(BackToBack, PeerThatNeverAnswers) {
    k7::clock::SetScale(100);
    Pair s("admin", "s3cr3t");
    s.line.Mute(1);  // the server's frames are lost
    s.start();
    ASSERT_TRUE(s.pump([&] { return s.client.lcp()->GetState() == SM_STATE_STOPPED; }, 120000));
    // Ten requests and nothing else: a closing Terminate-Request would be LCP as well and raise
    // the count.
    EXPECT_EQ(s.packets(0, PPP_PROTO_LCP).size(), 10u);
    EXPECT_TRUE(has(s.clientEvents, PPP_STATE_LCP_DOWN));  // Finished
    EXPECT_EQ(s.client.Flags() & PPP_FLAG_LCP, 0u);
}

TEST(BackToBack, ClientThatNeverAnswersTheChallenge) {
    k7::clock::SetScale(100);
    Pair s("admin", "s3cr3t");
    // Returning false drops the frame. The server's Challenge is lost while LCP passes untouched,
    // so the link gets as far as authentication and the client has nothing to answer.
    s.line.Rewrite = [](int from, WORD proto, Bytes&) { return !(from == 1 && proto == PPP_PROTO_CHAP); };
    s.start();
    ASSERT_TRUE(s.pump([&] { return has(s.serverEvents, PPP_STATE_AUTH_FAILED); }, 60000));
    EXPECT_EQ(s.server.auth()->GetState(), SM_STATE_STOPPED);
    EXPECT_EQ(s.server.Flags() & PPP_FLAG_AUTH, 0u);
    EXPECT_TRUE(s.packets(1, PPP_PROTO_CHAP).empty());  // dropped on the line
}

}  // namespace
