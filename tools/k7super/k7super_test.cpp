// The supervisor as a process on a scratch root: it boots (registry from the saved copy, run/
// cleared), starts the Init programs, boots again on a reboot request from a program or from any
// other process of the root, restarts nothing after a plain exit, and stops everything on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "plat/portio.h"
#include "plat/process.h"
#include "plat/reboot.h"
#include "plat/root.h"
#include "plat/sync.h"
#include "plat/text.h"
#include "testutil.h"

namespace {

using k7test::ScratchRoot;

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// Waits until the file of the root holds `n` records of a started program.
bool waitStarts(const ScratchRoot& r, const std::string& rel, int n) {
    for (int i = 0; i < 2000; i++) {
        if (count(r.read(rel), "\nend\n") >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool waitLog(const ScratchRoot& r, const std::string& what, int n) {
    for (int i = 0; i < 2000; i++) {
        if (count(r.read("log/k7super.log"), what) >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::vector<k7::process::Info> programsNamed(const char16_t* exe) {
    std::vector<k7::process::Info> all, r;
    EXPECT_TRUE(k7::process::List(&all));
    for (auto& i : all)
        if (i.exeFile == exe) r.push_back(i);
    return r;
}

void link(const ScratchRoot& r, const char* target, const std::string& rel) {
    std::filesystem::create_directories(std::filesystem::path(r.at(rel)).parent_path());
    std::filesystem::create_symlink(target, r.at(rel));
}

PROCESS_INFORMATION startSupervisor() {
    PROCESS_INFORMATION pi{};
    EXPECT_TRUE(CreateProcessW(u"k7super.exe", nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi))
        << GetLastError();
    CloseHandle(pi.hThread);
    return pi;
}

void noteReboot(bool) {}

TEST(Supervisor, BootsStartsRebootsAndStops) {
    ScratchRoot r("super");
    link(r, K7SUPER_PATH, "Windows/k7super");
    for (const char* p : {"Windows/one", "Windows/two", "Windows/three"}) link(r, PROC_CHILD_PATH, p);
    r.write("Registry/saved.reg",
            "[HKEY_LOCAL_MACHINE\\Init]\n"
            "\"Launch20\"=sz:\"one.exe\"\n"
            "\"Depend20\"=hex:14,00\n"
            "\"Launch30\"=sz:\"\\\\Windows\\\\two.exe\"\n"
            "\"Launch40\"=sz:\"missing.exe\"\n"
            "\"Launch50\"=sz:\"three.exe\"\n");
    r.write("Registry/live.reg", "[HKEY_LOCAL_MACHINE\\Init]\n\"Launch10\"=sz:\"unsaved.exe\"\n");
    r.write("run/devices/XYZ1", "dll=gone.dll\n");
    r.write("out/one.args", "out=\\out\\one.txt ms=1000 reboot-once=\\out\\rebooted wait");
    r.write("out/two.args", "out=\\out\\two.txt wait");
    r.write("out/three.args", "out=\\out\\three.txt exit=3");

    PROCESS_INFORMATION super = startSupervisor();
    // one requests a reboot at its first start: both long-running programs run twice.
    ASSERT_TRUE(waitStarts(r, "out/one.txt", 2));
    ASSERT_TRUE(waitStarts(r, "out/two.txt", 2));
    ASSERT_TRUE(waitLog(r, "ended with exit code 3", 2));
    EXPECT_FALSE(r.exists("run/devices/XYZ1"));
    auto one = programsNamed(u"one.exe");
    auto two = programsNamed(u"two.exe");
    ASSERT_EQ(one.size(), 1u);
    ASSERT_EQ(two.size(), 1u);
    EXPECT_EQ(one[0].parentPid, super.dwProcessId);
    EXPECT_TRUE(programsNamed(u"three.exe").empty());  // ended by itself, not restarted

    // A reboot requested by a process that the supervisor did not start (here: this test, through
    // the keyboard controller's reset, a cold one).
    k7::reboot::SetHook(noteReboot);
    WRITE_PORT_UCHAR(reinterpret_cast<PUCHAR>(0x64), 0xFE);
    k7::reboot::SetHook(nullptr);
    ASSERT_TRUE(waitStarts(r, "out/one.txt", 3));
    ASSERT_TRUE(waitStarts(r, "out/two.txt", 3));
    auto one3 = programsNamed(u"one.exe");
    ASSERT_EQ(one3.size(), 1u);
    EXPECT_NE(one3[0].pid, one[0].pid);

    // A second supervisor for the same root refuses to run.
    PROCESS_INFORMATION second = startSupervisor();
    ASSERT_EQ(WaitForSingleObject(second.hProcess, 30000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(second.hProcess, &code));
    EXPECT_EQ(code, 1u);
    CloseHandle(second.hProcess);

    ASSERT_TRUE(waitLog(r, "ended with exit code 3", 3));
    ASSERT_EQ(kill(static_cast<pid_t>(super.dwProcessId), SIGTERM), 0);
    ASSERT_EQ(WaitForSingleObject(super.hProcess, 30000), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeProcess(super.hProcess, &code));
    EXPECT_EQ(code, 0u);
    CloseHandle(super.hProcess);
    EXPECT_TRUE(programsNamed(u"one.exe").empty());
    EXPECT_TRUE(programsNamed(u"two.exe").empty());
    EXPECT_EQ(count(r.read("out/three.txt"), "\nend\n"), 3);
    EXPECT_EQ(count(r.read("out/one.txt"), "\nend\n"), 3);

    std::string log = r.read("log/k7super.log");
    EXPECT_EQ(count(log, "power-on boot"), 1) << log;
    EXPECT_EQ(count(log, "warm boot"), 1) << log;
    EXPECT_EQ(count(log, "cold boot"), 1) << log;
    EXPECT_EQ(count(log, "Launch40: cannot start missing.exe (error 2)"), 3) << log;
    EXPECT_EQ(count(log, "Launch50: three.exe"), 3) << log;
    EXPECT_EQ(count(log, "ended with exit code 3"), 3) << log;
    EXPECT_EQ(count(log, "unsaved.exe"), 0) << log;
}

}  // namespace
