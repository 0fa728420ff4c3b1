// Parts of the shell driven in-process: settings and the flash folder, the DIP switch rule, line
// splitting, the address list of the start-up message, the hand-over of a second connection as a
// command's data channel, argument rules of the transfer and kill commands, the process watch's
// rounds, and file errors during a transfer (through the fault-injecting file back end).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "commands.h"
#include "connection.h"
#include "netcmds.h"
#include "netns.h"
#include "plat/filebackend.h"
#include "plat/registry.h"
#include "plat/sync.h"
#include "processes.h"
#include "processwatch.h"
#include "shell.h"
#include "startup.h"
#include "testutil.h"
#include "transfer.h"

namespace {

// Calls the shell's functions directly and checks results against tables or over real sockets. The
// tests share one process, so the state behind Shell(), the port kShellPort and the file back end
// carry over from one test to the next and are set again where a test depends on them. Registry
// values and files are seeded under a ScratchRoot before the call that reads them. The network
// tests first require this flag, which is set during static initialisation, before a test runs.
// They start the socket thread, listen, create the accept event and only then run AcceptLoop on
// its own thread; clearing the running flag and connecting once more ends it.
const bool gPrivateNet = k7test::EnterPrivateNetwork();

// Creates the key or opens an existing one, so a second call for the same name replaces the value.
// A failing ASSERT_EQ leaves only this helper; the calling test goes on.
void setText(const WCHAR* key, const WCHAR* name, const std::u16string& value) {
    HKEY k;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    // The size is in bytes and includes the terminator: u"Disk" is stored as (4 + 1) * 2 = 10
    // bytes.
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

// The buffer is used whatever FindFlashFolder reports, so it must hold a terminated name even when
// no key exists and the default applies.
std::u16string flashFolder() {
    WCHAR f[MAX_PATH];
    k7shell::FindFlashFolder(f, MAX_PATH);
    return f;
}

TEST(Settings, DefaultsWithoutRegistry) {
    k7test::ScratchRoot root;
    // Both fields start with values other than the expected defaults (0 against 3, 5 against 0),
    // so the checks pass only if ReadSettings really writes them.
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
    // With TrueFFS gone the VarnFlash key counts again. Its FolderName would still be Flash2, but
    // the next line overwrites it with a number, and a value of the wrong type gives the default.
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"\\Drivers\\BuiltIn\\TrueFFS");
    setNumber(u"\\Drivers\\BuiltIn\\VarnFlash", u"FolderName", 3);
    EXPECT_EQ(flashFolder(), u"VarnFlash");
}

// The rows fit one rule: with SysIniThroughDip set, the steps are barred when bits 0, 1 and 3 are
// all on. 0x0B (1011) and 0xFF have all three; 0x0A lacks bit 0, 0x09 bit 1 and 0x03 bit 3. With
// the setting at 0 the switch has no say.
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

// Blanks and tabs before the word and between word and rest are dropped, while those at the end of
// the rest stay. What exceeds kWordMax is lost: the tail of a 300 character word does not move
// into the rest.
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
        // Room for kWordMax characters, the terminator at index kWordMax and one guard character
        // behind it. A changed 'Z' shows that SplitLine wrote past the terminator.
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
    // 0010 would be 10 as a number and is still refused, so checking the value of each part
    // against 255 is not enough. "1..2.3" has its three dots but an empty part.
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
    // Each added address takes 12 characters with its blank, after 10 for the first. The list
    // reaches 10 + 19 * 12 = 238, may begin one more address and stops at 250. All thirty would
    // need 358 characters, more than the buffer holds.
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
    // The order matters: WaitForListeningSocket delivers the socket that Listen and AcceptLoop
    // then work on, and the accept event exists before the loop's thread starts.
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
    // TCP keeps no message borders, so the banner may come in several pieces. An empty read means
    // a closed or failed connection and ends the test instead of looping forever.
    while (banner.find("Connected to: 127.0.0.1\r\n") == std::string::npos) {
        std::string more = readSome(client);
        ASSERT_FALSE(more.empty());
        banner += more;
    }
    ASSERT_TRUE(k7shell::CurrentClient());

    CSock* data = nullptr;
    std::thread command([&data] { data = k7shell::TakeDataChannel(); });
    // Gives the thread time to be waiting in TakeDataChannel before the second connection arrives.
    // The clock starts after this pause, so only the hand-over is measured.
    Sleep(150);
    DWORD t0 = GetTickCount();
    SOCKET second = dial();
    // The join also makes the pointer written by the other thread visible here, so it must come
    // before the first use of data.
    command.join();
    ASSERT_NE(data, nullptr);
    EXPECT_LT(GetTickCount() - t0, 2000u);  // not after the 5000 ms hand-over
    EXPECT_TRUE(data->Send("on the data channel", 19));
    EXPECT_EQ(readSome(second), "on the data channel");
    // The channel belongs to whoever took it, so the test has to delete it as a command would.
    delete data;

    // The client is still served.
    send(client, "echo still here\r\n", 17, 0);
    std::string answer;
    // 15 is the length of the whole expected answer with its line end. The loop stops there
    // because the client connection stays open and another read would block.
    while (answer.size() < 15) {
        std::string more = readSome(client);
        if (more.empty()) break;
        answer += more;
    }
    EXPECT_EQ(answer, "still here ok\r\n");

    // The flag is cleared before the extra connection, which gives the waiting loop something to
    // accept and so a chance to see the flag. Cleanup follows the join, when the loop no longer
    // uses the connections.
    k7shell::Shell().running = 0;
    SOCKET wake = dial();
    loop.join();
    k7shell::CleanupConnections();
    for (SOCKET s : {client, second, wake}) closesocket(s);
}

// An option begins at '-' or '/' wherever it stands, even inside the path, and only x sets start;
// other letters are skipped. Blanks around the path go, blanks within it stay, and a path is cut
// to MAX_PATH - 1 characters.
TEST(TransferArgs, OptionsAndOnePath) {
    struct Case {
        std::string rest;
        bool start;
        std::string path;
    } cases[] = {
        {"\\VarnFlash\\a.txt", false, "\\VarnFlash\\a.txt"},
        {"  \\VarnFlash\\with blank.txt  ", false, "\\VarnFlash\\with blank.txt"},
        {"\\Windows\\app.exe -x", true, "\\Windows\\app.exe"},
        {"-x \\Windows\\app.exe", true, "\\Windows\\app.exe"},
        {"/x\\Windows\\app.exe", true, "Windows\\app.exe"},  // the character behind the letter goes
        {"-q \\a", false, "\\a"},
        {"\\VarnFlash\\my-file.txt", false, "\\VarnFlash\\my"},  // the rest is an option and more text
        {"\\VarnFlash\\a/x b", true, "\\VarnFlash\\a"},
        {"-", false, ""},
        {"", false, ""},
        {std::string(300, 'p'), false, std::string(MAX_PATH - 1, 'p')},
    };
    for (const auto& c : cases) {
        k7shell::TransferArgs a;
        k7shell::ParseTransferArgs(c.rest.c_str(), &a);
        EXPECT_EQ(a.start, c.start) << c.rest;
        EXPECT_EQ(a.path, c.path) << c.rest;
    }
}

// Only the first word counts. 0x followed by nothing but hexadecimal digits is an id, decimal
// digits alone are a position (007 is 7, not octal), and anything else is a name, such as 0x12g or
// a bare 0x. A number beyond 32 bits keeps its kind and sets tooLarge, so it is not taken for a
// name.
TEST(Processes, KillTargetIsAnIdAPositionOrAName) {
    using K = k7shell::KillTarget;
    struct Case {
        const char* rest;
        K::Kind kind;
        DWORD number;
        bool tooLarge;
        std::u16string name;
    } cases[] = {
        {"0x1A2B", K::kId, 0x1A2B, false, u""},
        {" 0Xff  more", K::kId, 0xFF, false, u""},
        {"0xFFFFFFFF", K::kId, 0xFFFFFFFF, false, u""},
        {"0x100000000", K::kId, 0, true, u""},
        {"3", K::kPosition, 3, false, u""},
        {"007", K::kPosition, 7, false, u""},
        {"99999999999", K::kPosition, 0, true, u""},
        {"0x", K::kName, 0, false, u"0x"},
        {"0x12g", K::kName, 0, false, u"0x12g"},
        {"3rd", K::kName, 0, false, u"3rd"},
        {"Device.EXE", K::kName, 0, false, u"Device.EXE"},
        {"", K::kName, 0, false, u""},
    };
    for (const auto& c : cases) {
        K t;
        k7shell::ParseKillTarget(c.rest, &t);
        EXPECT_EQ(t.kind, c.kind) << c.rest;
        EXPECT_EQ(t.tooLarge, c.tooLarge) << c.rest;
        // For names and numbers that are too large the table's 0 promises nothing, so number is
        // left unchecked.
        if (!c.tooLarge && c.kind != K::kName) {
            EXPECT_EQ(t.number, c.number) << c.rest;
        }
        EXPECT_EQ(std::u16string(t.name), c.name) << c.rest;
    }
}

// copy() adds no terminator. The zeroed structure supplies it, and the limit of MAX_PATH - 1 keeps
// the last element zero.
PROCESSENTRY32 entry(const char16_t* exe) {
    PROCESSENTRY32 e{};
    e.dwSize = sizeof e;
    std::u16string n = exe;
    n.copy(e.szExeFile, MAX_PATH - 1);
    return e;
}

TEST(ProcessWatch, SettingsAndRounds) {
    k7test::ScratchRoot root;
    k7shell::Shell().zoneMask = 0;
    {
        k7shell::CProcessWatch w;
        EXPECT_FALSE(w.Load(u"VarnFlash"));  // no sys.ini
        EXPECT_EQ(w.RoundMs(), 2000u);
    }
    // Timeout is in seconds, so 3 gives 3000 ms. Zero, negative and non-numeric values fall back
    // to 2000 ms, and the file still loads.
    for (auto [timeout, ms] : {std::pair{"3", 3000u}, {"0", 2000u}, {"-4", 2000u}, {"x", 2000u}}) {
        root.write("Flash/sys.ini", std::string("[Watcher]\nTimeout=") + timeout + "\nProcess01=a.exe\n");
        k7shell::CProcessWatch w;
        EXPECT_TRUE(w.Load(u"Flash"));
        EXPECT_EQ(w.RoundMs(), ms) << timeout;
    }

    root.write("Flash/sys.ini",
               "[Watcher]\nProcess01=app.exe -p 1\nProcess02=other.exe\nProcess04=APP.EXE\nProcess00=zero.exe\n"
               "Process100=hundred.exe\n");
    k7shell::CProcessWatch w;
    ASSERT_TRUE(w.Load(u"Flash"));
    // The three are 01, 02 and 04: the gap at 03 does not end the list, and Process00 and
    // Process100 are not taken.
    EXPECT_EQ(w.Count(), 3);
    const std::vector<PROCESSENTRY32> none, app = {entry(u"k7shell.exe"), entry(u"App.exe")},
                                          both = {entry(u"other.exe"), entry(u"app.exe")};
    // Nothing seen yet: no round finds anything gone.
    EXPECT_EQ(w.Round(none), nullptr);
    EXPECT_EQ(w.Round(none), nullptr);
    // Seen, and seen again: fine. Only the first entry of a name is marked, so APP.EXE never counts.
    EXPECT_EQ(w.Round(app), nullptr);
    EXPECT_EQ(w.Round(both), nullptr);
    // other.exe was seen in the round before and is missing from this snapshot, so it is reported.
    // app.exe is still there; names match in any letter case.
    k7shell::CWatched* gone = w.Round(app);
    ASSERT_NE(gone, nullptr);
    EXPECT_EQ(std::u16string(gone->name), u"other.exe");
    gone = w.Round(none);
    ASSERT_NE(gone, nullptr);
    EXPECT_EQ(std::u16string(gone->name), u"app.exe");  // the first word of the value
}

// A TCP client of port 4212 in this process (through the platform's sockets).
class PlatClient {
public:
    ~PlatClient() {
        if (s_ != INVALID_SOCKET) closesocket(s_);
    }
    bool Connect() {
        s_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(k7shell::kShellPort);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return connect(s_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    // Resetting the handle keeps the destructor from closing the same socket twice.
    void Close() {
        closesocket(s_);
        s_ = INVALID_SOCKET;
    }
    void Send(const std::string& t) { EXPECT_EQ(send(s_, t.data(), static_cast<int>(t.size()), 0), (int)t.size()); }
    // Returns fewer than n characters when fill() gives up, after two seconds of silence or a
    // close. An empty result therefore means that nothing came.
    std::string Take(size_t n) {
        while (buf_.size() < n && fill()) {
        }
        std::string out = buf_.substr(0, n);
        buf_.erase(0, out.size());
        return out;
    }
    // The end mark is part of the result. If it never comes, all that was received is returned, so
    // a failed comparison shows the actual text.
    std::string TakeUntil(const std::string& end) {
        size_t e;
        while ((e = buf_.find(end)) == std::string::npos && fill()) {
        }
        return Take(e == std::string::npos ? buf_.size() : e + end.size());
    }
    std::string TakeLine() { return TakeUntil("\r\n"); }
    // The answer up to its final line.
    std::string Answer() {
        size_t e;
        // npos is the largest size_t, so min() yields the earlier of the two endings and npos only
        // when both are absent.
        while ((e = std::min(buf_.find("ok\r\n"), buf_.find("???\r\n"))) == std::string::npos && fill()) {
        }
        return Take(e == std::string::npos ? buf_.size() : e + (buf_.compare(e, 2, "ok") == 0 ? 4 : 5));
    }
    // True when the peer closed within two seconds; what came before stays.
    bool Closed() {
        // Each chunk received starts the two seconds anew, so a peer that keeps sending is read
        // until it closes or falls silent.
        while (!closed_ && fill()) {
        }
        return closed_;
    }

private:
    // Appends at most one recv() to buf_. False means either silence or a close; only a close or
    // an error sets closed_, so after mere silence a later call can still get data.
    bool fill() {
        fd_set r;
        FD_ZERO(&r);
        FD_SET(s_, &r);
        timeval tv{2, 0};
        if (closed_ || select(0, &r, nullptr, nullptr, &tv) <= 0) return false;
        char b[4096];
        int n = recv(s_, b, sizeof b, 0);
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        buf_.append(b, static_cast<size_t>(n));
        return true;
    }
    SOCKET s_ = INVALID_SOCKET;
    std::string buf_;
    bool closed_ = false;
};

// The shell's connection handling in this process, on port 4212 of the private namespace.
class InProcessShell {
public:
    InProcessShell() {
        // An earlier shell in this process leaves the flag at 0 when it is shut down, so it has to
        // be raised before the new accept loop starts.
        k7shell::Shell().running = 1;
        WSADATA d;
        WSAStartup(MAKEWORD(1, 1), &d);
        EXPECT_TRUE(k7shell::StartSocketThread(k7shell::kShellPort));
        CSock* listener = k7shell::WaitForListeningSocket();
        EXPECT_TRUE(listener->Listen());
        EXPECT_TRUE(k7shell::CreateAcceptEvent());
        loop_ = std::thread([listener] { k7shell::AcceptLoop(listener); });
    }
    // The same shutdown order as in the Connections test: flag, waking connection, join, cleanup.
    // Destroying loop_ without the join would end the process.
    ~InProcessShell() {
        k7shell::Shell().running = 0;
        PlatClient wake;
        wake.Connect();
        loop_.join();
        k7shell::CleanupConnections();
    }

private:
    std::thread loop_;
};

TEST(TransferFaults, AFailedWriteEndsTheCopyAndAFailedReadTheGetfile) {
    ASSERT_TRUE(gPrivateNet);
    k7test::ScratchRoot root;
    const std::string content(3000, 'g');
    root.write("VarnFlash/src.bin", content);
    k7shell::Shell().zoneMask = 0;
    k7::FaultyFileBackend faulty;
    // The back end is declared before the block and removed after it, so it outlives the shell
    // threads that do file work through it.
    k7::SetFileBackend(&faulty);
    {
        InProcessShell shell;
        // Declared after the shell and so destroyed first: the client's socket is closed before
        // the shell shuts down.
        PlatClient c;
        ASSERT_TRUE(c.Connect());
        c.TakeUntil("Connected to: 127.0.0.1\r\n");
        using Op = k7::FaultyFileBackend::Op;

        faulty.Reset();
        // The first block reaches the file and the second write fails, which is why dst.bin is
        // left with exactly 1024 bytes.
        faulty.FailNth(Op::Write, 2);
        {
            c.Send("copy \\VarnFlash\\dst.bin\r\n");
            // The data connection is opened only after the command was sent, because the shell
            // hands the next connection to the waiting command.
            PlatClient data;
            ASSERT_TRUE(data.Connect());
            EXPECT_EQ(data.TakeLine(), "cont\r\n");
            EXPECT_EQ(data.TakeLine(), "ok\r\n");
            // One flag character precedes each block of 1024 bytes: 1 on the block that another
            // follows, 0 on the last.
            data.Send("1" + content.substr(0, 1024));
            EXPECT_EQ(data.TakeLine(), "ack\r\n");
            data.Send("0" + content.substr(1024, 1024));
            EXPECT_EQ(data.TakeLine(), "error\r\n");
            EXPECT_TRUE(data.Closed());
            EXPECT_EQ(c.Answer(), "error write file \\VarnFlash\\dst.bin ???\r\n");
            EXPECT_EQ(root.read("VarnFlash/dst.bin"), content.substr(0, 1024));
        }

        faulty.Reset();
        faulty.FailNth(Op::Read, 2);
        {
            c.Send("getfile \\VarnFlash\\src.bin\r\n");
            PlatClient data;
            ASSERT_TRUE(data.Connect());
            EXPECT_EQ(data.TakeLine(), "size 3000\r\n");
            // The file comes without a flag character, in a first block of 1025 bytes. The shell
            // reads on after the ack, and that second read is the one that fails.
            EXPECT_EQ(data.Take(1025), content.substr(0, 1025));
            data.Send("ack\r\n");
            EXPECT_TRUE(data.Closed());
            EXPECT_EQ(data.Take(1), "");
            // Unlike the failed copy, this answer ends in ok, so the failure shows only in its
            // text and in the channel closing early.
            EXPECT_EQ(c.Answer(), "error send file \\VarnFlash\\src.bin ok\r\n");
        }
    }
    k7::SetFileBackend(nullptr);
}

}  // namespace
