// The shell as the controller runs it: a process of its own on a scratch device root, port 4212 in
// a private network namespace, real TCP clients (one of them in a second namespace behind a veth
// pair, where an adapter faces it).
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "netns.h"
#include "plat/clock.h"
#include "plat/registry.h"
#include "plat/time.h"
#include "shell_harness.h"
#include "testutil.h"

namespace {

using namespace k7shelltest;

// Runs before main, so each shell or client process that a test forks later inherits the private
// network and port 4212 can't collide with a service of the host.
const bool gPrivateNet = k7test::EnterPrivateNetwork();

std::string loopbackBanner() {
    return "\r\nK7Shell \r\nHost-Name: " + hostName() + "     IP-Address: 127.0.0.1\r\nConnected to: 127.0.0.1\r\n";
}

const char kHelp[] =
    "Available commands:\r\n"
    "?                    - show this screen\r\n"
    "echo <something>     - sends something back\r\n"
    "boot -<w,c>          - warm or cold boot\r\n"
    "proc                 - list running processes\r\n"
    "kill <id>            - kill process, <id> = num,ProcId or name\r\n"
    "s <file> [parms]     - start program <file> [parms]\r\n"
    "start <file> [parms] - start program <file> [parms]\r\n"
    "deletereg            - delete current registry settings\r\n"
    "savereg              - make current registry settings permanent\r\n"
    "ver                  - show version of modules\r\n"
    "dlls                 - show all loaded DLLs\r\n"
    "update               - performs update from update folder\r\n"
    "\r\n";

std::u16string multiSz(const WCHAR* key, const WCHAR* name, DWORD* type) {
    HKEY k;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &k) != ERROR_SUCCESS) return u"<no key>";
    WCHAR buf[128] = {};
    DWORD size = sizeof buf;
    LONG rc = RegQueryValueExW(k, name, nullptr, type, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(k);
    if (rc != ERROR_SUCCESS) return u"<none>";
    return std::u16string(buf, size / sizeof(WCHAR));
}

// "clock get" answered `prefix` and a second from `second` to two seconds later.
bool clockReads(const std::string& answer, const std::string& prefix, int second) {
    // Allows for the time that passes between setting and reading: 8 accepts 08, 09 and 10. The
    // seconds do not wrap at 60, so callers must start at 57 or below.
    for (int s = second; s <= second + 2; ++s) {
        char tail[16];
        snprintf(tail, sizeof tail, "%02d\r\nok\r\n", s);
        if (answer == prefix + tail) return true;
    }
    ADD_FAILURE() << "clock answered " << answer;
    return false;
}

// Each test gets a scratch root of its own. The shell and the clients are locals of the test body,
// so they are gone before root_ is destroyed.
class Shell : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(gPrivateNet); }
    k7test::ScratchRoot root_;
};

TEST_F(Shell, BannerHelpAndTheInterpretersAnswers) {
    ShellProcess shell(root_.path());
    Client c;
    ASSERT_TRUE(c.Connect());
    // The banner has to be read before the first command, because Cmd returns everything still
    // pending and would put it in front of the answer.
    EXPECT_EQ(c.Banner(), loopbackBanner());
    EXPECT_EQ(c.Cmd("?"), loopbackBanner() + kHelp + "ok\r\n");

    // The cases share one session, so each also proves that the one before left the connection
    // usable. Command words respect case, as "ECHO" and "Clock" show. A word of 31 characters
    // still reaches the lookup, and one of 32 fails without the "unknown command" line.
    struct Case {
        std::string line, answer;
    } cases[] = {
        {"echo hello world", "hello world ok\r\n"},
        {"echo", " ok\r\n"},
        {"ECHO hi", "unknown command\r\n???\r\n"},
        {"   ", "unknown command\r\n???\r\n"},
        {std::string(31, 'p'), "unknown command\r\n???\r\n"},
        {std::string(32, 'p'), "???\r\n"},
        {std::string(32, 'p') + " args", "???\r\n"},
        {"LiveAccept", "ok\r\n"},
        {"ip get", "\r\nok\r\n"},  // no adapter faces a loopback client
        {"boot", "???\r\n"},
        {"clock", "???\r\n"},
        {"Clock get", "unknown command\r\n???\r\n"},
        {"kill nothing.exe", "*** process not found\r\nok\r\n"},
        {"s nothing.exe", "*** failed to start process\r\n???\r\n"},
        {"dlls", "ok\r\n"},
        // Commands that this shell does not carry out fail like any failing command.
        {"SetBootCode com2 baud115200", "???\r\n"},
        {"GetBootCode", "???\r\n"},
        {"savereg", "???\r\n"},
        {"deletereg", "???\r\n"},
        {"version", "???\r\n"},
        {"ver", "???\r\n"},
        {"update", "???\r\n"},
    };
    for (const auto& k : cases) EXPECT_EQ(c.Cmd(k.line), k.answer) << k.line;

    // An empty line gets no answer at all: the next bytes belong to the next command.
    c.Send("\r\n\n");
    EXPECT_EQ(c.Cmd("echo after"), "after ok\r\n");
    // A line longer than 259 characters is cut there; its rest is not run as a command.
    std::string longLine = "echo " + std::string(300, 'a') + " exit";
    // "echo " takes 5 of the 259 characters, which leaves 254 letters to come back. Were the
    // cut-off rest run as a line of its own, its "exit" would end the shell; the checks below rule
    // that out.
    EXPECT_EQ(c.Cmd(longLine), std::string(254, 'a') + " ok\r\n");
    EXPECT_EQ(c.Cmd("echo alive"), "alive ok\r\n");
    EXPECT_TRUE(shell.Running());
}

TEST_F(Shell, SecondConnectionReplacesTheClientAfterFiveSeconds) {
    ShellProcess shell(root_.path(), {"K7_CLOCK_SCALE=10"});
    Client first;
    ASSERT_TRUE(first.Connect());
    ASSERT_EQ(first.Banner(), loopbackBanner());
    Client second;
    ASSERT_TRUE(second.Connect());
    const uint64_t t0 = nowMs();
    // 5000 ms of the shell's clock are 500 ms here; nothing changes before.
    EXPECT_EQ(second.ReadFor(250), "");
    // About 250 ms have passed here, half of the waiting time, and the first client must still be
    // served although the second is already connected.
    EXPECT_EQ(first.Cmd("echo still"), "still ok\r\n");
    EXPECT_EQ(second.Banner(), loopbackBanner());
    // The bound is 450 rather than 500 because t0 is taken after Connect returned, when the
    // shell's own wait may already have begun.
    EXPECT_GE(nowMs() - t0, 450u);
    EXPECT_TRUE(first.ClosedWithin(2000));
    EXPECT_EQ(second.Cmd("echo now"), "now ok\r\n");
}

TEST_F(Shell, ExitEndsTheProgramAtTheNextConnectionAttempt) {
    // The mask switches on zone 0x004, which carries the "waiting for connection" line. Its second
    // appearance tells the test that the shell has taken the first client and gone back to accept.
    setNumber(u"\\Software\\Varnolt\\Zones\\k7shell", u"zonemask", 0x7);
    ShellProcess shell(root_.path());
    Client c;
    ASSERT_TRUE(c.Connect());
    c.Banner();
    // Once the accept loop waits again, only a connection attempt can let it see the exit.
    for (int i = 0; i < 500 && count(shellLog(root_), "WinMain waiting for connection...") < 2; ++i) usleep(10000);
    EXPECT_EQ(c.Cmd("exit"), "ok\r\n");
    EXPECT_TRUE(c.ClosedWithin(3000));
    EXPECT_EQ(shell.WaitExit(300), -1);  // still waiting in accept
    Client next;
    ASSERT_TRUE(next.Connect());
    EXPECT_EQ(shell.WaitExit(5000), 0);
    EXPECT_EQ(next.ReadFor(200), "");  // no banner for the waking connection
}

TEST_F(Shell, LiveSignAfterTwoMinutesOfSilenceAndLiveAcceptKeepsTheSessionActive) {
    // 200 times as fast: 120 s are 600 ms.
    ShellProcess shell(root_.path(), {"K7_CLOCK_SCALE=200"});
    Client c;
    ASSERT_TRUE(c.Connect());
    const uint64_t t0 = nowMs();
    ASSERT_EQ(c.Banner(), loopbackBanner());
    // "LiveSign" comes without a line end, so its length of 8 bytes is the only sign that it is
    // complete.
    std::string got = c.ReadUntil([](const std::string& b) { return b.size() >= 8; }, 5000);
    EXPECT_EQ(got, "LiveSign");
    const uint64_t first = nowMs() - t0;
    // At 200 times the speed 300 ms stand for 60 s. The loose bound catches a sign that comes far
    // too early without failing on a busy machine.
    EXPECT_GE(first, 300u);  // not before a minute of silence at least
    // Answering keeps it quiet: a line every 30 s of the shell's clock.
    for (int i = 0; i < 14; ++i) {
        // Each round is followed by 150 ms of quiet, or 30 s for the shell. The 14 rounds add up
        // to 420 s, well beyond the 120 s limit, so the sign stays away only because each received
        // line restarts the wait.
        EXPECT_EQ(c.Cmd("LiveAccept"), "ok\r\n");
        EXPECT_EQ(c.ReadFor(150), "");
    }
    // Silent again: the next live sign comes.
    EXPECT_EQ(c.ReadUntil([](const std::string& b) { return b.size() >= 8; }, 5000), "LiveSign");
}

TEST_F(Shell, ClockReadsAndSetsTheControllersSystemTime) {
    // Must be set before the shell is started, since the child takes its environment from here. In
    // POSIX notation the minus sign means east of Greenwich, so 14:22 system time is 17:22 local
    // time.
    setenv("TZ", "UTC-3", 1);  // local time three hours ahead, here and in the shell
    ShellProcess shell(root_.path());
    Client c;
    ASSERT_TRUE(c.Connect());
    c.Banner();
    EXPECT_EQ(c.Cmd("clock set 14:22:08 03.06.2005"), "ok\r\n");
    EXPECT_TRUE(clockReads(c.Cmd("clock GET"), "03.06.2005 14:22:", 8));
    SYSTEMTIME st, lt;
    // Read in the test's own process, which shows that the shell set the time of the emulated
    // controller and not just a value of its own.
    GetSystemTime(&st);
    GetLocalTime(&lt);
    EXPECT_EQ(st.wYear, 2005);
    EXPECT_EQ(st.wHour, 14);
    EXPECT_EQ(lt.wHour, 17);
    for (const char* bad : {"clock set 25:00:00 03.06.2005", "clock set 14:22:08 31.02.2005", "clock set",
                            "clock set 14:22 03.06.2005", "clock now"})
        EXPECT_EQ(c.Cmd(bad), "???\r\n") << bad;
    GetSystemTime(&st);
    EXPECT_EQ(st.wYear, 2005);  // refused settings changed nothing
    // The variable belongs to the whole test process, so it is removed to keep later tests and
    // their shells free of the offset.
    unsetenv("TZ");
}

TEST_F(Shell, ClockUsesLocalTimeWhenSetSo) {
    setenv("TZ", "UTC-3", 1);
    setNumber(u"\\Software\\Varnolt\\k7shell", u"UseLocalTime", 1);
    ShellProcess shell(root_.path());
    Client c;
    ASSERT_TRUE(c.Connect());
    c.Banner();
    // With UseLocalTime set, the given time counts as local: 09:00 at three hours ahead is stored
    // as 06:00 system time, and "clock get" turns it back into 09:00.
    EXPECT_EQ(c.Cmd("clock set 09:00:00 01.02.2010"), "ok\r\n");
    EXPECT_TRUE(clockReads(c.Cmd("clock get"), "01.02.2010 09:00:", 0));
    SYSTEMTIME st;
    GetSystemTime(&st);
    EXPECT_EQ(st.wHour, 6);
    unsetenv("TZ");
}

TEST_F(Shell, FileCommands) {
    root_.write("VarnFlash/data.txt", "payload");
    ShellProcess shell(root_.path());
    Client c;
    ASSERT_TRUE(c.Connect());
    c.Banner();

    // The file was created as data.txt, so the capitals show that paths are matched without regard
    // to case. The answer repeats the path as it was typed.
    EXPECT_EQ(c.Cmd("filedt \\VarnFlash\\DATA.TXT 03.06.2005 14:22:08"),
              "set date/time for file \\VarnFlash\\DATA.TXT ok\r\n");
    struct stat sb;
    ASSERT_EQ(stat(root_.at("VarnFlash/data.txt").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mtime, 1117808528);  // 2005-06-03 14:22:08 UTC: no time-zone conversion
    EXPECT_EQ(root_.read("VarnFlash/data.txt"), "payload");
    EXPECT_EQ(c.Cmd("filedt \\VarnFlash\\none.txt 03.06.2005 14:22:08"),
              "file \\VarnFlash\\none.txt not found\r\n???\r\n");
    EXPECT_EQ(c.Cmd("filedt \\VarnFlash\\data.txt 32.13.2005 14:22:08"),
              "not able to set date/time for file \\VarnFlash\\data.txt\r\n???\r\n");
    EXPECT_EQ(c.Cmd("filedt \\VarnFlash\\data.txt"), "not able to set date/time for file \\VarnFlash\\data.txt\r\n???\r\n");
    // Neither the impossible date nor the missing one may have touched the file's time.
    ASSERT_EQ(stat(root_.at("VarnFlash/data.txt").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mtime, 1117808528);

    // The path is the whole rest of the line, so a name with a blank needs no quotes. Making a
    // directory that exists, or deleting one that is gone, fails.
    EXPECT_EQ(c.Cmd("makedir \\VarnFlash\\new dir"), "ok\r\n");
    EXPECT_TRUE(root_.exists("VarnFlash/new dir"));
    EXPECT_EQ(c.Cmd("makedir \\VarnFlash\\new dir"), "???\r\n");
    EXPECT_EQ(c.Cmd("deldir \\VarnFlash\\new dir"), "ok\r\n");
    EXPECT_FALSE(root_.exists("VarnFlash/new dir"));
    EXPECT_EQ(c.Cmd("deldir \\VarnFlash\\new dir"), "???\r\n");
    EXPECT_EQ(c.Cmd("delfile \\VarnFlash\\data.txt"), "ok\r\n");
    EXPECT_FALSE(root_.exists("VarnFlash/data.txt"));
    EXPECT_EQ(c.Cmd("delfile \\VarnFlash\\data.txt"), "???\r\n");
    // Paths stay inside the controller's file system.
    EXPECT_EQ(c.Cmd("makedir \\..\\..\\outside"), "ok\r\n");
    EXPECT_TRUE(root_.exists("outside"));
}

TEST_F(Shell, BootPreparesTheFlashAndRebootsWarmOrCold) {
    struct Case {
        const char* line;
        const char* kind;
    } cases[] = {{"boot -w", "warm cmos0f=0x00"}, {"boot /c", "cold cmos0f=0x08"}};
    for (const auto& k : cases) {
        // A fresh root for each kind keeps the first reboot's files from satisfying the checks of
        // the second.
        k7test::ScratchRoot root;
        // Reboot sleeps 2000 ms and 1000 ms; at this scale both together take about 150 ms.
        ShellProcess shell(root.path(), {"K7_CLOCK_SCALE=20"});
        Client c;
        ASSERT_TRUE(c.Connect());
        c.Banner();
        // Plain Send, because the process ends during the command and Cmd would wait for an answer
        // that need not come.
        c.Send(std::string(k.line) + "\r\n");
        EXPECT_EQ(shell.WaitExit(5000), 86) << k.line;
        EXPECT_TRUE(root.exists("run/prepared/FLS1")) << k.line;
        // Matches the start of the file only. The CMOS value is the mode that Reboot wrote to
        // register 0x0F: 0 for warm, 8 for cold.
        EXPECT_EQ(root.read("run/reboot").rfind(k.kind, 0), 0u) << root.read("run/reboot");
    }
}

TEST_F(Shell, BootIsRefusedWhenTheFlashCannotPrepare) {
    // The text is the control code that Reboot sends to the flash driver, so just that request is
    // refused. Reboot then returns before it writes CMOS, the command fails and no reboot file
    // appears.
    root_.write("dev/FLS1.refuse", "80530004\n");
    ShellProcess shell(root_.path(), {"K7_CLOCK_SCALE=20"});
    Client c;
    ASSERT_TRUE(c.Connect());
    c.Banner();
    EXPECT_EQ(c.Cmd("boot -w"), "???\r\n");
    EXPECT_TRUE(shell.Running());
    EXPECT_FALSE(root_.exists("run/reboot"));
}

TEST_F(Shell, DebugOutputFollowsTheZoneMask) {
    {
        ShellProcess shell(root_.path());
        Client c;
        ASSERT_TRUE(c.Connect());
        c.Banner();
        EXPECT_EQ(c.Cmd("exit"), "ok\r\n");
        // After "exit" the shell still waits in accept, so one more connection is needed to let it
        // end. The log is read after WaitExit, when nothing can be added to it any more.
        Client wake;
        wake.Connect();
        ASSERT_EQ(shell.WaitExit(5000), 0);
    }
    std::string log = shellLog(root_);
    EXPECT_NE(log.find("k7Shell waiting for connection (can't read IP_Adress)"), std::string::npos) << log;
    EXPECT_EQ(log.find("WinMain waiting for connection..."), std::string::npos);  // zone 0x004 is off

    setNumber(u"\\Software\\Varnolt\\Zones\\k7shell", u"zonemask", 0x7);
    {
        ShellProcess shell(root_.path());
        Client c;
        ASSERT_TRUE(c.Connect());
        c.Banner();
        c.Cmd("exit");
        Client wake;
        wake.Connect();
        ASSERT_EQ(shell.WaitExit(5000), 0);
    }
    log = shellLog(root_);
    for (const char* line : {"Socket successfully created", "WinMain waiting for connection...", "client connected",
                             "WinMain can't get sys.ini path, use default.", "disconnected", "Exit"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

// A client in a namespace of its own, behind a veth pair: its conversation as a list of answers
// (the banner first).
std::vector<std::string> talkFromOtherNamespace(const std::string& peerIf, const std::vector<std::string>& lines) {
    // Three pipes tie the two processes together: the child reports its new namespace on ready,
    // the parent answers on go once the link has been moved, and the transcript comes back on out.
    int ready[2], go[2], out[2];
    if (pipe(ready) || pipe(go) || pipe(out)) return {};
    pid_t pid = fork();
    if (pid == 0) {
        // Each side closes the ends it does not use. If the child kept go[1], its own read on go
        // could never see the parent give up.
        close(ready[0]);
        close(go[1]);
        close(out[0]);
        bool ok = unshare(CLONE_NEWNET) == 0;
        char b = ok ? 1 : 0;
        if (write(ready[1], &b, 1) != 1 || !ok || read(go[0], &b, 1) != 1) _exit(1);
        // A link arrives in another namespace switched off and without addresses, so it can be set
        // up only after the go byte.
        if (!k7test::Sh("ip link set lo up") || !k7test::Sh("ip addr add 10.77.0.2/24 dev " + peerIf) ||
            !k7test::Sh("ip link set " + peerIf + " up"))
            _exit(2);
        std::string transcript;
        {
            Client c;
            if (!c.Connect("10.77.0.1")) _exit(3);
            // A null ends each answer, because the answers themselves contain line ends and could
            // not be told apart by those.
            transcript = c.Banner() + '\0';
            for (const auto& l : lines) transcript += c.Cmd(l) + '\0';
        }
        ssize_t n = write(out[1], transcript.data(), transcript.size());
        // _exit skips the destructors and buffered output that the child copied from the test
        // program at the fork.
        _exit(n == static_cast<ssize_t>(transcript.size()) ? 0 : 4);
    }
    close(ready[1]);
    close(go[0]);
    // The read loop below ends only when no writer is left, so the parent has to give up its copy
    // of this end.
    close(out[1]);
    char b = 0;
    std::vector<std::string> answers;
    if (read(ready[0], &b, 1) == 1 && b == 1 &&
        k7test::Sh("ip link set " + peerIf + " netns " + std::to_string(pid)) && write(go[1], &b, 1) == 1) {
        std::string all, cur;
        char buf[4096];
        ssize_t n;
        while ((n = read(out[0], buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
        for (char ch : all) {
            if (ch == '\0') {
                answers.push_back(cur);
                cur.clear();
            } else {
                cur += ch;
            }
        }
    }
    // Closing go also frees a child that still waits for its byte after a failed move; without it
    // waitpid could hang.
    close(go[1]);
    close(ready[0]);
    close(out[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    // The status names the step that failed: 1 for the namespace or the handshake, 2 for setting
    // up the link, 3 for connecting, 4 for a transcript not fully written.
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "client status " << st;
    return answers;
}

TEST_F(Shell, IpCommandsUseTheAdapterThatFacesTheClient) {
    ASSERT_TRUE(k7test::AddVeth("k7a", "k7b", "10.77.0.1/24"));
    // This default route is where the expected answer to "Gateway get" comes from.
    ASSERT_TRUE(k7test::Sh("ip route add default via 10.77.0.254 dev k7a"));
    const WCHAR* key = u"Comm\\k7a\\Parms\\TcpIP";
    HKEY k;
    // The key is left empty, but it has to exist: without it the ip commands neither report nor
    // store an address, as the next test shows.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(k);
    ShellProcess shell(root_.path());

    const std::vector<std::string> lines = {
        "ip get", "Subnet get", "Gateway get",
        "ip -p set 10.77.0.9", "Subnet set 255.255.0.0", "Gateway /p SET 10.77.0.253",
        "ip set 10.77.0.300", "ip set", "ip list",
        "ip get",  // the new setting applies when the network next starts
    };
    std::vector<std::string> answers = talkFromOtherNamespace("k7b", lines);
    ASSERT_EQ(answers.size(), lines.size() + 1);
    EXPECT_EQ(answers[0],
              "\r\nK7Shell \r\nHost-Name: " + hostName() + "     IP-Address: 10.77.0.1\r\nConnected to: 10.77.0.2\r\n");
    const std::vector<std::string> want = {
        "10.77.0.1\r\nok\r\n", "255.255.255.0\r\nok\r\n", "10.77.0.254\r\nok\r\n",
        "ok\r\n", "ok\r\n", "ok\r\n",
        "???\r\n", "???\r\n", "\r\nok\r\n",
        "10.77.0.1\r\nok\r\n",
    };
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(answers[i + 1], want[i]) << lines[i];

    DWORD type = 0;
    EXPECT_EQ(multiSz(key, u"IPAddress", &type), std::u16string(u"10.77.0.9\0\0", 11));
    EXPECT_EQ(type, static_cast<DWORD>(REG_MULTI_SZ));
    EXPECT_EQ(multiSz(key, u"SubnetMask", &type), std::u16string(u"255.255.0.0\0\0", 13));
    EXPECT_EQ(multiSz(key, u"DefaultGateway", &type), std::u16string(u"10.77.0.253\0\0", 13));
}

TEST_F(Shell, IpAnswersNothingWhenTheAdapterHasNoSettingsKey) {
    ASSERT_TRUE(k7test::AddVeth("k7c", "k7d", "10.77.0.1/24"));
    ShellProcess shell(root_.path());
    std::vector<std::string> answers = talkFromOtherNamespace("k7d", {"ip get", "ip set 10.77.0.5"});
    ASSERT_EQ(answers.size(), 3u);
    // Without the settings key the answer is a bare "ok", with no address line and not even the
    // empty line that a loopback client gets. The set command answers the same and must not create
    // the key.
    EXPECT_EQ(answers[1], "ok\r\n");
    EXPECT_EQ(answers[2], "ok\r\n");
    DWORD type;
    EXPECT_EQ(multiSz(u"Comm\\k7c\\Parms\\TcpIP", u"IPAddress", &type), u"<no key>");
}

}  // namespace
