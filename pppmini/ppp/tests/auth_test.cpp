/*
 * Drives the CHAP and PAP automata, the password lookup and the ini reader through their public
 * methods, with CTestLink in place of a real line. A test opens an automaton, raises the lower
 * layer, feeds packets in through deliver and compares the bytes from TakeSent and the link events
 * from TakeEvents. ChapServer bundles these steps for the server side, with its files in a scratch
 * root. Time-outs happen on the automaton's own thread, so those tests scale the platform clock
 * and poll with eventually.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "chap.h"
#include "ini.h"
#include "md5.h"
#include "pap.h"
#include "plat/clock.h"
#include "plat/debug.h"
#include "testlink.h"
#include "testutil.h"

using namespace ppptest;

namespace {

// A log that can't be opened reads as an empty string, so a search for an expected line then
// fails.
std::string debugLog() {
    std::ifstream f(k7::debug::LogFile("yadbgout"));
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Polls up to 2000 times with at least 1 ms of real time between tries, whatever the platform
// clock is set to. The last call catches a condition that came true during the final sleep.
template <class F>
bool eventually(F cond) {
    for (int i = 0; i < 2000; i++) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
}

void deliver(CStateMachine& sm, WORD proto, const Bytes& packet) {
    // The cast selects the CBuffer overload of DoFrame, which takes the buffer over, so nothing is
    // left to free here.
    sm.DoFrame(static_cast<CBuffer*>(MakeFrame(proto, packet)));
}

// Builds a CHAP Response whose digest runs over identifier, password and challenge value, in that
// order. Header and size byte take 5 bytes, the digest 16, then comes the name: admin gives 26, so
// p[3] becomes 0x1A. The high length byte stays 0, so the packet has to stay below 256 bytes.
Bytes response(BYTE id, const std::string& password, const Bytes& value, const std::string& name) {
    CMd5 m;
    m.Update(&id, 1);
    m.Update(password.data(), static_cast<DWORD>(password.size()));
    m.Update(value.data(), static_cast<DWORD>(value.size()));
    BYTE d[16];
    m.Final(d);
    Bytes p{2, id, 0, 0, 16};
    p.insert(p.end(), d, d + 16);
    p.insert(p.end(), name.begin(), name.end());
    p[3] = static_cast<BYTE>(p.size());
    return p;
}

// A CHAP server on a bare link with a pwfile of admin / s3cr3t.
struct ChapServer {
    k7test::ScratchRoot root;
    CTestLink link{false, true};
    std::unique_ptr<CChap> chap;
    Bytes value;  // the 9-byte challenge value sent
    BYTE id = 0;

    // Raising the lower layer on an opened server makes it send its Challenge. That packet and the
    // events so far are taken here, so a test sees only what follows.
    explicit ChapServer(const char* pwfile = "admin\ns3cr3t\n") {
        YADbgInit("NCOM");
        if (pwfile) root.write("VarnFlash/pwfile", pwfile);
        chap = std::make_unique<CChap>(&link);
        chap->Open();
        chap->Up();
        auto sent = link.TakeSent();
        EXPECT_EQ(sent.size(), 1u);
        // A failed EXPECT does not leave the constructor, so an empty list must return before
        // sent[0] is read.
        if (sent.empty()) return;
        const Bytes& c = sent[0].packet;
        EXPECT_EQ(c.size(), 15u);
        // Code 1, identifier 0, length 15 and value size 9. Header 4, size byte 1, value 9 and a
        // name of one byte add up to the 15.
        EXPECT_EQ(ToHex(Bytes(c.begin(), c.begin() + 5)), "01 00 00 0F 09");
        EXPECT_EQ(c[5], c[1]);  // the value begins with the identifier
        EXPECT_EQ(c[14], 0xCE);
        value.assign(c.begin() + 5, c.begin() + 14);
        id = c[1];
        link.TakeEvents();
    }
    // Returns the packets sent in reply as hex, joined by bars; an empty string means that nothing
    // was sent.
    std::string answer(const Bytes& packet) {
        deliver(*chap, PPP_PROTO_CHAP, packet);
        std::string s;
        for (const auto& p : link.TakeSent()) s += (s.empty() ? "" : " | ") + ToHex(p.packet);
        return s;
    }
};

// Each case gets a fresh server, because a verdict uses up the outstanding challenge. An unknown
// name and a wrong password are told apart by the message: 12 bytes of text make a Failure of 0x10
// bytes, 13 make 0x11.
TEST(CChapServer, VerifiesResponsesAgainstThePwfile) {
    struct Case {
        const char* name;
        const char* password;
        const char* answer;  // packet sent back
        DWORD event;
    } cases[] = {
        {"admin", "s3cr3t", "03 00 00 04", PPP_STATE_AUTH_OK},
        {"CORP\\admin", "s3cr3t", "03 00 00 04", PPP_STATE_AUTH_OK},  // domain prefix dropped
        {"A\\B\\admin", "s3cr3t", "03 00 00 04", PPP_STATE_AUTH_OK},
        {"guest", "s3cr3t", "04 00 00 10 75 6E 6B 6E 6F 77 6E 20 75 73 65 72", PPP_STATE_AUTH_FAILED},
        {"Admin", "s3cr3t", "04 00 00 10 75 6E 6B 6E 6F 77 6E 20 75 73 65 72", PPP_STATE_AUTH_FAILED},
        {"admin", "wrong", "04 00 00 11 61 63 63 65 73 73 20 64 65 6E 69 65 64", PPP_STATE_AUTH_FAILED},
        {"", "s3cr3t", "04 00 00 10 75 6E 6B 6E 6F 77 6E 20 75 73 65 72", PPP_STATE_AUTH_FAILED},
    };
    for (const Case& c : cases) {
        ChapServer s;
        EXPECT_EQ(s.answer(response(s.id, c.password, s.value, c.name)), c.answer) << c.name;
        EXPECT_EQ(s.link.TakeEvents(), std::vector<DWORD>{c.event}) << c.name;
        // Only a success opens the automaton; a refusal leaves it in REQSENT and is told through
        // the link event.
        EXPECT_EQ(s.chap->GetState(), c.event == PPP_STATE_AUTH_OK ? SM_STATE_OPENED : SM_STATE_REQSENT);
        EXPECT_EQ(s.chap->OutstandingChallenges(), 0u);
        EXPECT_EQ(s.chap->GetSavedPacket(), nullptr);
        std::string log = debugLog();
        EXPECT_NE(log.find("&&& ~~~ CChap::DoResponse() : verifying user '"), std::string::npos);
        // This line shows the user id stored in the pwfile, so it reads admin even when guest
        // tries to log in.
        EXPECT_NE(log.find("&&& Passwort: User_ID >admin<"), std::string::npos);
        // The two searches above show that the log has content, which gives the missing password
        // its meaning.
        EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << "a password reached the debug output";
    }
}

TEST(CChapServer, ResponsesThatProveNothing) {
    ChapServer s;
    // No challenge with this identifier: no answer, authentication failed.
    EXPECT_EQ(s.answer(response(s.id + 1, "s3cr3t", s.value, "admin")), "");
    EXPECT_EQ(s.link.TakeEvents(), std::vector<DWORD>{PPP_STATE_AUTH_FAILED});

    // A digest of another size, a truncated packet, a name with a zero byte.
    ChapServer t;
    Bytes shortValue = response(t.id, "s3cr3t", t.value, "admin");
    // Byte 4 is the value size. Only this byte changes; the 16 digest bytes are still there.
    shortValue[4] = 15;
    EXPECT_EQ(t.answer(shortValue), "04 00 00 11 61 63 63 65 73 73 20 64 65 6E 69 65 64");
    ChapServer u;
    // The size byte announces 0x30, or 48, value bytes, but the packet ends right after it.
    EXPECT_EQ(u.answer(Hex("02 00 00 05 30")), "04 00 00 11 61 63 63 65 73 73 20 64 65 6E 69 65 64");
    ChapServer v;
    // The explicit length 7 keeps the zero byte and the x. Cut at the zero, the name would be
    // admin and would pass, so the unknown-user answer shows that it is not cut.
    EXPECT_EQ(v.answer(response(v.id, "s3cr3t", v.value, std::string("admin\0x", 7))),
              "04 00 00 10 75 6E 6B 6E 6F 77 6E 20 75 73 65 72");

    // A server takes no Success and answers no Challenge from its peer.
    ChapServer w;
    EXPECT_EQ(w.answer(Hex("03 00 00 04")), "");
    EXPECT_EQ(w.answer(Hex("01 05 00 0A 04 01 02 03 04 58")), "");
    EXPECT_TRUE(w.link.TakeEvents().empty());
    EXPECT_EQ(w.chap->GetState(), SM_STATE_REQSENT);
}

TEST(CChapServer, ChallengeValueIsTwoTickCounts) {
    // With the clock held still, the tick count read here equals both counts that the server puts
    // into its challenge. They follow the identifier, low byte first: 1 + 4 + 4 = 9 bytes.
    k7::clock::SetManual(true);
    DWORD t = GetTickCount();
    ChapServer s;
    const BYTE le[4] = {static_cast<BYTE>(t), static_cast<BYTE>(t >> 8), static_cast<BYTE>(t >> 16),
                        static_cast<BYTE>(t >> 24)};
    EXPECT_EQ(Bytes(s.value.begin() + 1, s.value.begin() + 5), Bytes(le, le + 4));
    EXPECT_EQ(Bytes(s.value.begin() + 5, s.value.end()), Bytes(le, le + 4));
}

// A peer that missed the Success sends its Response again, so the same answer has to come from an
// automaton that is already open.
TEST(CChapServer, RepeatedResponseAfterSuccessIsAcknowledgedAgain) {
    ChapServer s;
    Bytes r = response(s.id, "s3cr3t", s.value, "admin");
    EXPECT_EQ(s.answer(r), "03 00 00 04");
    EXPECT_EQ(s.answer(r), "03 00 00 04");
    EXPECT_EQ(s.chap->GetState(), SM_STATE_OPENED);
}

TEST(CChapServer, ThreeUnansweredChallengesFail) {
    k7::clock::SetScale(100);
    ChapServer s;
    ASSERT_TRUE(eventually([&] {
        // TakeEvents empties the list, so each poll sees just the events since the one before.
        auto e = s.link.TakeEvents();
        return !e.empty() && e.back() == PPP_STATE_AUTH_FAILED;
    }));
    auto sent = s.link.TakeSent();
    ASSERT_EQ(sent.size(), 2u);  // plus the first one: three in all, the same packet
    // The repeat keeps the first identifier, so a late Response to the first Challenge still
    // matches.
    EXPECT_EQ(sent[0].packet[1], s.id);
    // The last expiry runs DoTimeOut(false), which takes REQSENT to STOPPED.
    EXPECT_EQ(s.chap->GetState(), SM_STATE_STOPPED);
}

// The pwfile holds the user id on its first line and the password on its second, and its lines end
// at the newline alone. Without the flash folder the [users] section of ras.pwd is used instead,
// where names match in either case, blanks around key and value are dropped, and a CR before the
// newline is no part of the value.
TEST(CChapServer, PasswordSources) {
    struct Case {
        const char* pwfile;  // null: no flash folder at all
        const char* raspwd;  // null: none
        const char* user;
        const char* password;  // expected, "" = unknown
    } cases[] = {
        {"admin\ns3cr3t\n", nullptr, "admin", "s3cr3t"},
        {"admin\ns3cr3t", nullptr, "admin", "s3cr3t"},
        {"admin\r\ns3cr3t\r\n", nullptr, "admin", ""},  // the CR belongs to the user id
        {"admin\r\ns3cr3t\r\n", nullptr, "admin\r", "s3cr3t\r"},
        {"admin\n", nullptr, "admin", ""},
        {"", nullptr, "", ""},
        {nullptr, "; users\n[users]\n  Admin =  pass word\n[other]\nbob=x\n", "admin", "pass word"},
        {nullptr, "[USERS]\r\n\tADMIN\t=\tp\r\n", "admin", "p"},
        {nullptr, "[users]\n;admin=commented\n", "admin", ""},
        {nullptr, "[users]\nalice=1\n[other]\nbob=x\n", "bob", ""},  // keys of the next section are not users
        {nullptr, "[nobody]\nadmin=x\n", "admin", ""},
        {nullptr, nullptr, "admin", ""},
    };
    for (const Case& c : cases) {
        k7test::ScratchRoot root;
        YADbgInit("NCOM");
        if (c.pwfile) root.write("VarnFlash/pwfile", c.pwfile);
        if (c.raspwd) root.write("Windows/ras.pwd", c.raspwd);
        CTestLink link(false, true);
        CChap chap(&link);
        char buf[129];
        DWORD n = chap.GetPassWord(buf, sizeof buf, c.user);
        // An unknown user gives length 0, which compares equal to the empty string in the table.
        EXPECT_EQ(std::string(buf, n), c.password) << (c.pwfile ? c.pwfile : c.raspwd ? c.raspwd : "nothing");
        if (!c.pwfile && !c.raspwd) {
            EXPECT_NE(debugLog().find("&&& *** CChap::GetPassWord, can't open '\\VarnFlash\\pwfile', try to use 'ras.pwd'"),
                      std::string::npos);
            // The logged number is PPP_ERR_INI_OPEN, the error left when ras.pwd can't be opened
            // either.
            EXPECT_NE(debugLog().find("&&& *** CChap::GetPassWord() : ERROR 00083001"), std::string::npos);
        }
    }
    // A flash folder without pwfile: it is created empty, nobody is known.
    k7test::ScratchRoot root;
    // Writing some other file is what makes the flash folder exist without a pwfile.
    root.write("VarnFlash/other", "x");
    CTestLink link(false, true);
    CChap chap(&link);
    char buf[64];
    EXPECT_EQ(chap.GetPassWord(buf, sizeof buf, "admin"), 0u);
    EXPECT_TRUE(root.exists("VarnFlash/pwfile"));
    // Only the first 128 bytes count; the password is cut to the caller's buffer.
    root.write("VarnFlash/pwfile", "u\n" + std::string(200, 'p'));
    char big[200];
    // The first 128 bytes hold the u, the newline and 126 of the 200 p's. The 64-byte buffer below
    // gets 63 of them.
    EXPECT_EQ(chap.GetPassWord(big, sizeof big, "u"), 126u);
    EXPECT_EQ(chap.GetPassWord(buf, sizeof buf, "u"), 63u);
}

// The error code tells how far a lookup got: no file, an empty file, no such section, or a section
// without the key.
TEST(CIni, ErrorsAndLimits) {
    k7test::ScratchRoot root;
    EXPECT_EQ(CIni(u"\\windows\\ras.pwd").GetError(), PPP_ERR_INI_OPEN);
    root.write("Windows/ras.pwd", "");
    EXPECT_EQ(CIni(u"\\windows\\ras.pwd").GetError(), PPP_ERR_INI_NODATA);
    root.write("Windows/ras.pwd", "[USERS]\nlong=" + std::string(100, 'v') + "\n");
    CIni ini(u"\\WINDOWS\\RAS.PWD");
    ASSERT_EQ(ini.GetError(), 0u);
    char v[64];
    // n carries the buffer size in and the value length out, and a failed lookup sets it to 0, so
    // it is filled again before each call.
    DWORD n = sizeof v;
    // Section and key are written here in the opposite case from the file and are still found. The
    // value of 100 characters is cut to 63 plus the closing zero.
    EXPECT_TRUE(ini.GetKeyValue("users", "LONG", v, &n));
    EXPECT_EQ(n, 63u);
    EXPECT_EQ(strlen(v), 63u);
    n = sizeof v;
    EXPECT_FALSE(ini.GetKeyValue("USERS", "short", v, &n));
    EXPECT_EQ(ini.GetError(), PPP_ERR_INI_KEY);
    EXPECT_EQ(n, 0u);
    n = sizeof v;
    EXPECT_FALSE(ini.GetKeyValue("GROUPS", "long", v, &n));
    EXPECT_EQ(ini.GetError(), PPP_ERR_INI_SECTION);
}

TEST(CChapClient, AnswersChallengesAndTakesTheResult) {
    CTestLink link(false, false);
    link.SetCredentials("dialer", "pw");
    CChap chap(&link);
    chap.Open();
    chap.Up();
    EXPECT_TRUE(link.TakeSent().empty());  // the client waits for a Challenge
    EXPECT_EQ(chap.GetState(), SM_STATE_REQSENT);
    // Challenge 7 has length 0x0A: four header bytes, the size byte, four value bytes and one name
    // byte.
    deliver(chap, PPP_PROTO_CHAP, Hex("01 07 00 0A 04 01 02 03 04 CE"));
    auto sent = link.TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    // The Response repeats identifier 7 and carries the client's own name, not the one from the
    // Challenge.
    EXPECT_EQ(sent[0].packet, response(7, "pw", Hex("01 02 03 04"), "dialer"));
    EXPECT_EQ(chap.GetRestartCounter(), 0u);  // the Response is not repeated
    deliver(chap, PPP_PROTO_CHAP, Hex("03 99 00 04"));  // identifier not checked
    EXPECT_EQ(chap.GetState(), SM_STATE_OPENED);
    EXPECT_EQ(link.TakeEvents(), std::vector<DWORD>{PPP_STATE_AUTH_OK});
    deliver(chap, PPP_PROTO_CHAP, Hex("04 07 00 04"));
    EXPECT_EQ(link.TakeEvents(), std::vector<DWORD>{PPP_STATE_AUTH_FAILED});
    // A Response is the server's business; unknown codes are dropped.
    deliver(chap, PPP_PROTO_CHAP, Hex("02 07 00 05 00"));
    deliver(chap, PPP_PROTO_CHAP, Hex("05 07 00 04"));
    EXPECT_TRUE(link.TakeSent().empty());
    EXPECT_TRUE(link.TakeEvents().empty());
}

// A Challenge needs both the open and the up event, in either order: up alone ends in CLOSED with
// nothing sent. Going down and up again sends a second one, hence the count of 2. None of these
// sequences raises a link event, and the unknown event 77 leaves the state as it was.
TEST(CChap, EventsAndTheirDebugLines) {
    k7test::ScratchRoot root;
    YADbgInit("NCOM");
    root.write("VarnFlash/pwfile", "a\nb\n");
    struct Case {
        bool server;
        std::vector<DWORD> events;  // applied in order
        DWORD state;
        size_t sent;
        std::vector<DWORD> linkEvents;
    } cases[] = {
        {true, {SM_EVENT_UP}, SM_STATE_CLOSED, 0, {}},
        {true, {SM_EVENT_UP, SM_EVENT_OPEN}, SM_STATE_REQSENT, 1, {}},
        {false, {SM_EVENT_OPEN, SM_EVENT_UP}, SM_STATE_REQSENT, 0, {}},
        {true, {SM_EVENT_OPEN, SM_EVENT_UP, SM_EVENT_CLOSE}, SM_STATE_CLOSING, 1, {}},  // no Terminate-Request
        {true, {SM_EVENT_OPEN, SM_EVENT_UP, SM_EVENT_DOWN}, SM_STATE_STARTING, 1, {}},
        {true, {SM_EVENT_OPEN, SM_EVENT_UP, SM_EVENT_DOWN, SM_EVENT_UP}, SM_STATE_REQSENT, 2, {}},
        {true, {SM_EVENT_OPEN, 77}, SM_STATE_STARTING, 0, {}},
    };
    for (const Case& c : cases) {
        CTestLink link(false, c.server);
        CChap chap(&link);
        for (DWORD e : c.events) chap.DoEvent(e);
        EXPECT_EQ(chap.GetState(), c.state);
        EXPECT_EQ(link.TakeSent().size(), c.sent);
        EXPECT_EQ(link.TakeEvents(), c.linkEvents);
    }
    // Opened, then the lower layer goes down: authentication counts as failed.
    CTestLink link(false, false);
    CChap chap(&link);
    chap.Open();
    chap.Up();
    deliver(chap, PPP_PROTO_CHAP, Hex("03 01 00 04"));
    link.TakeEvents();
    // Leaving OPENED raises the failure event, while the same Down from REQSENT in the table
    // raises none.
    chap.Down();
    EXPECT_EQ(chap.GetState(), SM_STATE_STARTING);
    EXPECT_EQ(link.TakeEvents(), std::vector<DWORD>{PPP_STATE_AUTH_FAILED});
    // The log holds the lines of the table's runs and of the client above. The state printed with
    // an event is the one before it, so the last Down shows 9 and then the new state 1.
    std::string log = debugLog();
    for (const char* line :
         {"&&& ~~~ CChap::DoEvent() : lower layer is up - state = 0", "&&& ~~~ CChap::DoEvent() : adminstrative open - state = 2",
          "&&& ~~~ CChap::DoEvent() : adminstrative close - state = 6", "&&& ~~~ CChap::DoEvent() : lower layer is down - state = 9",
          "&&& ~~~ CChap::DoEvent() : new state = 1", "&&& ~~~ CChap::DoEvent() : external event 77 - ignored"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

TEST(CPap, ClientSendsItsCredentialsAndTakesTheAnswer) {
    CTestLink link(false, false);
    link.SetCredentials("bob", "geheim");
    CPap pap(&link);
    pap.Open();
    pap.Up();
    auto sent = link.TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    // Code 1, identifier 0, length 15, then each string behind its own count byte: 3 for bob and 6
    // for geheim.
    EXPECT_EQ(ToHex(sent[0].packet), "01 00 00 0F 03 62 6F 62 06 67 65 68 65 69 6D");
    // The counter drops at an expiry, not at the first send, so it still stands at its starting
    // value.
    EXPECT_EQ(pap.GetRestartCounter(), 3u);
    EXPECT_EQ(pap.GetRestartTimeout(), 5000u);
    deliver(pap, PPP_PROTO_PAP, Hex("01 00 00 06 00 00"));  // a request to us: ignored
    EXPECT_EQ(pap.GetState(), SM_STATE_REQSENT);
    deliver(pap, PPP_PROTO_PAP, Hex("02 42 00 05 00"));  // identifier not checked
    EXPECT_EQ(pap.GetState(), SM_STATE_OPENED);
    EXPECT_EQ(pap.GetRestartCounter(), 0u);
    EXPECT_EQ(pap.GetSavedPacket(), nullptr);
    EXPECT_EQ(link.TakeEvents(), std::vector<DWORD>{PPP_STATE_AUTH_OK});

    // This automaton shares the link with the first one, whose events were taken above, so the
    // event checked below comes from the Nak.
    CPap nak(&link);
    nak.Open();
    nak.Up();
    link.TakeSent();
    deliver(nak, PPP_PROTO_PAP, Hex("03 17 00 05 00"));
    EXPECT_EQ(link.TakeEvents(), std::vector<DWORD>{PPP_STATE_AUTH_FAILED});
    EXPECT_EQ(nak.GetRestartCounter(), 0u);  // the password is not sent again
}

TEST(CPap, ServerNeitherSendsNorBelievesAnAck) {
    CTestLink link(false, true);
    CPap pap(&link);
    pap.Open();
    pap.Up();
    // A server also moves to REQSENT on Up, although SendFirst sends nothing for it; the Ack below
    // must leave it there.
    EXPECT_TRUE(link.TakeSent().empty());
    deliver(pap, PPP_PROTO_PAP, Hex("02 00 00 05 00"));
    EXPECT_EQ(pap.GetState(), SM_STATE_REQSENT);
    EXPECT_TRUE(link.TakeEvents().empty());
}

TEST(CPap, ThreeUnansweredRequestsAtFiveSecondsFail) {
    k7::clock::SetScale(100);
    CTestLink link(false, false);
    link.SetCredentials("bob", "x");
    CPap pap(&link);
    pap.Open();
    // Read before Up sends the first request, so the measured time can't come out short. Three
    // waits of 5000 ms make 15000 ms on the platform clock, which is scaled so that polling sees
    // the end.
    DWORD start = GetTickCount();
    pap.Up();
    ASSERT_TRUE(eventually([&] {
        auto e = link.TakeEvents();
        return !e.empty() && e.back() == PPP_STATE_AUTH_FAILED;
    }));
    EXPECT_GE(GetTickCount() - start, 15000u);
    // The first request and two repeats; the third expiry reports failure instead of sending
    // again.
    EXPECT_EQ(link.TakeSent().size(), 3u);
}

}  // namespace
