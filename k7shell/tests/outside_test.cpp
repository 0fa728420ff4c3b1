// The shell's helper libraries: sockets against real TCP peers (private network namespace),
// registry and ini file against a scratch root, the text helpers by table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "cregistry.h"
#include "csock.h"
#include "getsetting.h"
#include "k7utils.h"
#include "netns.h"
#include "plat/sync.h"
#include "testutil.h"

namespace {

// Evaluated before main, so the process has tried to change its network before a test opens a
// socket. Sock::SetUp checks the result and fails the test when the change did not work.
const bool gPrivateNet = k7test::EnterPrivateNetwork();
constexpr int kPort = 4212;

// A raw client on the loopback address.
class Peer {
public:
    // The kernel completes the connection from the listen queue, so a test can build a Peer and
    // call Accept afterwards in the same thread. A failed connect shows only in ok().
    Peer() {
        WSADATA d;
        WSAStartup(MAKEWORD(1, 1), &d);
        s_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kPort);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = connect(s_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Peer() {
        close();
        WSACleanup();
    }
    bool ok() const { return ok_; }
    void send(const std::string& t) { ::send(s_, t.data(), static_cast<int>(t.size()), 0); }
    // Gathers n bytes over as many recv calls as TCP needs. The request is capped at what is still
    // missing, so nothing beyond n is consumed; a close or an error gives a shorter result.
    std::string recvAll(size_t n) {
        std::string out;
        char buf[4096];
        while (out.size() < n) {
            int got = ::recv(s_, buf, static_cast<int>(std::min(sizeof buf, n - out.size())), 0);
            if (got <= 0) break;
            out.append(buf, static_cast<size_t>(got));
        }
        return out;
    }
    // Resetting s_ makes a second call harmless, which matters because tests close the peer early
    // and the destructor calls this again.
    void close() {
        if (s_ != INVALID_SOCKET) closesocket(s_);
        s_ = INVALID_SOCKET;
    }

private:
    SOCKET s_ = INVALID_SOCKET;
    bool ok_ = false;
};

class Sock : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(gPrivateNet);
        ASSERT_TRUE(listener_.Create(kPort));
        ASSERT_TRUE(listener_.Listen());
    }
    CSock listener_;
};

TEST_F(Sock, CreateSetsHostNameAndAddressAndRefusesABusyPort) {
    char name[256];
    ASSERT_EQ(gethostname(name, static_cast<int>(sizeof name)), 0);
    EXPECT_STREQ(listener_.m_HostName, name);
    EXPECT_STREQ(listener_.m_HostIP, "127.0.0.1");  // only loopback in this namespace
    // The fixture's listener still holds kPort, so a second Create must fail. Port 0 is refused as
    // well, and Listen fails on a socket whose Create failed.
    CSock second;
    EXPECT_FALSE(second.Create(kPort));
    CSock bad;
    EXPECT_FALSE(bad.Create(0));
    EXPECT_FALSE(bad.Listen());
}

TEST_F(Sock, LinesEndAtLfWithOrWithoutCrAndLongLinesAreCut) {
    Peer p;
    ASSERT_TRUE(p.ok());
    CSock* c = listener_.Accept();
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->GetPeer(), "127.0.0.1");
    // All lines are sent and the connection is closed before the first read, so the reader has to
    // split one stream itself and keep what follows each LF for the next call.
    p.send("first\r\nsecond\n\r\n" + std::string(300, 'x') + "\r\nnext\r\nlast-no-end");
    p.close();

    struct Want {
        int size;
        int len;
        std::string text;
    } wants[] = {
        {260, 5, "first"},
        {260, 6, "second"},
        {260, 0, ""},
        {260, 259, std::string(259, 'x')},  // the rest of the long line is dropped
        {3, 2, "ne"},                      // a small buffer: size - 1 characters
        {260, 11, "last-no-end"},          // the end of the data ends the last line
        {260, -1, ""},
    };
    for (const auto& w : wants) {
        char buf[300];
        // The fill makes an overrun visible: buf[w.size] is the first byte RcvLine may not touch.
        // With sizes up to 260 that index stays inside the 300 bytes.
        memset(buf, 'Z', sizeof buf);
        int n = c->RcvLine(buf, w.size);
        EXPECT_EQ(n, w.len) << w.text;
        if (n >= 0) {
            EXPECT_EQ(std::string(buf), w.text);
        }
        EXPECT_EQ(buf[w.size], 'Z') << "written beyond the buffer";
    }
    delete c;
}

TEST_F(Sock, ReceiveGetsTheBytesBehindALineFirst) {
    Peer p;
    CSock* c = listener_.Accept();
    ASSERT_NE(c, nullptr);
    // Line and data go out in one send, so RcvLine may already have taken "1abc" from the socket
    // while looking for the LF. Receive has to hand out such bytes before it reads new ones.
    p.send(std::string("continue\r\n") + "1abc");
    char line[1025];
    EXPECT_EQ(c->RcvLine(line, sizeof line), 8);
    char block[1025];
    int n = c->Receive(block, sizeof block);
    ASSERT_GT(n, 0);
    // Receive may return fewer bytes than were sent, so the parts are joined until four are there.
    std::string got(block, static_cast<size_t>(n));
    while (got.size() < 4 && (n = c->Receive(block, sizeof block)) > 0) got.append(block, static_cast<size_t>(n));
    EXPECT_EQ(got, "1abc");
    p.close();
    // An orderly close by the peer gives 0, unlike the -1 that a timeout gives.
    EXPECT_EQ(c->Receive(block, sizeof block), 0);
    delete c;
}

TEST_F(Sock, SendDeliversEverythingAndFailsOnABrokenConnection) {
    Peer p;
    CSock* c = listener_.Accept();
    ASSERT_NE(c, nullptr);
    std::string big(200000, 'q');
    // The peer must read while Send runs: 200000 bytes may not fit into the socket buffers, and a
    // blocking Send in this same thread could then wait forever.
    std::thread reader([&] { EXPECT_EQ(p.recvAll(big.size()).size(), big.size()); });
    EXPECT_TRUE(c->Send(big.data(), static_cast<int>(big.size())));
    c->Flush();
    reader.join();
    p.close();
    bool failed = false;
    // The first sends after the peer's close can still succeed, because the kernel accepts the
    // byte before the reset comes back. Hence up to 100 tries, 5 ms apart.
    for (int i = 0; i < 100 && !failed; ++i) {
        failed = !c->Send("x", 1);
        Sleep(5);
    }
    EXPECT_TRUE(failed);
    delete c;
}

TEST_F(Sock, AbortEndsAReceiveBlockedInAnotherThread) {
    Peer p;
    CSock* c = listener_.Accept();
    ASSERT_NE(c, nullptr);
    int result = 0;
    std::thread t([&] {
        char buf[260];
        result = c->RcvLine(buf, sizeof buf);
    });
    // Gives the thread time to block inside RcvLine, so that Abort meets a waiting receive. The
    // result is read only after the join, which makes the access to it ordered.
    Sleep(50);
    c->Abort();
    t.join();
    EXPECT_EQ(result, -1);
    EXPECT_FALSE(c->Send("x", 1));
    delete c;
}

TEST_F(Sock, ASilentPeerEndsReceivesAfterTheTimeout) {
    Peer p;
    CSock* c = listener_.Accept();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->SetTimeout(200));
    char buf[260];
    // Two receives of 200 ms each should take about 400 ms; the bound of 350 leaves room for
    // coarse timers and still proves that both of them waited.
    DWORD t0 = GetTickCount();
    EXPECT_EQ(c->RcvLine(buf, sizeof buf), -1);
    EXPECT_EQ(c->Receive(buf, sizeof buf), -1);
    EXPECT_GE(GetTickCount() - t0, 350u);
    p.send("late\r\n");
    EXPECT_EQ(c->RcvLine(buf, sizeof buf), 4);  // the connection itself is still good
    EXPECT_STREQ(buf, "late");
    delete c;
}

class Registry : public ::testing::Test {
protected:
    void SetUp() override {
        HKEY k;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"\\Software\\Varnolt\\k7shell", 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &k, nullptr),
                  ERROR_SUCCESS);
        DWORD v = 7;
        RegSetValueExW(k, u"Number", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), sizeof v);
        // sizeof counts the terminating null, so the stored value is 18 characters or 36 bytes.
        // The size checks in the test below rely on this.
        const WCHAR text[] = u"\\VarnFlash\\update";
        RegSetValueExW(k, u"UpdateFolder", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text);
        RegCloseKey(k);
    }
    k7test::ScratchRoot root_;
};

TEST_F(Registry, NumbersAndTexts) {
    CRegistry r(HKEY_LOCAL_MACHINE, u"\\Software\\Varnolt\\k7shell");
    ASSERT_TRUE(r.IsOpen());
    DWORD n = 99;
    EXPECT_TRUE(r.Get(u"number", n));  // names without regard to case
    EXPECT_EQ(n, 7u);
    // Set back to 99 so that the check after both failing calls shows that a failed Get leaves the
    // caller's number alone.
    n = 99;
    EXPECT_FALSE(r.Get(u"Missing", n));
    EXPECT_FALSE(r.Get(u"UpdateFolder", n));  // a text is no number
    EXPECT_EQ(n, 99u);

    WCHAR buf[64];
    // The size counts bytes, not characters, and goes both ways: the room on entry, the stored
    // length on return. With 8 bytes of room the text fails and the size comes back as 36.
    DWORD size = sizeof buf;
    ASSERT_TRUE(r.Get(u"UpdateFolder", buf, size));
    EXPECT_EQ(std::u16string(buf), u"\\VarnFlash\\update");
    EXPECT_EQ(size, sizeof(u"\\VarnFlash\\update"));

    WCHAR small[4];
    size = sizeof small;
    EXPECT_FALSE(r.Get(u"UpdateFolder", small, size));
    EXPECT_EQ(size, sizeof(u"\\VarnFlash\\update"));  // what it needs
    size = sizeof buf;
    EXPECT_FALSE(r.Get(u"Number", buf, size));

    CRegistry absent(HKEY_LOCAL_MACHINE, u"\\Software\\Nowhere");
    EXPECT_FALSE(absent.IsOpen());
    EXPECT_FALSE(absent.Get(u"Number", n));
}

TEST(Ini, SectionsKeysAndLimits) {
    k7test::ScratchRoot root;
    // The contents cover what the parser must tolerate: a section name with blanks and other
    // capitals, blanks around key and value, quotes, an empty value and one longer than
    // kSettingMax.
    root.write("VarnFlash/sys.ini",
               "; settings\r\n"
               "[Watcher]\r\n"
               "Timeout=5\r\n"
               "[ AutoStart ]\r\n"
               "Launch01 = app.exe \r\n"
               "Param01=\"-a -b\"\r\n"
               "Empty=\r\n"
               "Long=" + std::string(400, 'L') + "\r\n"
               "[Other]\r\n"
               "Launch02=other.exe\r\n");
    struct Case {
        const char* section;
        const char* key;
        bool found;
        std::string value;
    } cases[] = {
        {"Autostart", "launch01", true, "app.exe"},
        {"Autostart", "Param01", true, "-a -b"},
        {"Autostart", "Empty", true, ""},
        {"Autostart", "Long", true, std::string(kSettingMax, 'L')},
        {"Watcher", "Timeout", true, "5"},
        {"Autostart", "Launch02", false, ""},  // belongs to another section
        {"Missing", "Timeout", false, ""},
        {"Autostart", "Missing", false, ""},
    };
    for (const auto& c : cases) {
        // A value of kSettingMax characters and its null fill the indexes 0 to kSettingMax. The
        // eight spare bytes behind them keep their 'Z' unless GetSetting writes too far.
        char out[kSettingMax + 1 + 8];
        memset(out, 'Z', sizeof out);
        EXPECT_EQ(GetSetting(out, "\\VarnFlash\\sys.ini", c.section, c.key), c.found) << c.key;
        if (c.found) {
            EXPECT_EQ(std::string(out), c.value) << c.key;
        }
        EXPECT_EQ(out[kSettingMax + 1], 'Z');
    }
    char out[kSettingMax + 1];
    EXPECT_FALSE(GetSetting(out, "\\VarnFlash\\none.ini", "Watcher", "Timeout"));
}

TEST(Utils, Conversions) {
    char narrow[16];
    // Returned lengths leave out the terminating null, while the size passed in includes it: room
    // for 4 gives "abc" and the result 3.
    EXPECT_EQ(t2c(narrow, u"gr\u00F6\u00DFer", sizeof narrow), 6);
    // The literal is split because the hex escape would otherwise take the following "e" as one
    // more digit.
    EXPECT_STREQ(narrow, "gr\xF6\xDF" "er");
    EXPECT_EQ(t2c(narrow, u"abcdef", 4), 3);
    EXPECT_STREQ(narrow, "abc");

    WCHAR wide[16];
    EXPECT_EQ(c2t(wide, "gr\xF6\xDF" "er", 16), 6);
    EXPECT_EQ(std::u16string(wide), u"gr\u00F6\u00DFer");
    EXPECT_EQ(c2t(wide, "abcdef", 3), 2);
    EXPECT_EQ(std::u16string(wide), u"ab");
    // A size of 0 turns the limit off, so the caller must know that the text fits.
    EXPECT_EQ(c2t(wide, "no limit", 0), 8);
    EXPECT_EQ(std::u16string(wide), u"no limit");
}

// Tokens count from 1, and index 0 or one past the end gives an empty text. Two separators in a
// row enclose an empty token, so token 2 of "a//c" is empty and "c" would be token 3.
TEST(Utils, TokensAndBlanks) {
    struct Case {
        const char* input;
        int index;
        char sep;
        int size;
        int len;
        const char* out;
    } cases[] = {
        {"a/bb/ccc/", 1, '/', 16, 1, "a"},
        {"a/bb/ccc/", 3, '/', 16, 3, "ccc"},
        {"a/bb/ccc/", 4, '/', 16, 0, ""},
        {"a/bb/ccc/", 5, '/', 16, 0, ""},
        {"a//c", 2, '/', 16, 0, ""},
        {"one two", 2, ' ', 16, 3, "two"},
        {"abcdef", 1, ',', 4, 3, "abc"},
        {"abc", 0, ',', 16, 0, ""},
    };
    for (const auto& c : cases) {
        char out[16];
        EXPECT_EQ(cpytoken(out, c.size, c.input, c.index, c.sep), c.len) << c.input << " " << c.index;
        EXPECT_STREQ(out, c.out) << c.input << " " << c.index;
    }
    EXPECT_STREQ(skipSpaces(" \t x y"), "x y");
    EXPECT_STREQ(skipSpaces(""), "");
}

}  // namespace
