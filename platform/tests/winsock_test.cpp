// The socket layer against the real Linux stack, in a private network namespace.
#include "plat/winsock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>

#include "netns.h"
#include "plat/sync.h"

namespace {

// Initialised before main runs, so the process is in its own network before a test opens a socket.
// The fixture refuses to run if this failed.
const bool gPrivateNet = k7test::EnterPrivateNetwork();

// Starts the library before each test and cleans up after it, so tests share no started state. The
// static helpers build loopback connections; the sockets they hand out belong to the test, which
// closes them.
class Winsock : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(gPrivateNet);
        WSADATA d;
        ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &d), 0);
        EXPECT_EQ(d.wVersion, MAKEWORD(1, 1));
    }
    void TearDown() override { WSACleanup(); }

    // Takes the port in host byte order; 0 asks the kernel to choose a free one on bind.
    static sockaddr_in loopback(USHORT port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }

    // A listening TCP socket on an ephemeral loopback port.
    static SOCKET listener(USHORT* port) {
        SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        EXPECT_NE(s, INVALID_SOCKET);
        sockaddr_in a = loopback(0);
        EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(listen(s, SOMAXCONN), 0);
        int len = sizeof a;
        // Only after bind is the port known, so it is read back from the socket. This keeps tests
        // free of fixed port numbers.
        EXPECT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
        *port = ntohs(a.sin_port);
        return s;
    }

    // A connected pair: client side and the accepted server side.
    static void pair(SOCKET* client, SOCKET* server) {
        USHORT port;
        SOCKET l = listener(&port);
        *client = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = loopback(port);
        // Client and server share one thread. This works because the kernel completes the
        // connection in the listener's queue, so connect returns before accept is called.
        ASSERT_EQ(connect(*client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        sockaddr_in peer{};
        int len = sizeof peer;
        *server = accept(l, reinterpret_cast<sockaddr*>(&peer), &len);
        ASSERT_NE(*server, INVALID_SOCKET);
        EXPECT_EQ(len, static_cast<int>(sizeof peer));
        EXPECT_STREQ(inet_ntoa(peer.sin_addr), "127.0.0.1");
        // The accepted connection lives on without its listener.
        closesocket(l);
    }
};

// Uses plain TEST instead of the fixture, because it needs the library in its unstarted state.
TEST(WinsockStartup, CallsFailUntilStartedAndVersionsAreChecked) {
    EXPECT_EQ(socket(AF_INET, SOCK_STREAM, 0), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
    EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);

    WSADATA d;
    // A refused version must not count as a start; the next call starts the library for the first
    // time.
    EXPECT_EQ(WSAStartup(MAKEWORD(1, 0), &d), WSAVERNOTSUPPORTED);
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 0), &d), 0);
    EXPECT_EQ(d.wVersion, MAKEWORD(2, 0));
    SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_NE(s, INVALID_SOCKET);
    EXPECT_EQ(closesocket(s), 0);
    EXPECT_EQ(WSACleanup(), 0);
    // One cleanup balances the one successful start, so calls fail again as they did at the
    // beginning.
    EXPECT_EQ(socket(AF_INET, SOCK_DGRAM, 0), INVALID_SOCKET);
}

TEST_F(Winsock, TcpRoundTripPeerNamesAndOrderlyClose) {
    SOCKET c, s;
    pair(&c, &s);
    EXPECT_EQ(send(c, "hello", 5, 0), 5);
    char buf[16] = {};
    // The buffer starts as zeros and is longer than the message, so the five bytes received are a
    // terminated string.
    EXPECT_EQ(recv(s, buf, sizeof buf, 0), 5);
    EXPECT_STREQ(buf, "hello");

    sockaddr_in p{};
    int len = sizeof p;
    ASSERT_EQ(getpeername(s, reinterpret_cast<sockaddr*>(&p), &len), 0);
    EXPECT_EQ(p.sin_addr.s_addr, htonl(INADDR_LOOPBACK));

    // Ends only the sending direction: the peer reads the end of the stream while the socket
    // itself is still open.
    EXPECT_EQ(shutdown(c, SD_SEND), 0);
    EXPECT_EQ(recv(s, buf, sizeof buf, 0), 0);  // orderly close reads as 0
    closesocket(c);
    closesocket(s);
    // A closed socket is no socket any more.
    EXPECT_EQ(send(s, "x", 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

TEST_F(Winsock, SendToAResetConnectionFailsWithoutKillingTheProcess) {
    SOCKET c, s;
    pair(&c, &s);
    // Abortive close of the peer: linger on with 0 seconds sends a reset.
    struct linger l{1, 0};
    ASSERT_EQ(setsockopt(c, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&l), sizeof l), 0);
    closesocket(c);
    int rc = 0;
    // The first sends may still succeed, until the reset has been noticed. The loop stops at the
    // first failure, which is the one that carries the reset, and gives up after 50 rounds, about
    // half a second.
    for (int i = 0; i < 50 && rc != SOCKET_ERROR; ++i) {
        rc = send(s, "data", 4, 0);
        Sleep(10);
    }
    // On Linux, sending on a broken connection can raise SIGPIPE, which ends the process by
    // default. Reaching this line shows that the layer reports an error instead.
    EXPECT_EQ(rc, SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
    closesocket(s);
}

TEST_F(Winsock, SocketsAreNotInheritedByStartedPrograms) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    // The SOCKET value is used directly as the Linux descriptor here.
    int flags = fcntl(static_cast<int>(s), F_GETFD);
    EXPECT_TRUE(flags & FD_CLOEXEC);
    USHORT port;
    SOCKET l = listener(&port);
    SOCKET c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port);
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    SOCKET acc = accept(l, nullptr, nullptr);
    // Checked separately, because Linux does not pass the close-on-exec flag from a listener to
    // the sockets it accepts.
    EXPECT_TRUE(fcntl(static_cast<int>(acc), F_GETFD) & FD_CLOEXEC);
    for (SOCKET x : {s, l, c, acc}) closesocket(x);
}

TEST_F(Winsock, SelectIgnoresItsFirstArgumentAndRewritesTheSets) {
    SOCKET c, s;
    pair(&c, &s);
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(s, &rd);
    FD_SET(c, &rd);
    timeval tv{0, 20000};
    // Linux would need the highest descriptor plus one as first argument. With 0 it would watch
    // nothing, so the layer must work the bound out from the sets.
    EXPECT_EQ(select(0, &rd, nullptr, nullptr, &tv), 0);
    // After a time-out the set comes back empty, so it has to be filled again before the next
    // call.
    EXPECT_EQ(rd.fd_count, 0u);

    ASSERT_EQ(send(c, "abc", 3, 0), 3);
    FD_ZERO(&rd);
    FD_SET(c, &rd);
    FD_SET(s, &rd);
    fd_set wr;
    FD_ZERO(&wr);
    FD_SET(c, &wr);
    tv = timeval{2, 0};
    // Counts entries over all sets: s is readable and c is writable. c has nothing to read and
    // must be gone from the read set.
    EXPECT_EQ(select(0, &rd, &wr, nullptr, &tv), 2);
    EXPECT_TRUE(FD_ISSET(s, &rd));
    EXPECT_FALSE(FD_ISSET(c, &rd));
    EXPECT_TRUE(FD_ISSET(c, &wr));

    u_long n = 0;
    EXPECT_EQ(ioctlsocket(s, FIONREAD, &n), 0);
    EXPECT_EQ(n, 3u);

    // A set may name a socket once only; FD_CLR keeps the others in order.
    FD_ZERO(&rd);
    FD_SET(c, &rd);
    FD_SET(c, &rd);
    FD_SET(s, &rd);
    EXPECT_EQ(rd.fd_count, 2u);
    FD_CLR(c, &rd);
    ASSERT_EQ(rd.fd_count, 1u);
    EXPECT_EQ(rd.fd_array[0], s);

    FD_ZERO(&rd);
    // With no socket to watch the call must fail, where Linux would just wait for the time-out.
    EXPECT_EQ(select(0, &rd, nullptr, nullptr, &tv), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    closesocket(c);
    closesocket(s);
}

// Linux does not hand the non-blocking mode of a listener to accepted sockets, so the layer has to
// carry it over.
TEST_F(Winsock, NonBlockingModeIsInheritedByAcceptedSockets) {
    USHORT port;
    SOCKET l = listener(&port);
    u_long on = 1;
    ASSERT_EQ(ioctlsocket(l, FIONBIO, &on), 0);
    // With nobody waiting the call must return at once; a blocking listener would hang the test
    // here.
    EXPECT_EQ(accept(l, nullptr, nullptr), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);

    SOCKET c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port);
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(l, &rd);
    timeval tv{2, 0};
    // accept no longer waits by itself, so select makes sure that the connection has arrived.
    ASSERT_EQ(select(0, &rd, nullptr, nullptr, &tv), 1);
    SOCKET s = accept(l, nullptr, nullptr);
    ASSERT_NE(s, INVALID_SOCKET);
    char b;
    // No data was sent. Had the mode not been inherited, this would block.
    EXPECT_EQ(recv(s, &b, 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    for (SOCKET x : {l, c, s}) closesocket(x);
}

TEST_F(Winsock, FailedConnectIsReported) {
    USHORT port;
    // Opening and closing a listener yields a port number that was just free, so a connection to
    // it is refused.
    SOCKET l = listener(&port);
    closesocket(l);  // nobody listens there now
    SOCKET c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port);
    EXPECT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
    closesocket(c);

    // Non-blocking: either refused at once, or in progress and then in the exception set.
    c = socket(AF_INET, SOCK_STREAM, 0);
    u_long on = 1;
    ioctlsocket(c, FIONBIO, &on);
    if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == SOCKET_ERROR &&
        WSAGetLastError() == WSAEWOULDBLOCK) {
        fd_set wr, ex;
        FD_ZERO(&wr);
        FD_ZERO(&ex);
        FD_SET(c, &wr);
        FD_SET(c, &ex);
        timeval tv{2, 0};
        // Linux reports a failed connect as writable. Here it must show up in the exception set
        // alone, so the count is 1 and not 2.
        EXPECT_EQ(select(0, nullptr, &wr, &ex, &tv), 1);
        EXPECT_TRUE(FD_ISSET(c, &ex));
        EXPECT_FALSE(FD_ISSET(c, &wr));
        int err = 0, len = sizeof err;
        EXPECT_EQ(getsockopt(c, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len), 0);
        // The pending error has to be translated as well: the caller expects the Winsock code, not
        // the Linux errno.
        EXPECT_EQ(err, WSAECONNREFUSED);
    } else {
        EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
    }
    closesocket(c);
}

TEST_F(Winsock, ReceiveTimeOutIsInMillisecondsAndReportedAsTimeOut) {
    SOCKET c, s;
    pair(&c, &s);
    // The option takes a DWORD of milliseconds here, while Linux expects a timeval, so it must be
    // converted both when set and when read back.
    DWORD ms = 50;
    ASSERT_EQ(setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&ms), sizeof ms), 0);
    DWORD back = 0;
    int len = sizeof back;
    ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&back), &len), 0);
    EXPECT_NEAR(back, 50u, 10u);  // the kernel keeps it in clock ticks
    char b;
    EXPECT_EQ(recv(s, &b, 1, 0), SOCKET_ERROR);
    // Linux reports an expired receive time-out with the same errno as a non-blocking socket
    // without data. The layer must tell them apart, as this socket is in blocking mode.
    EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT);
    EXPECT_EQ(setsockopt(s, SOL_SOCKET, 0x7777, reinterpret_cast<char*>(&ms), sizeof ms), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOPROTOOPT);
    closesocket(c);
    closesocket(s);
}

TEST_F(Winsock, UdpWithBroadcastAllowed) {
    SOCKET r = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in a = loopback(0);
    ASSERT_EQ(bind(r, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    int len = sizeof a;
    // Replaces port 0 in the address with the one chosen; the datagram is sent there below.
    getsockname(r, reinterpret_cast<sockaddr*>(&a), &len);

    SOCKET w = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    BOOL yes = TRUE;
    ASSERT_EQ(setsockopt(w, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<char*>(&yes), sizeof yes), 0);
    int v = 0;
    len = sizeof v;
    ASSERT_EQ(getsockopt(w, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<char*>(&v), &len), 0);
    EXPECT_NE(v, 0);
    // Contains a zero byte, so the payload has to travel by length and not as text.
    const char frame[] = {'\x81', 0, 1};
    ASSERT_EQ(sendto(w, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&a), sizeof a), 3);
    char buf[1024];
    sockaddr_in from{};
    int flen = sizeof from;
    ASSERT_EQ(recvfrom(r, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen), 3);
    EXPECT_EQ(memcmp(buf, frame, 3), 0);
    EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    closesocket(r);
    closesocket(w);
}

TEST_F(Winsock, AddressTextConversions) {
    EXPECT_EQ(inet_addr("10.77.0.1"), htonl(0x0A4D0001u));
    EXPECT_EQ(inet_addr("not an address"), INADDR_NONE);
    EXPECT_EQ(inet_addr(""), INADDR_NONE);
    in_addr a;
    a.s_addr = htonl(0xC0A80A2Au);
    EXPECT_STREQ(inet_ntoa(a), "192.168.10.42");
    // The first byte in memory is the first number of the address, whatever the byte order of the
    // host.
    EXPECT_EQ(a.S_un.S_un_b.s_b1, 192);

    hostent* h = gethostbyname("10.1.2.3");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->h_length, 4);
    EXPECT_EQ(*reinterpret_cast<ULONG*>(h->h_addr), inet_addr("10.1.2.3"));
    char small[2];
    // A single byte has no room for a name with its terminator.
    EXPECT_EQ(gethostname(small, 1), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
}

// Looks up the machine's own name and returns its addresses as sorted text, so the order in which
// adapters are listed does not matter. A failed lookup gives an empty list.
std::vector<std::string> ownAddresses() {
    char name[256];
    EXPECT_EQ(gethostname(name, static_cast<int>(sizeof name)), 0);
    std::vector<std::string> out;
    hostent* h = gethostbyname(name);
    if (!h) return out;
    for (char** p = h->h_addr_list; *p; ++p) {
        in_addr a;
        memcpy(&a, *p, 4);
        // Stored as a std::string at once, because inet_ntoa may reuse its buffer on the next
        // call.
        out.push_back(inet_ntoa(a));
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(Winsock, OwnHostNameGivesTheAdapterAddresses) {
    // Only loopback: the host itself.
    EXPECT_EQ(ownAddresses(), std::vector<std::string>{"127.0.0.1"});
    ASSERT_TRUE(k7test::AddVeth("wsa0", "wsa1", "10.77.0.1/24"));
    ASSERT_TRUE(k7test::Sh("ip addr add 10.77.1.1/24 dev wsa1"));
    // As soon as an adapter has an address, loopback is no longer in the list.
    EXPECT_EQ(ownAddresses(), (std::vector<std::string>{"10.77.0.1", "10.77.1.1"}));
    // An adapter that is down has no address in use.
    ASSERT_TRUE(k7test::Sh("ip link set wsa1 down"));
    // Only the address of wsa1 goes; wsa0 keeps its own although the other end of the pair is
    // down.
    EXPECT_EQ(ownAddresses(), std::vector<std::string>{"10.77.0.1"});
}

}  // namespace
