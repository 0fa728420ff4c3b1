/*
 * Checks that a reboot request, raised through KernelIoControl, a write of 0xFE to port 0x64 or a
 * direct call, ends the process with kExitStatus and adds one line to run/reboot in the scratch
 * root. Requests meant to end their process run in a child, which first sends its pid up a pipe so
 * that the parent can build the expected line. Where the test process raises requests itself, it
 * sets a hook first so that the calls return, and clears it again afterwards.
 */
#include "plat/reboot.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "plat/portio.h"
#include "testutil.h"

using k7::portio::Port;

namespace {

// Port 0x70 selects the CMOS register and port 0x71 carries its data, so the index has to be
// written first.
void setShutdownByte(UCHAR v) {
    WRITE_PORT_UCHAR(Port(0x70), 0x0F);
    WRITE_PORT_UCHAR(Port(0x71), v);
}

std::string expectedLine(const char* kind, const char* cmos, int pid) {
    return std::string(kind) + " cmos0f=" + cmos + " pid=" + std::to_string(pid) + " program=plat_reboot_test\n";
}

// The child's pid, passed out through a pipe, since the child ends before it can say anything else.
struct ChildResult {
    int status;
    int pid;
};

// The pid goes into the pipe before body runs, because a successful reboot leaves no later chance.
// A status of 0 means that body returned, 1 that the pid could not be sent, and -1 that there was
// no pipe.
ChildResult runChild(void (*body)()) {
    int fds[2];
    if (pipe(fds) != 0) return {-1, -1};
    int status = k7test::RunInChild([&] {
        close(fds[0]);
        int pid = getpid();
        if (write(fds[1], &pid, sizeof pid) != sizeof pid) return 1;
        body();
        return 0;  // reached only when the reboot did not end the process
    });
    // With the parent's write end closed, read meets the end of the pipe instead of blocking when
    // the child sent nothing.
    close(fds[1]);
    int pid = -1;
    if (read(fds[0], &pid, sizeof pid) != sizeof pid) pid = -1;
    close(fds[0]);
    return {status, pid};
}

TEST(RebootRequest, WarmAndColdEndTheProcessAndLeaveOneLineEach) {
    k7test::ScratchRoot root;
    ChildResult warm = runChild([] {
        setShutdownByte(0x00);
        KernelIoControl(IOCTL_HAL_REBOOT, nullptr, 0, nullptr, 0, nullptr);
    });
    EXPECT_EQ(warm.status, k7::reboot::kExitStatus);
    EXPECT_EQ(root.read("run/reboot"), expectedLine("warm", "0x00", warm.pid));

    ChildResult cold = runChild([] {
        setShutdownByte(0x08);
        WRITE_PORT_UCHAR(Port(0x64), 0xFE);
    });
    EXPECT_EQ(cold.status, k7::reboot::kExitStatus);
    EXPECT_EQ(root.read("run/reboot"),
              expectedLine("warm", "0x00", warm.pid) + expectedLine("cold", "0x08", cold.pid));

    // Request ends the process even with a hook set; the hook sees the request first.
    ChildResult direct = runChild([] {
        k7::reboot::SetHook([](bool) {});
        k7::reboot::Request(false);
    });
    EXPECT_EQ(direct.status, k7::reboot::kExitStatus);
    // This child never sets the shutdown byte: the expected 0x08 was written by the cold child, so
    // the value must outlive the process that wrote it.
    EXPECT_NE(root.read("run/reboot").find(expectedLine("warm", "0x08", direct.pid)), std::string::npos);
}

TEST(RebootRequest, RequestsFromManyThreadsStayWholeLines) {
    k7test::ScratchRoot root;
    k7::reboot::SetHook([](bool) {});
    std::thread a([] {
        for (int i = 0; i < 20; i++) KernelIoControl(IOCTL_HAL_REBOOT, nullptr, 0, nullptr, 0, nullptr);
    });
    for (int i = 0; i < 20; i++) WRITE_PORT_UCHAR(Port(0x64), 0xFE);
    a.join();
    k7::reboot::SetHook(nullptr);
    // No shutdown byte is written in this fresh root, so each line must show 0x00.
    const std::string tail = " cmos0f=0x00 pid=" + std::to_string(getpid()) + " program=plat_reboot_test\n";
    std::string all = root.read("run/reboot");
    int warm = 0, cold = 0;
    size_t at = 0;
    while (at < all.size()) {
        size_t nl = all.find('\n', at);
        ASSERT_NE(nl, std::string::npos);
        std::string line = all.substr(at, nl + 1 - at);
        if (line.rfind("warm ", 0) == 0) warm++;
        if (line.rfind("cold ", 0) == 0) cold++;
        // Both kinds have four letters, so cutting four characters leaves the same tail. Two lines
        // mixed by the threads would fail here.
        EXPECT_EQ(line.substr(4), tail) << line;
        at = nl + 1;
    }
    EXPECT_EQ(warm, 20);
    EXPECT_EQ(cold, 20);
}

// Starts as true so that the false passed for a warm request is a visible change.
bool g_hookCold = true;
int g_hookCalls = 0;

TEST(RebootRequest, HookObservesWithoutEnding) {
    k7test::ScratchRoot root;
    g_hookCalls = 0;
    k7::reboot::SetHook([](bool cold) {
        g_hookCold = cold;
        g_hookCalls++;
    });
    setShutdownByte(0x00);
    // A nonzero start shows that the call itself stores the 0 checked below.
    DWORD returned = 7;
    EXPECT_TRUE(KernelIoControl(IOCTL_HAL_REBOOT, nullptr, 0, nullptr, 0, &returned));
    k7::reboot::SetHook(nullptr);
    EXPECT_EQ(g_hookCalls, 1);
    EXPECT_FALSE(g_hookCold);
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(root.read("run/reboot"), expectedLine("warm", "0x00", getpid()));
}

TEST(RebootRequest, OtherControlCodesAreNotSupported) {
    k7test::ScratchRoot root;
    DWORD returned = 7;
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(KernelIoControl(0x01010054, nullptr, 0, nullptr, 0, &returned));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(returned, 0u);
    EXPECT_FALSE(root.exists("run/reboot"));
}

}  // namespace
