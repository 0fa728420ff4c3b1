// Parts of the shell driven in-process: settings and the flash folder, the DIP switch rule, line
// splitting, the address list of the start-up message, and the hand-over of a second connection
// as a command's data channel.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "commands.h"
#include "connection.h"
#include "netcmds.h"
#include "netns.h"
#include "plat/registry.h"
#include "plat/sync.h"
#include "shell.h"
#include "startup.h"
#include "testutil.h"

namespace {

const bool gPrivateNet = k7test::EnterPrivateNetwork();

void setText(const WCHAR* key, const WCHAR* name, const std::u16string& value) {
    HKEY k;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(k);
}

void setNumber(const WCHAR* key, const WCHAR* name, DWORD v) {
    HKEY k;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
    RegCloseKey(k);
}

std::u16string flashFolder() {
    WCHAR f[MAX_PATH];
    k7shell::FindFlashFolder(f, MAX_PATH);
    return f;
}

TEST(Settings, DefaultsWithoutRegistry) {
    k7test::ScratchRoot root;
    k7shell::Shell().zoneMask = 0;
    k7shell::Shell().useLocalTime = 5;
    k7shell::ReadSettings();
    EXPECT_EQ(k7shell::Shell().zoneMask.load(), 3u);
    EXPECT_EQ(k7shell::Shell().useLocalTime.load(), 0u);
    EXPECT_EQ(flashFolder(), u"VarnFlash");
    EXPECT_TRUE(k7shell::SysIniStepsAllowed());

    setNumber(u"\\Software\\Varnolt\\Zones\\k7shell", u"zonemask", 0x17);
    setNumber(u"\\Software\\Varnolt\\k7shell", u"UseLocalTime", 1);
    k7shell::ReadSettings();
    EXPECT_EQ(k7shell::Shell().zoneMask.load(), 0x17u);
    EXPECT_EQ(k7shell::Shell().useLocalTime.load(), 1u);
}

TEST(Settings, FlashFolderFromTheFlashDriverKeys) {
    k7test::ScratchRoot root;
    setText(u"\\Drivers\\BuiltIn\\VarnFlash", u"FolderName", u"Flash2");
    EXPECT_EQ(flashFolder(), u"Flash2");
    setText(u"\\Drivers\\BuiltIn\\TrueFFS", u"FolderName", u"Disk");
    EXPECT_EQ(flashFolder(), u"Disk");  // TrueFFS first
    // An opened key that cannot be read gives the default, not the other key.
    setText(u"\\Drivers\\BuiltIn\\TrueFFS", u"FolderName", std::u16string(400, u'x'));
    EXPECT_EQ(flashFolder(), u"VarnFlash");
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"\\Drivers\\BuiltIn\\TrueFFS");
    setNumber(u"\\Drivers\\BuiltIn\\VarnFlash", u"FolderName", 3);
    EXPECT_EQ(flashFolder(), u"VarnFlash");
}

TEST(Settings, DipSwitchGuardsTheSysIniSteps) {
    k7test::ScratchRoot root;
    struct Case {
        DWORD throughDip;
        const char* dip;
        bool allowed;
    } cases[] = {
        {0, "0x0B", true}, {1, "0x0B", false}, {1, "0xFF", false}, {1, "0x0A", true},
        {1, "0x09", true}, {1, "0x03", true},  {1, "0", true},
    };
    for (const auto& c : cases) {
        setNumber(u"\\Software\\Varnolt\\k7shell", u"SysIniThroughDip", c.throughDip);
        root.write("dev/dip", c.dip);
        EXPECT_EQ(k7shell::SysIniStepsAllowed(), c.allowed) << c.throughDip << " " << c.dip;
    }
}

TEST(Interpreter, SplitLineKeepsBoundedWordAndRest) {
    struct Case {
        std::string line, word, rest;
    } cases[] = {
        {"echo hello world", "echo", "hello world"},
        {"   clock   set 14:22:08 03.06.2005  ", "clock", "set 14:22:08 03.06.2005  "},
        {"\tip\t-p set 1.2.3.4", "ip", "-p set 1.2.3.4"},
        {"LiveAccept", "LiveAccept", ""},
        {"     ", "", ""},
        {std::string(300, 'w'), std::string(k7shell::kWordMax, 'w'), ""},
        {"x " + std::string(300, 'r'), "x", std::string(k7shell::kWordMax, 'r')},
    };
    for (const auto& c : cases) {
        char word[k7shell::kWordMax + 2], rest[k7shell::kWordMax + 2];
        word[k7shell::kWordMax + 1] = rest[k7shell::kWordMax + 1] = 'Z';
        k7shell::SplitLine(c.line.c_str(), word, rest);
        EXPECT_EQ(word, c.word) << c.line;
        EXPECT_EQ(rest, c.rest) << c.line;
        EXPECT_EQ(word[k7shell::kWordMax + 1], 'Z');
        EXPECT_EQ(rest[k7shell::kWordMax + 1], 'Z');
    }
}

TEST(Interpreter, DottedAddresses) {
    for (const char* good : {"10.77.0.1", "0.0.0.0", "255.255.255.255"}) EXPECT_TRUE(k7shell::IsDottedAddress(good));
    for (const char* bad : {"", "10.77.0", "10.77.0.1.2", "256.1.1.1", "1.2.3.4x", "a.b.c.d", "1..2.3", "0010.1.1.1"})
        EXPECT_FALSE(k7shell::IsDottedAddress(bad)) << bad;
}

TEST(StartupMessage, AddressListIsCutBehind244Characters) {
    ASSERT_TRUE(gPrivateNet);
    char text[300];
    EXPECT_FALSE(k7shell::OwnAddressText(text, sizeof text));  // loopback is no adapter
    ASSERT_TRUE(k7test::AddVeth("own0", "own1", "10.77.0.1/24"));
    ASSERT_TRUE(k7shell::OwnAddressText(text, sizeof text));
    EXPECT_STREQ(text, "10.77.0.1 ");
    for (int i = 2; i <= 30; ++i) ASSERT_TRUE(k7test::Sh("ip addr add 10.77.0." + std::to_string(100 + i) + "/24 dev own0"));
    ASSERT_TRUE(k7shell::OwnAddressText(text, sizeof text));
    std::string t = text;
    ASSERT_GE(t.size(), 247u);
    EXPECT_EQ(t.substr(t.size() - 3), "...");
    EXPECT_LT(t.size() - 3, 244u + 16u);  // no address begun after 244 characters
    EXPECT_EQ(t.rfind("10.77.0.1 ", 0), 0u);
}

// A client session, then a command that takes the next connection as its data channel: that one
// is handed to the command at once, and the client stays connected.
TEST(Connections, SecondConnectionBecomesTheWaitingCommandsDataChannel) {
    ASSERT_TRUE(gPrivateNet);
    k7test::ScratchRoot root;
    WSADATA d;
    WSAStartup(MAKEWORD(1, 1), &d);
    ASSERT_TRUE(k7shell::StartSocketThread(k7shell::kShellPort));
    CSock* listener = k7shell::WaitForListeningSocket();
    ASSERT_TRUE(listener->Listen());
    ASSERT_TRUE(k7shell::CreateAcceptEvent());
    std::thread loop([listener] { k7shell::AcceptLoop(listener); });

    auto dial = [] {
        SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(k7shell::kShellPort);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        return s;
    };
    auto readSome = [](SOCKET s) {
        char buf[512];
        int n = recv(s, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    };
    SOCKET client = dial();
    std::string banner;
    while (banner.find("Connected to: 127.0.0.1\r\n") == std::string::npos) {
        std::string more = readSome(client);
        ASSERT_FALSE(more.empty());
        banner += more;
    }
    ASSERT_TRUE(k7shell::CurrentClient());

    CSock* data = nullptr;
    std::thread command([&data] { data = k7shell::TakeDataChannel(); });
    Sleep(150);
    DWORD t0 = GetTickCount();
    SOCKET second = dial();
    command.join();
    ASSERT_NE(data, nullptr);
    EXPECT_LT(GetTickCount() - t0, 2000u);  // not after the 5000 ms hand-over
    EXPECT_TRUE(data->Send("on the data channel", 19));
    EXPECT_EQ(readSome(second), "on the data channel");
    delete data;

    // The client is still served.
    send(client, "echo still here\r\n", 17, 0);
    std::string answer;
    while (answer.size() < 15) {
        std::string more = readSome(client);
        if (more.empty()) break;
        answer += more;
    }
    EXPECT_EQ(answer, "still here ok\r\n");

    k7shell::Shell().running = 0;
    SOCKET wake = dial();
    loop.join();
    k7shell::CleanupConnections();
    for (SOCKET s : {client, second, wake}) closesocket(s);
}

}  // namespace
