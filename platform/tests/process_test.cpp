// Processes: starting programs of the root with their parameters, exit codes, ending them (also
// from a process that is not their parent), snapshots per root, and what a boot resets.
#include "plat/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "plat/registry.h"
#include "plat/root.h"
#include "plat/sync.h"
#include "plat/text.h"
#include "process_internal.h"
#include "testutil.h"

namespace {

using k7test::ScratchRoot;

// The test program appears in the root as \Windows\child (without the suffix), a link to the build.
void installChild(const ScratchRoot& r, const std::string& name = "Windows/child") {
    std::filesystem::create_directories(std::filesystem::path(r.at(name)).parent_path());
    std::filesystem::create_symlink(PROC_CHILD_PATH, r.at(name));
    std::filesystem::create_directories(r.at("out"));
}

struct Started {
    PROCESS_INFORMATION pi{};
    bool ok = false;
    DWORD err = 0;
};

Started start(const char16_t* app, std::u16string params) {
    Started s;
    s.ok = CreateProcessW(app, params.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &s.pi) != 0;
    s.err = GetLastError();
    return s;
}

void closeBoth(const Started& s) {
    CloseHandle(s.pi.hThread);
    CloseHandle(s.pi.hProcess);
}

DWORD exitCodeAfterWait(HANDLE h) {
    EXPECT_EQ(WaitForSingleObject(h, 30000), WAIT_OBJECT_0);
    DWORD code = 12345;
    EXPECT_TRUE(GetExitCodeProcess(h, &code));
    return code;
}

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

// Waits until the file holds a line with the key.
std::string waitFor(const ScratchRoot& r, const std::string& rel, const std::string& key) {
    for (int i = 0; i < 3000; i++) {
        std::string t = r.read(rel);
        if (!values(t, key).empty()) return t;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return r.read(rel);
}

std::vector<PROCESSENTRY32> snapshot() {
    std::vector<PROCESSENTRY32> v;
    HANDLE s = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    EXPECT_NE(s, INVALID_HANDLE_VALUE);
    PROCESSENTRY32 e;
    e.dwSize = sizeof e;
    for (BOOL ok = Process32First(s, &e); ok; ok = Process32Next(s, &e)) v.push_back(e);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    CloseToolhelp32Snapshot(s);
    return v;
}

const PROCESSENTRY32* byPid(const std::vector<PROCESSENTRY32>& v, DWORD pid) {
    for (const auto& e : v)
        if (e.th32ProcessID == pid) return &e;
    return nullptr;
}

TEST(CommandLine, SplitsAsTheControllersLibrary) {
    struct Case {
        std::u16string line;
        std::vector<std::u16string> words;
    } cases[] = {
        {u"", {}},
        {u"  a\tb  c ", {u"a", u"b", u"c"}},
        {u"\"two words\" x", {u"two words", u"x"}},
        {u"\\VarnFlash\\update\\nk*.bin", {u"\\VarnFlash\\update\\nk*.bin"}},
        {u"a\\\\\"b c\"", {u"a\\b c"}},           // 2n backslashes: n, and the quote acts
        {u"a\\\"b", {u"a\"b"}},                    // 2n+1: n and a literal quote
        {u"\"\" x", {u"", u"x"}},                  // an empty word
        {u"\"say \"\"hi\"\"\"", {u"say \"hi\""}},  // "" inside quotes is one quote
        {u"ab\"c d\"e", {u"abc de"}},
        {u"tail\\\\", {u"tail\\\\"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(k7::procimpl::SplitCommandLine(c.line), c.words) << k7::WideToUtf8(c.line);
        // Quoting each word and splitting again gives the words back.
        std::u16string joined;
        for (const auto& w : c.words) joined += k7::procimpl::QuoteArgument(w) + u" ";
        EXPECT_EQ(k7::procimpl::SplitCommandLine(joined), c.words) << k7::WideToUtf8(joined);
    }
}

// A program started from Linux: its arguments, quoted as needed, split back into the same words.
TEST(CommandLine, OfAProgramStartedFromLinux) {
    std::string all;
    {
        std::ifstream f("/proc/self/cmdline", std::ios::binary);
        all.assign(std::istreambuf_iterator<char>(f), {});
    }
    std::vector<std::u16string> args;
    for (size_t at = all.find('\0') + 1; at < all.size(); at = all.find('\0', at) + 1)
        args.push_back(k7::Utf8ToWide(all.substr(at, all.find('\0', at) - at)));
    EXPECT_EQ(k7::procimpl::SplitCommandLine(GetCommandLineW()), args);
}

TEST(CreateProcess, ChildSeesItsParametersRootAndName) {
    ScratchRoot r("proc");
    installChild(r);
    const std::u16string params =
        u"out=\\out\\c.txt exit=7 \"two words\" q\\\"uote \"\" \\VarnFlash\\nk*.bin gr\u00F6\u00DFer";
    Started s = start(u"child.exe", params);  // found in \Windows without the suffix
    ASSERT_TRUE(s.ok) << s.err;
    EXPECT_EQ(s.pi.dwProcessId, s.pi.dwThreadId);
    EXPECT_EQ(exitCodeAfterWait(s.pi.hProcess), 7u);
    EXPECT_EQ(WaitForSingleObject(s.pi.hThread, 0), WAIT_OBJECT_0);
    closeBoth(s);

    std::string out = r.read("out/c.txt");
    EXPECT_EQ(values(out, "pid"), std::vector<std::string>{std::to_string(s.pi.dwProcessId)});
    EXPECT_EQ(values(out, "root"), std::vector<std::string>{r.path()});
    EXPECT_EQ(values(out, "cmdline"), std::vector<std::string>{k7::WideToUtf8(params)});
    EXPECT_EQ(values(out, "module"), std::vector<std::string>{"\\Windows\\child"});
    std::vector<std::string> want{"out=\\out\\c.txt", "exit=7", "two words", "q\"uote", "",
                                  "\\VarnFlash\\nk*.bin", "gr\xC3\xB6\xC3\x9F" "er"};
    EXPECT_EQ(values(out, "arg"), want);
}

TEST(CreateProcess, FindsProgramsAndRefusesWhatIsNone) {
    ScratchRoot r("proc");
    installChild(r, "Tool.EXE");  // in the root, not in \Windows
    // A copy without execute bits, as a file copied onto the controller would be.
    std::filesystem::create_directories(r.at("VarnFlash"));
    std::filesystem::copy_file(PROC_CHILD_PATH, r.at("VarnFlash/app.exe"));
    chmod(r.at("VarnFlash/app.exe").c_str(), 0644);
    r.write("Windows/notes.exe", "just text\n");
    std::filesystem::create_directories(r.at("Windows/folder.exe"));

    struct Case {
        const char16_t* app;
        const char16_t* cmd;
        bool ok;
        DWORD err;
    } cases[] = {
        {u"tool", u"exit=3", true, 0},                           // ".exe" added, case ignored
        {u"\\VARNFLASH\\App.exe", u"exit=4", true, 0},           // full path, no execute bits
        {nullptr, u"\"\\VarnFlash\\app.exe\" exit=5", true, 0},  // program from the command line
        {u"missing.exe", u"", false, ERROR_FILE_NOT_FOUND},
        {u"\\Windows\\tool.exe", u"", false, ERROR_FILE_NOT_FOUND},  // a full path is not searched
        {u"folder.exe", u"", false, ERROR_FILE_NOT_FOUND},
        {u"notes.exe", u"", false, ERROR_BAD_EXE_FORMAT},
        {nullptr, u"", false, ERROR_INVALID_PARAMETER},
    };
    DWORD expectCode = 3;
    for (const auto& c : cases) {
        Started s = start(c.app, c.cmd);
        SCOPED_TRACE(k7::WideToUtf8(c.app ? c.app : c.cmd));
        ASSERT_EQ(s.ok, c.ok);
        if (!c.ok) {
            EXPECT_EQ(s.err, c.err);
            continue;
        }
        EXPECT_EQ(exitCodeAfterWait(s.pi.hProcess), expectCode++);
        closeBoth(s);
    }
}

TEST(CreateProcess, TerminateEndsWithTheGivenCode) {
    ScratchRoot r("proc");
    installChild(r);
    Started s = start(u"child", u"wait");
    ASSERT_TRUE(s.ok);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(s.pi.hProcess, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(s.pi.hProcess, 50), WAIT_TIMEOUT);
    EXPECT_TRUE(TerminateProcess(s.pi.hProcess, 42));
    // Both handles wake a wait on several objects.
    HANDLE both[2] = {s.pi.hThread, s.pi.hProcess};
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 30000), WAIT_OBJECT_0);
    EXPECT_EQ(exitCodeAfterWait(s.pi.hProcess), 42u);
    EXPECT_FALSE(TerminateProcess(s.pi.hProcess, 1));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    closeBoth(s);
}

TEST(Snapshot, ListsTheProcessesOfThisRootOnly) {
    ScratchRoot other("proc-other");
    installChild(other);
    Started b = start(u"child", u"wait");
    ASSERT_TRUE(b.ok);
    ScratchRoot r("proc");  // now the root of this process
    installChild(r);
    Started a = start(u"\\windows\\CHILD.exe", u"wait");
    ASSERT_TRUE(a.ok);

    auto list = snapshot();
    const PROCESSENTRY32* e = byPid(list, a.pi.dwProcessId);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::u16string(e->szExeFile), u"child.exe");
    EXPECT_EQ(e->th32ParentProcessID, static_cast<DWORD>(getpid()));
    EXPECT_GE(e->cntThreads, 1u);
    EXPECT_EQ(byPid(list, b.pi.dwProcessId), nullptr);
    const PROCESSENTRY32* self = byPid(list, static_cast<DWORD>(getpid()));
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(std::u16string(self->szExeFile), u"plat_process_test.exe");
    // The same order in the next snapshot; the caller started before its child.
    auto again = snapshot();
    ASSERT_EQ(again.size(), list.size());
    for (size_t i = 0; i < list.size(); i++) EXPECT_EQ(again[i].th32ProcessID, list[i].th32ProcessID);
    EXPECT_LT(self - list.data(), e - list.data());

    // The other root's process is not ours to open.
    EXPECT_EQ(OpenProcess(PROCESS_TERMINATE, FALSE, b.pi.dwProcessId), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(OpenProcess(PROCESS_TERMINATE, FALSE, 1), nullptr);

    k7::SetRoot(other.path());
    auto theirs = snapshot();
    EXPECT_NE(byPid(theirs, b.pi.dwProcessId), nullptr);
    EXPECT_EQ(byPid(theirs, a.pi.dwProcessId), nullptr);
    k7::SetRoot(r.path());

    for (Started* s : {&a, &b}) {
        TerminateProcess(s->pi.hProcess, 0);
        exitCodeAfterWait(s->pi.hProcess);
        closeBoth(*s);
    }
    EXPECT_EQ(byPid(snapshot(), a.pi.dwProcessId), nullptr);

    PROCESSENTRY32 small;
    small.dwSize = 8;
    HANDLE sh = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    EXPECT_FALSE(Process32First(sh, &small));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    CloseToolhelp32Snapshot(sh);
}

// A process that is not our child: started by a child, opened by id and ended from here. Its parent
// learns the exit code that was given.
TEST(OpenProcess, EndsAProcessThatIsNotOurChild) {
    ScratchRoot r("proc");
    installChild(r);
    Started parent = start(u"child", u"out=\\out\\parent.txt spawn=\\out\\grandchild.txt");
    ASSERT_TRUE(parent.ok);
    std::string text = waitFor(r, "out/parent.txt", "spawned");
    ASSERT_EQ(values(text, "spawned").size(), 1u) << text;
    DWORD pid = static_cast<DWORD>(std::stoul(values(text, "spawned")[0]));
    waitFor(r, "out/grandchild.txt", "argc");

    auto list = snapshot();
    const PROCESSENTRY32* e = byPid(list, pid);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->th32ParentProcessID, parent.pi.dwProcessId);

    HANDLE h = OpenProcess(PROCESS_ALL_ACCESS, FALSE, pid);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GetProcessId(h), pid);
    EXPECT_EQ(WaitForSingleObject(h, 50), WAIT_TIMEOUT);
    EXPECT_TRUE(TerminateProcess(h, 5));
    EXPECT_EQ(exitCodeAfterWait(h), 5u);
    CloseHandle(h);

    EXPECT_EQ(exitCodeAfterWait(parent.pi.hProcess), 0u);
    EXPECT_EQ(values(r.read("out/parent.txt"), "child-exit"), std::vector<std::string>{"5"});
    closeBoth(parent);
    // A process that has ended cannot be opened.
    EXPECT_EQ(OpenProcess(PROCESS_ALL_ACCESS, FALSE, pid), nullptr);
}

TEST(OpenProcess, OfAChildSharesItsExitCode) {
    ScratchRoot r("proc");
    installChild(r);
    Started s = start(u"child", u"ms=200 exit=9");
    ASSERT_TRUE(s.ok);
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, s.pi.dwProcessId);
    ASSERT_NE(h, nullptr);
    closeBoth(s);
    EXPECT_EQ(exitCodeAfterWait(h), 9u);
    CloseHandle(h);
}

TEST(BootRoot, BringsUpTheSavedRegistryAndClearsRun) {
    ScratchRoot r("proc");
    r.write("Registry/saved.reg", "[HKEY_LOCAL_MACHINE\\Init]\n\"Launch50\"=sz:\"a.exe\"\n");
    r.write("Registry/live.reg", "[HKEY_LOCAL_MACHINE\\Unsaved]\n");
    r.write("run/reboot", "warm cmos0f=0x00 pid=1 program=x\n");
    r.write("run/devices/ABC1", "dll=x.dll\n");
    r.write("run/proc/12.term", "1 2\n");
    ASSERT_TRUE(k7::BootRoot(false));
    EXPECT_TRUE(std::filesystem::is_directory(r.at("run")));
    EXPECT_TRUE(std::filesystem::is_empty(r.at("run")));
    HKEY k;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Init", 0, 0, &k), ERROR_SUCCESS);
    RegCloseKey(k);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Unsaved", 0, 0, &k), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
}

}  // namespace
