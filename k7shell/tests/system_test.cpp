// Processes, plug-ins, autostart and the process watch against the shell process. Programs are the
// platform's test child (links in the root under controller names); the snapshot lists only the
// processes of the test's root.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "netns.h"
#include "plat/process.h"
#include "plat/text.h"
#include "shell_harness.h"
#include "testutil.h"

namespace {

using namespace k7shelltest;

const bool gPrivateNet = k7test::EnterPrivateNetwork();

// The lines of a child's record with the given key.
std::vector<std::string> values(const std::string& text, const std::string& key) {
    std::vector<std::string> r;
    size_t at = 0;
    while (at < text.size()) {
        size_t e = text.find('\n', at);
        if (e == std::string::npos) e = text.size();
        std::string line = text.substr(at, e - at);
        if (line.compare(0, key.size() + 1, key + "=") == 0) r.push_back(line.substr(key.size() + 1));
        at = e + 1;
    }
    return r;
}

// The child has written all it noted.
bool recorded(const std::string& text) { return text.find("\nend\n") != std::string::npos; }

// Processes of the root by program file name ("alpha.exe"), in list order.
std::vector<DWORD> pidsOf(const std::u16string& exe) {
    std::vector<k7::process::Info> list;
    std::vector<DWORD> out;
    if (k7::process::List(&list))
        for (const auto& p : list)
            if (p.exeFile == exe) out.push_back(p.pid);
    return out;
}

DWORD startHere(const std::u16string& program, std::u16string params) {
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(program.c_str(), params.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi))
        return 0;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return pi.dwProcessId;
}

std::string hex(DWORD pid, const char* fmt = "0x%X") {
    char b[32];
    snprintf(b, sizeof b, fmt, static_cast<unsigned>(pid));
    return b;
}

class System : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(gPrivateNet);
        root_.write("out/.keep", "");
        root_.write("VarnFlash/.keep", "");
    }
    void child(const std::string& rel) { linkInto(root_, rel, PROC_CHILD_PATH); }
    void connect(Client& c) {
        ASSERT_TRUE(c.Connect());
        c.Banner();
    }
    k7test::ScratchRoot root_;
};

TEST_F(System, ProcStartAndKill) {
    for (const char* p : {"Windows/alpha", "Windows/beta", "Windows/gamma.exe"}) child(p);
    ShellProcess shell(root_.path());
    Client c;
    connect(c);

    // A program that the test started is listed with its position, id and file name.
    const DWORD alpha = startHere(u"\\Windows\\alpha.exe", u"wait");
    ASSERT_NE(alpha, 0u);
    std::string list = c.Cmd("proc");
    EXPECT_EQ(list.rfind("List of running processes:\r\n", 0), 0u) << list;
    EXPECT_NE(list.find(" 1   " + hex(static_cast<DWORD>(shell.pid()), "0x%8.8x") + "   k7shell.exe\r\n"),
              std::string::npos) << list;
    EXPECT_NE(list.find(" 2   " + hex(alpha, "0x%8.8x") + "   alpha.exe\r\n"), std::string::npos) << list;
    EXPECT_TRUE(endsWith(list, ".exe\r\nok\r\n")) << list;

    // "s" passes the rest of the line as the program's parameters.
    EXPECT_EQ(c.Cmd("s beta  wait out=\\out\\beta.txt \"two words\" x\\\"y"), "ok\r\n");
    ASSERT_TRUE(waitFor([&] { return recorded(root_.read("out/beta.txt")); }));
    const std::string rec = root_.read("out/beta.txt");
    EXPECT_EQ(values(rec, "cmdline"), std::vector<std::string>{"wait out=\\out\\beta.txt \"two words\" x\\\"y"});
    EXPECT_EQ(values(rec, "arg"), (std::vector<std::string>{"wait", "out=\\out\\beta.txt", "two words", "x\"y"}));
    EXPECT_EQ(c.Cmd("start gamma.exe wait"), "ok\r\n");
    EXPECT_EQ(c.Cmd("start \\Windows\\GAMMA.EXE wait"), "ok\r\n");
    ASSERT_TRUE(waitFor([&] { return pidsOf(u"gamma.exe").size() == 2 && pidsOf(u"beta.exe").size() == 1; }));
    const std::vector<DWORD> gammas = pidsOf(u"gamma.exe");

    // Two of one name: nothing is ended.
    EXPECT_EQ(c.Cmd("kill GAMMA.exe"), "ambiguous process name 'GAMMA.exe'\r\n*** process not found\r\nok\r\n");
    EXPECT_EQ(pidsOf(u"gamma.exe").size(), 2u);

    // By hexadecimal id.
    EXPECT_EQ(c.Cmd("kill " + hex(alpha)), "killing process alpha.exe...\r\nok\r\n");
    EXPECT_TRUE(waitFor([&] { return pidsOf(u"alpha.exe").empty(); }));
    // By position: now 1 shell, 2 beta, 3 and 4 gamma.
    EXPECT_EQ(c.Cmd("kill 2"), "killing process beta.exe...\r\nok\r\n");
    EXPECT_TRUE(waitFor([&] { return pidsOf(u"beta.exe").empty(); }));
    EXPECT_EQ(c.Cmd("kill " + hex(gammas[0], "0x%x")), "killing process gamma.exe...\r\nok\r\n");
    EXPECT_TRUE(waitFor([&] { return pidsOf(u"gamma.exe").size() == 1; }));
    // By name once it is the only one of its name.
    EXPECT_EQ(c.Cmd("kill Gamma.EXE"), "killing process gamma.exe...\r\nok\r\n");
    EXPECT_TRUE(waitFor([&] { return pidsOf(u"gamma.exe").empty(); }));

    for (const char* none : {"kill gamma.exe", "kill 3", "kill 0", "kill 0x0", "kill 99999999999", "kill 0x1FFFFFFFF",
                             "kill"})
        EXPECT_EQ(c.Cmd(none), "*** process not found\r\nok\r\n") << none;
    EXPECT_EQ(c.Cmd("s \\Windows\\nothing.exe"), "*** failed to start process\r\n???\r\n");
    EXPECT_TRUE(shell.Running());
}

// The PC's part of a plug-in call: the command, then the data channel; what came on it.
std::string callPlugin(Client& cmd, const std::string& line, std::string* answer) {
    cmd.Send(line + "\r\n");
    Client data;
    if (!data.Connect()) return "<no data channel>";
    std::string got = data.ReadFor(5000);  // until the shell closes it
    *answer = cmd.Answer();
    return got;
}

TEST_F(System, PluginLibrariesAreLoadedOnceAndCalledByTheirName) {
    setNumber(u"\\Software\\Varnolt\\Zones\\k7shell", u"zonemask", 0x7);
    linkInto(root_, "Windows/upper.dll", SAMPLE_PLUGIN_PATH);
    linkInto(root_, "Windows/exists.dll", SAMPLE_PLUGIN_PATH);
    linkInto(root_, "Windows/a.dll", TESTPLUG_AB_PATH);
    linkInto(root_, "Windows/nofunc.dll", TESTPLUG_NOFUNC_PATH);
    root_.write("VarnFlash/here.txt", "x");
    ShellProcess shell(root_.path());
    Client c;
    connect(c);

    std::string answer;
    // The sample: "upper" answers on the data channel, which the shell closes after the call.
    EXPECT_EQ(callPlugin(c, "upper hello World 1", &answer), "HELLO WORLD 1\r\n");
    EXPECT_EQ(answer, "ok\r\n");
    EXPECT_EQ(callPlugin(c, "exists \\VarnFlash\\here.txt", &answer), "");
    EXPECT_EQ(answer, "ok\r\n");
    // A function that fails and says so through LastError.
    EXPECT_EQ(callPlugin(c, "exists \\VarnFlash\\gone.txt", &answer), "");
    EXPECT_EQ(answer, "???\r\n");

    // "a/b/" with only a: a is called with the raw text behind the first blank.
    EXPECT_EQ(callPlugin(c, "a  two  blanks ", &answer), "[ two  blanks ]\r\n");
    EXPECT_EQ(answer, "ok\r\n");
    EXPECT_EQ(callPlugin(c, "a", &answer), "[]\r\n");
    EXPECT_EQ(answer, "ok\r\n");
    // b is no library of its own; a library without FuncName is no plug-in.
    EXPECT_EQ(c.Cmd("b x"), "unknown command\r\n???\r\n");
    EXPECT_EQ(c.Cmd("nofunc x"), "unknown command\r\n???\r\n");
    // Library names are file names (any letter case), function names are exact: "A" loads a.dll
    // once more under its own name and calls nothing.
    EXPECT_EQ(c.Cmd("A x"), "ok\r\n");

    EXPECT_EQ(c.Cmd("dlls"), "upper\r\nexists\r\na\r\nA\r\nok\r\n");
    EXPECT_EQ(c.Cmd("dlls -funcs"),
              "upper\r\n  upper\r\n  exists\r\nexists\r\n  upper\r\n  exists\r\na\r\n  a\r\nA\r\n  a\r\nok\r\n");

    EXPECT_EQ(c.Cmd("exit"), "ok\r\n");
    Client wake;
    wake.Connect();
    ASSERT_EQ(shell.WaitExit(5000), 0);
    const std::string log = shellLog(root_);
    EXPECT_EQ(count(log, "Cannot find function 'b' in library !"), 2u) << log;  // a and A, each loaded once
    EXPECT_EQ(count(log, "Cannot find function 'FuncName' in library !"), 1u);
    EXPECT_EQ(count(log, "Cannot load library !"), 1u);  // b
    EXPECT_EQ(count(log, "Dll function returned an error"), 1u);
    EXPECT_EQ(count(log, "Calling dll function 'a'..."), 2u);
    EXPECT_NE(log.find("dlls unloaded"), std::string::npos);
}

TEST_F(System, AutostartFromTheRegistryThenFromSysIni) {
    setNumber(u"\\Software\\Varnolt\\Zones\\k7shell", u"zonemask", 0x7);
    child("Windows/child");
    child("VarnFlash/flashchild.exe");
    const WCHAR* key = u"\\Software\\Varnolt\\k7shell\\AutoStart";
    setText(key, u"Launch00", u"\\Windows\\child.exe");
    setText(key, u"Param00", u"out=\\out\\r00.txt");
    setText(key, u"Launch05", u"child.exe");
    setText(key, u"Param05", u"out=\\out\\r05.txt two words");
    setText(key, u"Launch07", u"");
    setText(key, u"Param07", u"out=\\out\\r07.txt");
    setText(key, u"Launch08", u"\\Windows\\missing.exe");
    setText(key, u"Launch99", u"child");  // no parameters
    root_.write("VarnFlash/sys.ini",
                "[Other]\r\nLaunch01=child.exe\r\n"
                "[Autostart]\r\n"
                "Launch00=\\Windows\\child.exe\r\nParam00=out=\\out\\s00.txt\r\n"
                "Launch01=flashchild.exe\r\nParam01=out=\\out\\s01.txt\r\n"
                "Launch02=\\Windows\\child.exe\r\nParam02=out=\\out\\s02.txt a\r\n"
                "Launch03=child.exe\r\nParam03=out=\\out\\s03.txt\r\n"
                "Launch99=\\Windows\\child.exe\r\nParam99=out=\\out\\s99.txt\r\n");
    ShellProcess shell(root_.path());
    Client c;
    connect(c);  // the accept loop runs once every program was started

    struct Case {
        const char* file;
        std::vector<std::string> args;  // empty: must not have run
    } cases[] = {
        {"out/r00.txt", {"out=\\out\\r00.txt"}},
        {"out/r05.txt", {"out=\\out\\r05.txt", "two", "words"}},
        {"out/r07.txt", {}},
        {"out/s00.txt", {}},  // sys.ini counts from 1
        {"out/s01.txt", {"out=\\out\\s01.txt"}},  // a name alone lies in the flash folder
        {"out/s02.txt", {"out=\\out\\s02.txt", "a"}},
        {"out/s03.txt", {}},  // \VarnFlash\child.exe does not exist
        {"out/s99.txt", {"out=\\out\\s99.txt"}},
    };
    for (const auto& k : cases) {
        if (k.args.empty()) {
            EXPECT_FALSE(root_.exists(k.file)) << k.file;
            continue;
        }
        ASSERT_TRUE(waitFor([&] { return recorded(root_.read(k.file)); })) << k.file;
        EXPECT_EQ(values(root_.read(k.file), "arg"), k.args) << k.file;
    }
    const std::string s01 = root_.read("out/s01.txt");
    EXPECT_EQ(values(s01, "module"), std::vector<std::string>{"\\VarnFlash\\flashchild.exe"});

    const std::string log = shellLog(root_);
    const size_t reg = log.find("Start files defined in registry"), ini = log.find("StartFiles+++ Start files defined in Sys.ini");
    ASSERT_NE(reg, std::string::npos);
    ASSERT_NE(ini, std::string::npos);
    EXPECT_LT(reg, ini);
    EXPECT_NE(log.find("AutoStart Start File: \\Windows\\missing.exe Error: 0x00000002"), std::string::npos) << log;
    EXPECT_NE(log.find("AutoStart() execute \\VarnFlash\\child.exe with parameter 'out=\\out\\s03.txt'"),
              std::string::npos);
    EXPECT_NE(log.find("AutoStart() execution failed for file \\VarnFlash\\child.exe Error: 0x00000002"),
              std::string::npos);
    EXPECT_EQ(count(log, "AutoStart Start File: "), 5u);  // 00, 05, 08 twice, 99
    EXPECT_NE(log.find("StartFiles---"), std::string::npos);
}

TEST_F(System, AutostartWaitsForTheDipSwitchWhenSetSo) {
    setNumber(u"\\Software\\Varnolt\\k7shell", u"SysIniThroughDip", 1);
    root_.write("dev/dip", "0x0B");
    child("Windows/child");
    setText(u"\\Software\\Varnolt\\k7shell\\AutoStart", u"Launch00", u"child");
    setText(u"\\Software\\Varnolt\\k7shell\\AutoStart", u"Param00", u"out=\\out\\r00.txt");
    root_.write("VarnFlash/sys.ini", "[Autostart]\r\nLaunch01=\\Windows\\child.exe\r\nParam01=out=\\out\\s01.txt\r\n");
    ShellProcess shell(root_.path());
    Client c;
    connect(c);
    usleep(300000);
    EXPECT_FALSE(root_.exists("out/r00.txt"));
    EXPECT_FALSE(root_.exists("out/s01.txt"));
}

TEST_F(System, ProcessWatchRebootsWhenAWatchedProgramThatRanIsGone) {
    setNumber(u"\\Software\\Varnolt\\Zones\\k7shell", u"zonemask", 0x803);
    child("Windows/watched");
    child("Windows/never");
    root_.write("VarnFlash/sys.ini",
                "[Watcher]\r\nTimeout=1\r\nProcess01=watched.exe\r\nProcess03=never.exe -with words\r\n");
    ShellProcess shell(root_.path());
    Client c;
    connect(c);

    // never.exe never runs: rounds pass without a reboot.
    usleep(2500000);
    EXPECT_TRUE(shell.Running());
    const DWORD pid = startHere(u"watched", u"wait");
    ASSERT_NE(pid, 0u);
    usleep(2500000);  // seen in two rounds at least
    EXPECT_TRUE(shell.Running());
    EXPECT_FALSE(root_.exists("run/reboot"));

    HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
    ASSERT_NE(h, nullptr);
    const uint64_t t0 = nowMs();
    ASSERT_TRUE(TerminateProcess(h, 0));
    CloseHandle(h);
    EXPECT_EQ(shell.WaitExit(5000), 86);
    // The next round finds it gone: one round of 1000 ms, and time for the snapshot.
    EXPECT_LT(nowMs() - t0, 1900u);
    EXPECT_EQ(root_.read("run/reboot").rfind("warm ", 0), 0u) << root_.read("run/reboot");
    const std::string log = shellLog(root_);
    for (const char* line : {"ProcessWatch: Timout: 1000 ms", "ProcessWatch: Look at Process 1. watched.exe",
                             "ProcessWatch: Look at Process 3. never.exe", "ProcessWatch: Process watched.exe not found! Restart!!"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_EQ(log.find("never.exe not found"), std::string::npos);
}

TEST_F(System, ProcessWatchWithoutNamesStops) {
    setNumber(u"\\Software\\Varnolt\\Zones\\k7shell", u"zonemask", 0x803);
    root_.write("VarnFlash/sys.ini", "[Watcher]\r\nTimeout=0\r\n");
    ShellProcess shell(root_.path());
    Client c;
    connect(c);
    ASSERT_TRUE(waitFor([&] { return shellLog(root_).find("stop watching") != std::string::npos; }));
    const std::string log = shellLog(root_);
    EXPECT_NE(log.find("ProcessWatch: Timout: 2000 ms"), std::string::npos) << log;
    EXPECT_NE(log.find("ProcessWatch: No processes found, stop watching!"), std::string::npos);
}

}  // namespace
