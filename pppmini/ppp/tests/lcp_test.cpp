/*
 * Checks the LCP automaton in two ways: a table of state transitions, and tests that compare exact
 * packet bytes. The second kind uses a recording link whose role is client unless a test changes
 * it, brings the automaton to a state, feeds packets and reads the single reply. Besides the
 * replies it looks at the options stored in the link, since negotiation takes effect there.
 * Identifiers matter throughout: an answer counts only if it carries the current one, and a
 * repeated request identifier is not answered twice.
 */
#include "lcp.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "harness.h"
#include "plat/debug.h"
#include "testutil.h"

using namespace ppptest;

namespace {

constexpr DWORD I = SM_STATE_INITIAL, S = SM_STATE_STARTING, C = SM_STATE_CLOSED, P = SM_STATE_STOPPED,
                G = SM_STATE_CLOSING, T = SM_STATE_STOPPING, R = SM_STATE_REQSENT, K = SM_STATE_ACKRCVD,
                A = SM_STATE_ACKSENT, O = SM_STATE_OPENED;
// hup marks the rows where LCP itself asks the link to hang up, for example a Terminate-Ack in
// Closing.
const DWORD tlu = PPP_STATE_LCP_UP, tld = PPP_STATE_LCP_DOWN, hup = PPP_STATE_HANGUP;

auto makeLcp = [](CTestLink* l) { return std::make_unique<CLcp>(l); };

// (state, stimulus) -> (codes sent, next state, link events). Unexpected states change nothing.
TEST(CLcp, TransitionTable) {
    // Code 1 is our Configure-Request, 2 Ack, 3 Nak, 4 Reject, 5 Terminate-Request and 6
    // Terminate-Ack. The order within a string counts: {O, RCRp, "1 2", A, {tld}} reports the
    // layer down, sends a new request and then acknowledges the peer's. Rows with an empty string
    // and an unchanged state pin down stimuli that must have no effect.
    std::vector<Row> rows = {
        {I, UP, "", C, {}}, {S, UP, "1", R, {}}, {R, UP, "", R, {}},
        {C, DOWN, "", I, {}}, {G, DOWN, "", I, {}}, {P, DOWN, "", S, {}}, {T, DOWN, "", S, {}},
        {R, DOWN, "", S, {}}, {K, DOWN, "", S, {}}, {A, DOWN, "", S, {}}, {O, DOWN, "", S, {tld}},
        {I, DOWN, "", I, {}}, {S, DOWN, "", S, {}},
        {I, OPEN, "", S, {}}, {C, OPEN, "1", R, {}}, {P, OPEN, "1", R, {}}, {O, OPEN, "1", R, {tld}},
        {G, OPEN, "1", R, {}}, {T, OPEN, "1", R, {}}, {S, OPEN, "", S, {}}, {R, OPEN, "", R, {}},
        {K, OPEN, "", K, {}}, {A, OPEN, "", A, {}},
        {S, CLOSE, "", I, {}}, {P, CLOSE, "", C, {}}, {T, CLOSE, "", G, {}}, {R, CLOSE, "5", G, {}},
        {K, CLOSE, "5", G, {}}, {A, CLOSE, "5", G, {}}, {O, CLOSE, "5", G, {tld}}, {I, CLOSE, "", I, {}},
        {C, CLOSE, "", C, {}}, {G, CLOSE, "", G, {}},
        {I, RCRp, "", I, {}}, {S, RCRp, "", S, {}}, {C, RCRp, "6", C, {}}, {P, RCRp, "1 2", A, {}},
        {G, RCRp, "", G, {}}, {T, RCRp, "", T, {}}, {R, RCRp, "2", A, {}}, {A, RCRp, "2", A, {}},
        {K, RCRp, "2", O, {tlu}}, {O, RCRp, "1 2", A, {tld}},
        {P, RCRm, "1 4", R, {}}, {R, RCRm, "4", R, {}}, {A, RCRm, "4", R, {}}, {K, RCRm, "4", K, {}},
        {O, RCRm, "1 4", R, {tld}},
        {I, RCA, "", I, {}}, {C, RCA, "6", C, {}}, {P, RCA, "6", P, {}}, {G, RCA, "", G, {}},
        {T, RCA, "", T, {}}, {R, RCA, "", K, {}}, {K, RCA, "1", R, {}}, {A, RCA, "", O, {tlu}},
        {O, RCA, "1", R, {tld}},
        {S, RCN, "", S, {}}, {C, RCN, "6", C, {}}, {P, RCN, "6", P, {}}, {G, RCN, "", G, {}},
        {R, RCN, "1", R, {}}, {A, RCN, "1", A, {}}, {K, RCN, "1", R, {}}, {O, RCN, "1", R, {tld}},
        {R, RCJ, "1", R, {}}, {O, RCJ, "1", O, {}},
        {I, RTR, "", I, {}}, {C, RTR, "6", C, {}}, {P, RTR, "6", P, {}}, {G, RTR, "6", G, {}},
        {T, RTR, "6", T, {}}, {R, RTR, "6", R, {}}, {K, RTR, "6", R, {}}, {A, RTR, "6", R, {}},
        {O, RTR, "6", T, {tld}},
        {S, RTA, "", S, {}}, {G, RTA, "", C, {hup}}, {T, RTA, "", P, {}}, {R, RTA, "", R, {}},
        {K, RTA, "", R, {}}, {O, RTA, "1", P, {tld}}, {C, RTA, "", C, {}}, {P, RTA, "", P, {}},
        {A, RTA, "", A, {}},
        {I, RXJ, "", I, {}}, {C, RXJ, "", C, {hup}}, {G, RXJ, "", C, {hup}}, {P, RXJ, "", P, {}},
        {T, RXJ, "", P, {}}, {R, RXJ, "", P, {}}, {K, RXJ, "", P, {}}, {A, RXJ, "", P, {}},
        {O, RXJ, "5", T, {tld}},
    };
    RunTable(rows, PPP_PROTO_LCP, makeLcp);
}

// A non-acting link only records events, so no authenticator or IPCP interferes. The link comes
// first because the automaton and the driver are built with its address.
struct Bare {
    CTestLink link{false, false};
    CLcp lcp{&link};
    Driver d{&lcp, &link, PPP_PROTO_LCP};
    // The only packet sent since the last call.
    std::string one() {
        auto s = link.TakeSent();
        EXPECT_EQ(s.size(), 1u);
        return s.empty() ? "" : ToHex(s[0].packet);
    }
};

TEST(CLcp, FirstRequestByRole) {
    Bare client;
    client.d.reach(SM_STATE_STARTING);
    client.lcp.Up();
    // The length 0x0E is 14: the header of 4, option 02 with 6 bytes and the two flag options 07
    // and 08 with 2 each.
    EXPECT_EQ(client.one(), "01 00 00 0E 02 06 00 00 00 00 07 02 08 02");

    Bare server;
    // The role has to be set before the request is built, because the server adds the
    // authentication option. Its 5 bytes raise the length from 14 to 19, or 0x13.
    server.link.ISServer(1);
    server.d.reach(SM_STATE_STARTING);
    server.lcp.Up();
    EXPECT_EQ(server.one(), "01 00 00 13 02 06 00 00 00 00 07 02 08 02 03 05 C2 23 05");
}

TEST(CLcp, EvaluatesRequestsWithRejectBeforeNakBeforeAck) {
    // The first byte of the answer tells the verdict: 02 Ack, 03 Nak, 04 Reject. A Nak or Reject
    // lists only the options it concerns. Request 13 holds both a bad MRU and the unknown option
    // 0D, and gets a Reject of 4 + 3 = 7 bytes that leaves the MRU out; the peer learns about it
    // only after it drops the unknown option.
    struct Case {
        const char* request;
        const char* answer;
    } cases[] = {
        // Accepted whole (values checked below).
        {"01 10 00 12 01 04 05 DC 02 06 00 00 00 00 07 02 08 02", "02 10 00 12 01 04 05 DC 02 06 00 00 00 00 07 02 08 02"},
        {"01 11 00 0C 05 06 12 34 56 78 07 02", "04 11 00 0A 05 06 12 34 56 78"},  // Magic-Number only
        {"01 12 00 08 01 04 10 00", "03 12 00 08 01 04 05 DC"},                     // MRU 4096
        {"01 13 00 0B 01 04 10 00 0D 03 06", "04 13 00 07 0D 03 06"},  // unknown option wins
        {"01 14 00 08 01 04 08 00", "02 14 00 08 01 04 08 00"},              // MRU 2048
        {"01 15 00 08 03 04 C0 23", "02 15 00 08 03 04 C0 23"},              // PAP
        {"01 16 00 09 03 05 C2 23 05", "02 16 00 09 03 05 C2 23 05"},        // CHAP-MD5
        {"01 17 00 09 03 05 C2 23 80", "03 17 00 09 03 05 C2 23 05"},        // CHAP-MSv1: our CHAP-MD5
        {"01 18 00 08 03 04 C2 27", "03 18 00 09 03 05 C2 23 05"},           // EAP
        {"01 19 00 07 01 03 05 07 02", "04 19 00 07 01 03 05"},              // malformed MRU
        {"01 1A 00 0C 07 02 00 00 05 06 00 00", "02 1A 00 06 07 02"},        // length 0 ends parsing
        {"01 1B 00 04", "02 1B 00 04"},
    };
    // Each case gets a new link and automaton, so neither stored options nor the last seen
    // identifier can influence the next one.
    for (const Case& c : cases) {
        Bare b;
        b.d.reach(SM_STATE_REQSENT);
        b.d.frame(Hex(c.request));
        EXPECT_EQ(b.one(), c.answer) << c.request;
    }
    // Now one link takes three requests in turn to show which values it keeps. Their identifiers
    // 10, 15 and 12 differ, otherwise the later ones would be ignored as repeats. The indexes 0, 5
    // and 2 depend on the order of the array above.
    Bare b;
    b.d.reach(SM_STATE_REQSENT);
    b.d.frame(Hex(cases[0].request));
    b.link.TakeSent();
    // 0x05DC is 1500.
    EXPECT_EQ(b.link.GetMRU(), 1500);
    EXPECT_EQ(b.link.GetACCM(), 0u);
    EXPECT_TRUE(b.link.GetPFC());
    EXPECT_TRUE(b.link.GetACFC());
    b.d.frame(Hex(cases[5].request));
    b.link.TakeSent();
    EXPECT_EQ(b.link.GetAuthProtocol(), PPP_PROTO_PAP);
    // A Nak'ed MRU is not taken.
    b.d.frame(Hex(cases[2].request));
    b.link.TakeSent();
    EXPECT_EQ(b.link.GetMRU(), 1500);
}

TEST(CLcp, AuthenticationRejectedOnceOurOptionIsGone) {
    Bare b;
    // As a server we ask for CHAP ourselves, which gives the peer an option 03 to reject.
    b.link.ISServer(1);
    b.d.reach(SM_STATE_REQSENT);
    b.d.frame(b.d.answer(4, "03 05 C2 23 05"));  // the peer rejects our CHAP
    EXPECT_EQ(b.one(), "01 01 00 04");            // at once, next identifier, no options
    // In case 18 above the same EAP proposal gets a Nak naming CHAP-MD5. Here the peer has already
    // refused CHAP, so the proposal is rejected.
    b.d.frame(Hex("01 20 00 08 03 04 C2 27"));
    EXPECT_EQ(b.one(), "04 20 00 08 03 04 C2 27");
}

TEST(CLcp, RejectOfPfcAndAcfcSendsAnEmptyRequest) {
    Bare b;
    b.d.reach(SM_STATE_REQSENT);
    b.d.frame(b.d.answer(4, "07 02 08 02"));
    EXPECT_EQ(b.one(), "01 01 00 04");
    EXPECT_EQ(b.lcp.GetState(), SM_STATE_REQSENT);
    // The new request starts with the full allowance of ten transmissions.
    EXPECT_EQ(b.lcp.GetRestartCounter(), 10u);
    // A Nak drops the named options from the list for good.
    b.d.frame(b.d.answer(3, "02 06 00 00 00 00"));
    EXPECT_EQ(b.one(), "01 02 00 04");
}

TEST(CLcp, UnsolicitedRejectIsIgnored) {
    k7test::ScratchRoot root;
    // The log has to be running before the packet arrives: an ignored Reject sends nothing, so the
    // log line is the evidence that it was noticed.
    YADbgInit("NCOM");
    Bare b;
    b.d.reach(SM_STATE_REQSENT);
    // Identifier 09 does not match the outstanding request, which has 00.
    b.d.frame(Hex("04 09 00 06 07 02"));
    EXPECT_TRUE(b.link.TakeSent().empty());
    std::ifstream f(k7::debug::LogFile("yadbgout"));
    std::stringstream s;
    s << f.rdbuf();
    EXPECT_NE(s.str().find("&&& *** CLcp::DoConfigReject() : received unsolicited packet ID 9"), std::string::npos);
}

TEST(CLcp, AckAppliesAcknowledgedOptionsAndNeedsTheCurrentIdentifier) {
    Bare b;
    b.link.ISServer(1);
    b.d.reach(SM_STATE_REQSENT);
    b.d.frame(Hex("02 05 00 13 02 06 00 00 00 00 07 02 08 02 03 05 C2 23 05"));  // wrong identifier
    EXPECT_EQ(b.lcp.GetState(), SM_STATE_REQSENT);
    // Our demand for CHAP is not stored when it is sent, only when a matching Ack arrives.
    EXPECT_EQ(b.link.GetAuthProtocol(), 0);
    b.d.frame(Hex("02 00 00 13 02 06 00 00 00 00 07 02 08 02 03 05 C2 23 05"));
    EXPECT_EQ(b.lcp.GetState(), SM_STATE_ACKRCVD);
    EXPECT_EQ(b.link.GetAuthProtocol(), PPP_PROTO_CHAP);
    EXPECT_TRUE(b.link.GetPFC());
    // A matching Ack uses up identifier 0 and releases the saved request, so nothing is left to
    // repeat.
    EXPECT_EQ(b.lcp.GetIdentifier(), 1);
    EXPECT_EQ(b.lcp.GetSavedPacket(), nullptr);
}

TEST(CLcp, RepeatedRequestIdentifierIsNotAnsweredAgain) {
    Bare b;
    b.d.reach(SM_STATE_REQSENT);
    b.d.frame(Hex("01 31 00 04"));
    EXPECT_EQ(b.one(), "02 31 00 04");
    // The same identifier marks this as a repeat: no second Ack goes out and the state stays
    // Ack-Sent.
    b.d.frame(Hex("01 31 00 04"));
    EXPECT_TRUE(b.link.TakeSent().empty());
    EXPECT_EQ(b.lcp.GetState(), SM_STATE_ACKSENT);
}

TEST(CLcp, EchoRequestAnsweredOnlyWhenOpened) {
    Bare b;
    b.d.reach(SM_STATE_REQSENT);
    b.d.frame(Hex("09 21 00 0C 00 00 00 00 DE AD BE EF"));
    EXPECT_TRUE(b.link.TakeSent().empty());
    Bare o;
    o.d.reach(SM_STATE_OPENED);
    o.d.frame(Hex("09 21 00 0C 00 00 00 00 DE AD BE EF"));
    // The reply differs from the request only in its code, 0A for 09; the identifier and the data
    // come back unchanged.
    EXPECT_EQ(o.one(), "0A 21 00 0C 00 00 00 00 DE AD BE EF");
    // A length field beyond the packet: not a whole packet, not answered.
    o.d.frame(Hex("09 22 00 40 00 00 00 00"));
    EXPECT_TRUE(o.link.TakeSent().empty());
    // The reply stays within the peer's MRU.
    o.link.SetMRU(14);
    o.d.frame(Hex("09 23 00 0C 00 00 00 00 DE AD BE EF"));
    // With an MRU of 14 the reply shrinks from 12 bytes to 6, which is 8 less than the MRU: the
    // header and 2 bytes of data. Its length field is set to the shortened size.
    EXPECT_EQ(o.one(), "0A 23 00 06 00 00");
    // Ignored codes.
    for (const char* p : {"08 01 00 06 80 21", "0A 01 00 08 00 00 00 00", "0B 01 00 04"}) {
        o.d.frame(Hex(p));
        EXPECT_TRUE(o.link.TakeSent().empty()) << p;
        EXPECT_EQ(o.lcp.GetState(), SM_STATE_OPENED);
    }
}

TEST(CLcp, UnknownCodeGetsCodeRejectWithThePacket) {
    Bare o;
    o.d.reach(SM_STATE_OPENED);
    o.d.frame(Hex("0C 44 00 08 00 00 00 00"));
    // The length is 4 + 8 = 0x0C, and the identifier 44 is taken from the rejected packet.
    EXPECT_EQ(o.one(), "07 44 00 0C 0C 44 00 08 00 00 00 00");
    EXPECT_EQ(o.lcp.GetState(), SM_STATE_OPENED);
}

TEST(CLcp, ProtocolRejectCarriesTheRejectedFrame) {
    Bare o;
    o.d.reach(SM_STATE_OPENED);
    CFrame* ipv6 = MakeFrame(0x0057, Hex("60 00 00 00 00 08"));
    // SendProtocolReject leaves the frame with its caller, hence the delete that follows. The
    // packet holds the header, the rejected protocol number 0057 and the 6 bytes of data: 4 + 2 +
    // 6 = 0x0C.
    o.lcp.SendProtocolReject(ipv6);
    delete ipv6;
    EXPECT_EQ(o.one(), "08 01 00 0C 00 57 60 00 00 00 00 08");
}

}  // namespace
