// The request driver: one server, clients in this and other processes, routing by client number,
// a server that never blocks on a slow or vanished client, and the control codes.
#include "plat/reqdrv.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "plat/devices.h"
#include "plat/files.h"
#include "plat/sync.h"
#include "testutil.h"

namespace {

// Each call makes a separate handle, and a handle acts as a client until REQDRV_IOCTL_SETSERVER
// turns it into the server. Failure is INVALID_HANDLE_VALUE, not null.
HANDLE OpenSql() {
    return CreateFileW(u"SQL0:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

// A refused SETSERVER closes the handle, so callers have one failure value to test and nothing to
// release. Tests that check the error code of a refusal send the control code themselves, because
// here CloseHandle runs in between.
HANDLE StartServer() {
    HANDLE h = OpenSql();
    if (h == INVALID_HANDLE_VALUE) return h;
    if (!DeviceIoControl(h, REQDRV_IOCTL_SETSERVER, nullptr, 0, nullptr, 0, nullptr, nullptr)) {
        CloseHandle(h);
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

// The driver takes the limit in milliseconds as a DWORD in the input buffer. It bounds the wait in
// ClientNext; INFINITE removes the bound.
bool SetReadTimeout(HANDLE h, DWORD ms) {
    return DeviceIoControl(h, REQDRV_IOCTL_READTIMEOUT, &ms, sizeof ms, nullptr, 0, nullptr, nullptr);
}

// Builds a 16-byte header followed by the text: bytes 0-3 the client number in host byte order,
// 4-11 the tag, 12 the code, 13 the flags, 14-15 zero. `tag8` must hold at least 8 bytes, since
// that many are copied whatever its length. The text "SELECT A" gives a packet of 16 + 8 = 24
// bytes.
std::string Pkt(uint32_t id, const std::string& tag8, uint8_t code, uint8_t flags, const std::string& text) {
    std::string p(16, '\0');
    memcpy(p.data(), &id, 4);
    memcpy(p.data() + 4, tag8.data(), 8);
    p[12] = static_cast<char>(code);
    p[13] = static_cast<char>(flags);
    return p + text;
}

// Needs at least 4 bytes in `p`, so callers check that a packet arrived before they ask for its
// number.
uint32_t IdOf(const std::string& p) {
    uint32_t id;
    memcpy(&id, p.data(), 4);
    return id;
}

// True means the whole packet was accepted. No other system call follows WriteFile, so after a
// failed write the caller can still read its GetLastError.
bool Put(HANDLE h, const std::string& p) {
    DWORD put = 0;
    return WriteFile(h, p.data(), static_cast<DWORD>(p.size()), &put, nullptr) && put == p.size();
}

// Next packet of a server, skipping its empty idle returns; empty after `ms`.
std::string ServerNext(HANDLE server, DWORD ms = 10000) {
    // The deadline is looked at between reads only, so the limit works because an idle server read
    // returns by itself after a short time.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::vector<char> buf(2999);
    while (std::chrono::steady_clock::now() < end) {
        DWORD got = 0;
        // A failed read gives the same empty string as an expired deadline. Callers must check for
        // it before they cut the header off with substr(16), which throws on a string shorter than
        // 16.
        if (!ReadFile(server, buf.data(), 2999, &got, nullptr)) return {};
        if (got) return std::string(buf.data(), got);
    }
    return {};
}

// Does a single read, with room for the largest packet so that none is cut. `p` is set on success
// only and `err` on failure only. The error is fetched here because the last error belongs to the
// thread that did the read, which matters when this runs in a std::thread.
bool ClientNext(HANDLE client, std::string* p, DWORD* err) {
    std::vector<char> buf(REQDRV_MAX_PACKET);
    DWORD got = 0;
    if (!ReadFile(client, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) {
        *err = GetLastError();
        return false;
    }
    p->assign(buf.data(), got);
    return true;
}

// Flushing before the fork keeps buffered output from being printed by both processes. The child
// leaves through _exit, so it runs no exit handlers or static destructors of the test program, and
// handles it still has open are not closed by CloseHandle.
pid_t Spawn(const std::function<int()>& fn) {
    fflush(nullptr);
    pid_t p = fork();
    if (p == 0) _exit(fn());
    return p;
}

// Exit statuses are 0 to 255, so -1 stands apart from them: the wait failed or the child did not
// exit normally.
int Reap(pid_t p) {
    int st = 0;
    if (waitpid(p, &st, 0) < 0) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The scratch root is a member and therefore exists before SetUp runs, so the device is registered
// with the test's own root in place.
class ReqDrvTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(RegisterDevice(u"SQL", 0, u"reqdrv.dll", 0), nullptr); }
    k7test::ScratchRoot root_{"reqdrv"};
};

TEST_F(ReqDrvTest, RequestsCarryClientNumbersAndAnswersReachTheirClient) {
    HANDLE server = StartServer();
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    // A client process: one request tagged with its letter, then its answer must come back to it.
    auto client = [](char who) {
        // `who` is captured by value because the returned function outlives this call. The exit
        // status names the step that failed: 10 open or time-out setting, 11 sending, 12
        // receiving, 13 wrong content.
        return [who] {
            HANDLE h = OpenSql();
            if (h == INVALID_HANDLE_VALUE || !SetReadTimeout(h, 10000)) return 10;
            std::string tag(8, who);
            // The number sent here is made up. The driver has to replace bytes 0-3 with its own
            // number for the client, which the parent checks below.
            if (!Put(h, Pkt(0xDEADBEEF, tag, 0, 0, std::string("SELECT ") + who))) return 11;
            std::string p;
            DWORD err = 0;
            if (!ClientNext(h, &p, &err)) return 12;
            // The size test comes first because substr(16) would throw on a shorter packet.
            if (p.size() < 16 || p.substr(4, 8) != tag || static_cast<uint8_t>(p[12]) != 0xFF ||
                static_cast<uint8_t>(p[13]) != 0x80 || p.substr(16) != std::string("for ") + who)
                return 13;
            return 0;
        };
    };
    pid_t a = Spawn(client('A'));
    pid_t b = Spawn(client('B'));

    // The two processes run side by side, so their requests may arrive in either order. The last
    // character of the text, 'A' or 'B', decides which number is stored where.
    uint32_t idA = 0, idB = 0;
    for (int i = 0; i < 2; i++) {
        std::string p = ServerNext(server);
        ASSERT_EQ(p.size(), 16u + 8u);
        char who = p.back();
        EXPECT_EQ(p.substr(4, 8), std::string(8, who));  // bytes 4-11 kept
        EXPECT_EQ(p.substr(16), std::string("SELECT ") + who);
        (who == 'A' ? idA : idB) = IdOf(p);
    }
    EXPECT_NE(idA, 0u);
    EXPECT_NE(idB, 0u);
    EXPECT_NE(idA, 0xDEADBEEFu);
    EXPECT_NE(idA, idB);
    // Answer B first: each answer must still reach the client named in it.
    EXPECT_TRUE(Put(server, Pkt(idB, std::string(8, 'B'), 0xFF, 0x80, "for B")));
    EXPECT_TRUE(Put(server, Pkt(idA, std::string(8, 'A'), 0xFF, 0x80, "for A")));
    EXPECT_EQ(Reap(a), 0);
    EXPECT_EQ(Reap(b), 0);

    // Both processes have gone: answers to them fail, and do not block.
    for (uint32_t id : {idA, idB}) {
        // Reap has already waited for both processes, so there is no race with a client that is
        // still closing.
        EXPECT_FALSE(Put(server, Pkt(id, std::string(8, 'x'), 0xFF, 1, "late event")));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
    }
    CloseHandle(server);
}

// One thread plays both ends, so a server write that blocked would hang the test here: nobody else
// could read the client's packets.
TEST_F(ReqDrvTest, AnswerToClientThatDoesNotReadFailsBusyInsteadOfBlocking) {
    HANDLE server = StartServer();
    HANDLE client = OpenSql();
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    // The server learns a client's number from a request, so the client has to send one before it
    // can be written to.
    ASSERT_TRUE(Put(client, Pkt(0, "tag-1234", 0, 0, "SELSUB x FROM T;")));
    std::string req = ServerNext(server);
    ASSERT_FALSE(req.empty());
    uint32_t id = IdOf(req);

    // 16 + 1000 = 1016 bytes, large enough to fill the client's queue well before the loop's
    // limit.
    std::string event = Pkt(id, "tag-1234", 0xFF, 2, std::string(1000, 'r'));
    int sent = 0;
    bool busy = false;
    // The count bounds the loop should the writes keep succeeding. Any error other than ERROR_BUSY
    // leaves `busy` false and fails the check after the loop.
    while (sent < 100000) {
        if (!Put(server, event)) {
            busy = GetLastError() == ERROR_BUSY;
            break;
        }
        sent++;
    }
    EXPECT_TRUE(busy);
    EXPECT_GT(sent, 0);
    // Once the client reads, the server can deliver again; nothing delivered was lost or torn.
    for (int i = 0; i < 8; i++) {
        std::string p;
        DWORD err = 0;
        ASSERT_TRUE(ClientNext(client, &p, &err));
        EXPECT_EQ(p, event);
    }
    EXPECT_TRUE(Put(server, event));

    // The error now changes from busy to not connected, which is how a server tells a slow client
    // from one that has gone.
    CloseHandle(client);
    EXPECT_FALSE(Put(server, event));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
    CloseHandle(server);
}

// ServerNext depends on this behaviour to get back to its deadline check. The second round shows
// that an empty return leaves the server usable.
TEST_F(ReqDrvTest, IdleServerReadReturnsEmptySoon) {
    HANDLE server = StartServer();
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    char buf[64];
    for (int i = 0; i < 2; i++) {
        // Starts at a value other than zero, so the 0 checked below must have been written by the
        // read.
        DWORD got = 99;
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_TRUE(ReadFile(server, buf, sizeof buf, &got, nullptr));
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        EXPECT_EQ(got, 0u);
        EXPECT_LT(ms.count(), 1500);
    }
    CloseHandle(server);
}

// The handle never becomes a server here: version and identification work on a plain client handle
// with no server running.
TEST_F(ReqDrvTest, VersionAndIdentification) {
    HANDLE h = OpenSql();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char ver[32];
    // Filled with 'x' so that the terminating zero can only come from the driver. The returned
    // length counts it: 11 characters + 1 = 12.
    memset(ver, 'x', sizeof ver);
    DWORD ret = 0;
    ASSERT_TRUE(DeviceIoControl(h, REQDRV_IOCTL_VERSION, nullptr, 0, ver, sizeof ver, &ret, nullptr));
    EXPECT_STREQ(ver, "reqdrv 1.00");
    EXPECT_EQ(ret, strlen(ver) + 1);
    char small[4];
    // Four bytes cannot hold the 12 of the version string, and the driver refuses instead of
    // returning a cut one.
    EXPECT_FALSE(DeviceIoControl(h, REQDRV_IOCTL_VERSION, nullptr, 0, small, sizeof small, &ret, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

    // Set to ones so that the four zero bytes expected before any SETIDSTR are known to be the
    // driver's.
    char id[4] = {1, 1, 1, 1};
    ASSERT_TRUE(DeviceIoControl(h, REQDRV_IOCTL_GETIDSTR, nullptr, 0, id, sizeof id, &ret, nullptr));
    EXPECT_EQ(std::string(id, 4), std::string(4, '\0'));
    // The identification is four raw bytes without a terminator, hence the length 4 here and the
    // std::string(id, 4) below. A length of 2 is refused further down.
    ASSERT_TRUE(DeviceIoControl(h, REQDRV_IOCTL_SETIDSTR, const_cast<char*>("Tabs"), 4, nullptr, 0, nullptr, nullptr));
    ASSERT_TRUE(DeviceIoControl(h, REQDRV_IOCTL_GETIDSTR, nullptr, 0, id, sizeof id, &ret, nullptr));
    EXPECT_EQ(std::string(id, 4), "Tabs");
    EXPECT_FALSE(DeviceIoControl(h, REQDRV_IOCTL_SETIDSTR, const_cast<char*>("Ta"), 2, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(DeviceIoControl(h, 77, nullptr, 0, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
    CloseHandle(h);
}

TEST_F(ReqDrvTest, OneLiveServerAndStaleEndpointReplaced) {
    // A server process that dies without closing leaves its socket file behind.
    pid_t dead = Spawn([] { return StartServer() == INVALID_HANDLE_VALUE ? 1 : 0; });
    ASSERT_EQ(Reap(dead), 0);
    ASSERT_TRUE(root_.exists("dev/SQL0"));

    HANDLE client = OpenSql();
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    // Opening succeeded although no server lives; the absence shows at the first write, as an
    // error and not as a wait.
    EXPECT_FALSE(Put(client, Pkt(0, "........", 0, 0, "SELECT 1")));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));

    // The name left by the dead process must not count as a live server, so this start replaces
    // it.
    HANDLE server = StartServer();
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    HANDLE second = OpenSql();
    EXPECT_FALSE(DeviceIoControl(second, REQDRV_IOCTL_SETSERVER, nullptr, 0, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    // The same client handle reaches the server once there is one.
    EXPECT_TRUE(Put(client, Pkt(0, "........", 0, 0, "SELECT 2")));
    EXPECT_EQ(ServerNext(server).substr(16), "SELECT 2");

    // A second server in another process is refused as well.
    pid_t rival = Spawn([] {
        // The result travels in the exit status, because a failed EXPECT inside the child would
        // not reach the parent's test.
        HANDLE h = OpenSql();
        bool refused = !DeviceIoControl(h, REQDRV_IOCTL_SETSERVER, nullptr, 0, nullptr, 0, nullptr, nullptr) &&
                       GetLastError() == ERROR_ALREADY_EXISTS;
        return refused ? 0 : 1;
    });
    EXPECT_EQ(Reap(rival), 0);

    CloseHandle(server);
    // In contrast to the process that died, an orderly close removes the socket file.
    EXPECT_FALSE(root_.exists("dev/SQL0"));
    std::string p;
    DWORD err = 0;
    EXPECT_FALSE(ClientNext(client, &p, &err));
    EXPECT_EQ(err, static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
    CloseHandle(second);
    CloseHandle(client);
}

TEST_F(ReqDrvTest, PacketSizes) {
    HANDLE server = StartServer();
    HANDLE client = OpenSql();
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    // The sizes sit on both sides of each limit: a bare 16-byte header is the smallest packet,
    // REQDRV_MAX_PACKET the largest, and both limits are included.
    struct {
        size_t size;
        bool ok;
    } cases[] = {{15, false}, {16, true}, {3000, true}, {REQDRV_MAX_PACKET, true}, {REQDRV_MAX_PACKET + 1, false}};
    for (auto& c : cases) {
        std::string p = Pkt(0, "sizetest", 0, 0, std::string(c.size > 16 ? c.size - 16 : 0, 'q'));
        // Pkt cannot build less than a header, so the 15-byte case is made by cutting here. For
        // the other sizes this changes nothing: 3000 is already 16 + 2984.
        p.resize(c.size, 'q');
        EXPECT_EQ(Put(client, p), c.ok) << c.size;
        if (!c.ok) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
            continue;
        }
        std::vector<char> buf(REQDRV_MAX_PACKET);
        DWORD got = 0;
        // An idle server read succeeds with 0 bytes, so it is repeated until the packet is there,
        // at most 20 times.
        for (int i = 0; i < 20 && got == 0; i++)
            ASSERT_TRUE(ReadFile(server, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr));
        ASSERT_EQ(got, c.size);
        // Bytes 0-3 are left out because the driver has put the client's number there.
        EXPECT_EQ(std::string(buf.data() + 4, got - 4), p.substr(4));
    }
    // Longer than the server's buffer: the buffer is filled and the read says so.
    ASSERT_TRUE(Put(client, Pkt(0, "cut-here", 0, 0, std::string(84, 'z'))));
    char small[40];
    DWORD got = 0;
    BOOL ok = TRUE;
    for (int i = 0; i < 20; i++) {
        ok = ReadFile(server, small, sizeof small, &got, nullptr);
        // Ends at the first failure or the first bytes; a success with 0 bytes is only an idle
        // return.
        if (!ok || got) break;
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(std::string(small + 4, 8), "cut-here");
    // The number and tag lie in the first 12 bytes, so the server can still answer a request whose
    // text was cut.
    EXPECT_NE(IdOf(std::string(small, 4)), 0u);
    CloseHandle(client);
    CloseHandle(server);
}

TEST_F(ReqDrvTest, ClientReadEndsByTimeoutOrClose) {
    HANDLE server = StartServer();
    HANDLE client = OpenSql();
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetReadTimeout(client, 100));
    std::string p;
    DWORD err = 0;
    EXPECT_FALSE(ClientNext(client, &p, &err));
    EXPECT_EQ(err, static_cast<DWORD>(ERROR_TIMEOUT));

    // Closing the handle releases a read that another thread is blocked in.
    ASSERT_TRUE(SetReadTimeout(client, INFINITE));
    DWORD threadErr = 0;
    bool threadOk = true;
    // The thread stores its own error, since the last error is kept per thread. The results are
    // looked at after join, so they need no lock.
    std::thread reader([&] { threadOk = ClientNext(client, &p, &threadErr); });
    // Gives the reader time to enter its read, so that the close meets a waiting read.
    Sleep(100);
    CloseHandle(client);
    reader.join();
    EXPECT_FALSE(threadOk);
    EXPECT_EQ(threadErr, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    CloseHandle(server);
}

// Uses no fixture, so nothing is registered at first. Either a registration or an entry in dev is
// enough to open the device; with neither, opening fails.
TEST(ReqDrvPresence, RegisteredOrEndpointPresent) {
    k7test::ScratchRoot root("reqdrv-presence");
    EXPECT_EQ(OpenSql(), INVALID_HANDLE_VALUE);
    // An empty plain file will do: opening as a client does not connect to a server.
    root.write("dev/SQL0", "");
    HANDLE h = OpenSql();
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);

    // The new root has no dev/SQL0, so the open fails again until the registration alone makes it
    // succeed.
    k7test::ScratchRoot other("reqdrv-presence");
    EXPECT_EQ(OpenSql(), INVALID_HANDLE_VALUE);
    ASSERT_NE(RegisterDevice(u"SQL", 0, u"reqdrv.dll", 0), nullptr);
    h = OpenSql();
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
}

TEST(ReqDrvLongRoot, EndpointBeyondSocketPathLimit) {
    // Unix socket paths are limited to about 100 bytes; device roots are not.
    k7test::ScratchRoot root("reqdrv-" + std::string(120, 'L'));
    // 108 bytes is the size of a Unix socket address path on Linux. The check makes sure the root
    // is long enough for the test to mean something.
    ASSERT_GT(root.at("dev/SQL0").size(), 108u);
    ASSERT_NE(RegisterDevice(u"SQL", 0, u"reqdrv.dll", 0), nullptr);
    HANDLE server = StartServer();
    HANDLE client = OpenSql();
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    // A full exchange, request and answer, shows that both ends find the same endpoint in spite of
    // the long path.
    ASSERT_TRUE(Put(client, Pkt(0, "longroot", 0, 0, "#version")));
    std::string req = ServerNext(server);
    ASSERT_EQ(req.substr(16), "#version");
    ASSERT_TRUE(Put(server, Pkt(IdOf(req), "longroot", 0xFF, 0xC0, "Tabsrv 2.00FS")));
    std::string p;
    DWORD err = 0;
    ASSERT_TRUE(ClientNext(client, &p, &err));
    EXPECT_EQ(p.substr(16), "Tabsrv 2.00FS");
    CloseHandle(client);
    CloseHandle(server);
}

}  // namespace
