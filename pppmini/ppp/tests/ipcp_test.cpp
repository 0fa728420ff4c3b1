/*
 * Runs the IPCP automaton on a test link that records packets and events instead of acting on
 * them. One table of rows covers the transitions. The byte-level tests bring an automaton to a
 * chosen state, feed it one packet, then compare the reply, the link's addresses or the
 * automaton's counters. Because reading the sent packets also clears them, each check sees just
 * what the latest step produced.
 */
#include "ipcp.h"

#include <gtest/gtest.h>

#include "harness.h"

using namespace ppptest;

namespace {

constexpr DWORD I = SM_STATE_INITIAL, S = SM_STATE_STARTING, C = SM_STATE_CLOSED, P = SM_STATE_STOPPED,
                G = SM_STATE_CLOSING, T = SM_STATE_STOPPING, R = SM_STATE_REQSENT, K = SM_STATE_ACKRCVD,
                A = SM_STATE_ACKSENT, O = SM_STATE_OPENED;
const DWORD tlu = PPP_STATE_IPCP_UP, tld = PPP_STATE_IPCP_DOWN;

// RunTable is handed this factory rather than an object, so the same table code can build
// whichever automaton it is to test.
auto makeIpcp = [](CTestLink* l) { return std::make_unique<CIpcp>(l); };

// Where IPCP follows LCP the rows are the same; the rows that differ are marked.
TEST(CIpcp, TransitionTable) {
    // Each row gives the state, the stimulus, the codes sent in order, the next state and the link
    // events. For example {P, RCRp, "1 2", A, {}} means that an acceptable request in Stopped
    // sends our own Configure-Request (1), then the Ack (2), and ends in Ack-Sent without an
    // event.
    std::vector<Row> rows = {
        {I, UP, "", C, {}}, {S, UP, "1", R, {}},
        {C, DOWN, "", I, {}}, {R, DOWN, "", S, {}}, {A, DOWN, "", S, {}},
        {O, DOWN, "5", S, {tld}},  // differs: Terminate-Request first
        {I, OPEN, "", S, {}}, {C, OPEN, "1", R, {}}, {P, OPEN, "1", R, {}}, {O, OPEN, "5 1", R, {tld}},
        {S, CLOSE, "", I, {}}, {P, CLOSE, "", C, {}}, {R, CLOSE, "5", G, {}}, {O, CLOSE, "5", G, {tld}},
        {C, RCRp, "6", C, {}}, {P, RCRp, "1 2", A, {}}, {R, RCRp, "2", A, {}}, {K, RCRp, "2", O, {tlu}},
        {O, RCRp, "1 2", A, {tld}}, {G, RCRp, "", G, {}},
        {R, RCRm, "4", R, {}}, {K, RCRm, "4", K, {}},
        {R, RCA, "", K, {}}, {K, RCA, "1", R, {}}, {A, RCA, "", O, {tlu}}, {O, RCA, "1", R, {tld}},
        {C, RCA, "6", C, {}},
        {R, RCN, "1", R, {}}, {A, RCN, "1", A, {}}, {O, RCN, "1", R, {tld}},
        {R, RCJ, "", R, {}}, {O, RCJ, "", O, {}},  // differs: only the identifier moves on
        {R, RTR, "6", R, {}}, {A, RTR, "6", R, {}}, {O, RTR, "6", T, {tld}},
        {G, RTA, "", C, {}},  // differs: no hang-up
        {T, RTA, "", P, {}}, {K, RTA, "", R, {}}, {O, RTA, "1", P, {tld}}, {A, RTA, "", A, {}},
        {C, RXJ, "", C, {}}, {P, RXJ, "", P, {}},  // differs from here: no hang-up, no str
        {G, RXJ, "", C, {}}, {T, RXJ, "", P, {}}, {R, RXJ, "", P, {}}, {O, RXJ, "", P, {tld}},
        {I, RXJ, "", I, {}},
    };
    RunTable(rows, PPP_PROTO_IPCP, makeIpcp);
}

struct Side {
    explicit Side(bool server) : link(false, server, 0x0A000001) {}
    CTestLink link;
    CIpcp ipcp{&link};
    Driver d{&ipcp, &link, PPP_PROTO_IPCP};
    // Expects exactly one packet since the last read. With none it returns an empty string, so the
    // comparison fails instead of indexing an empty vector.
    std::string one() {
        auto s = link.TakeSent();
        EXPECT_EQ(s.size(), 1u);
        return s.empty() ? "" : ToHex(s[0].packet);
    }
};

TEST(CIpcp, RequestCarriesTheLocalAddress) {
    Side c(false);
    c.d.reach(SM_STATE_STARTING);
    c.ipcp.Up();
    EXPECT_EQ(c.one(), "01 00 00 0A 03 06 0A 00 00 01");
}

TEST(CIpcp, AcknowledgesAnyAddressAndRejectsTheRest) {
    Side s(true);
    s.d.reach(SM_STATE_REQSENT);
    // An address of zero is acknowledged as it stands: no Nak suggests another one.
    s.d.frame(Hex("01 05 00 0A 03 06 00 00 00 00"));
    EXPECT_EQ(s.one(), "02 05 00 0A 03 06 00 00 00 00");
    EXPECT_EQ(s.link.GetPeerAddress(), 0u);
    // The length 0x10 is the 4-byte header plus two options of 6 bytes. The Reject repeats only
    // option 81, so its length falls to 0x0A, yet the address from the same request is stored.
    s.d.frame(Hex("01 06 00 10 03 06 C0 A8 01 05 81 06 00 00 00 00"));
    EXPECT_EQ(s.one(), "04 06 00 0A 81 06 00 00 00 00");
    EXPECT_EQ(s.link.GetPeerAddress(), 0xC0A80105u);  // set while evaluating
    s.d.frame(Hex("01 07 00 0A 02 06 00 2D 0F 01"));  // header compression
    EXPECT_EQ(s.one(), "04 07 00 0A 02 06 00 2D 0F 01");
}

TEST(CIpcp, ClientTakesTheSuggestedAddress) {
    Side c(false);
    c.d.reach(SM_STATE_REQSENT);
    c.d.frame(Hex("03 00 00 0A 03 06 0A 00 00 05"));
    EXPECT_EQ(c.one(), "01 01 00 0A 03 06 0A 00 00 05");
    EXPECT_EQ(c.link.GetLocalAddress(), 0x0A000001u);
    c.d.frame(Hex("02 01 00 0A 03 06 0A 00 00 05"));
    EXPECT_EQ(c.link.GetLocalAddress(), 0x0A000005u);
    EXPECT_EQ(c.ipcp.GetState(), SM_STATE_ACKRCVD);
}

TEST(CIpcp, ServerKeepsItsAddressAndStopsRequestingAfterANak) {
    Side s(true);
    s.d.reach(SM_STATE_REQSENT);
    s.d.frame(Hex("03 00 00 0A 03 06 0A 00 00 05"));
    EXPECT_TRUE(s.link.TakeSent().empty());  // empty list: no request
    EXPECT_EQ(s.ipcp.Options().Count(), 0u);
    s.d.frame(Hex("02 01 00 0A 03 06 0A 00 00 07"));
    EXPECT_EQ(s.link.GetLocalAddress(), 0x0A000001u);
}

TEST(CIpcp, RejectOfOurAddressOnlyAdvancesTheIdentifier) {
    Side c(false);
    c.d.reach(SM_STATE_REQSENT);
    c.d.frame(Hex("04 00 00 0A 03 06 0A 00 00 01"));
    EXPECT_TRUE(c.link.TakeSent().empty());
    EXPECT_EQ(c.ipcp.GetIdentifier(), 1);
    EXPECT_EQ(c.ipcp.GetRestartCounter(), 10u);  // the saved request is still repeated
    ASSERT_NE(c.ipcp.GetSavedPacket(), nullptr);
    // Byte 1 of a packet is its identifier. The saved request still has 0 while the automaton has
    // moved on to 1.
    EXPECT_EQ(c.ipcp.GetSavedPacket()->Data()[1], 0);
    // Answers to the old identifier are ignored.
    c.d.frame(Hex("02 00 00 0A 03 06 0A 00 00 01"));
    EXPECT_EQ(c.ipcp.GetState(), SM_STATE_REQSENT);
}

TEST(CIpcp, UnknownCodesGetCodeReject) {
    Side s(true);
    s.d.reach(SM_STATE_OPENED);
    s.d.frame(Hex("09 03 00 08 00 00 00 00"));  // Echo-Request is LCP's only
    // The rejected packet is copied whole behind a new header, 4 + 8 = 0x0C bytes, and its
    // identifier 03 is reused.
    EXPECT_EQ(s.one(), "07 03 00 0C 09 03 00 08 00 00 00 00");
}

}  // namespace
