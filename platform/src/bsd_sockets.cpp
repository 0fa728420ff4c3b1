/*
 * Turns Linux socket calls into functions that return zero or more on success and a negated errno
 * on failure; address parsing and host lookup have result types of their own. Interrupted calls
 * are repeated through retry(), but Close and Connect handle EINTR themselves, because repeating
 * them would be wrong. Addresses come in and go out as raw bytes with a length and pass through a
 * local sockaddr_storage. Send, Recv and RecvFrom use timedOut() to tell an expired time-out from
 * a non-blocking refusal. No state is kept here beyond what the kernel holds for a descriptor.
 */
#include "bsd_sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "netifs.h"
#include "plat/clock.h"

namespace k7::bsd {
namespace {

// A negated errno of 0 would read as success, so that case becomes -EINVAL.
int fail() { return errno ? -errno : -EINVAL; }

// f must follow the system call convention: a negative result with errno set. It runs again for as
// long as it is interrupted.
template <class F>
int retry(F f) {
    for (;;) {
        int r = f();
        if (r >= 0) return r;
        if (errno != EINTR) return fail();
    }
}

// The length must cover at least the family field and must not exceed the local storage, or the
// copy would overrun it. Copying also gives the address the alignment the kernel structures
// expect.
bool toSockaddr(const void* addr, int len, sockaddr_storage* ss, socklen_t* sl) {
    if (!addr || len < static_cast<int>(sizeof(sa_family_t)) || len > static_cast<int>(sizeof *ss)) return false;
    memset(ss, 0, sizeof *ss);
    memcpy(ss, addr, static_cast<size_t>(len));
    *sl = static_cast<socklen_t>(len);
    return true;
}

// Copies a returned address out, truncated to the caller's room; *len tells the full size.
void fromSockaddr(const sockaddr_storage& ss, socklen_t sl, void* addr, int* len) {
    if (!addr || !len) return;
    // With room for 8 bytes and a 16-byte address, 8 bytes are copied and *len becomes 16. A
    // negative room counts as none.
    size_t n = std::min<size_t>(sl, static_cast<size_t>(*len > 0 ? *len : 0));
    memcpy(addr, &ss, n);
    *len = static_cast<int>(sl);
}

// The level starts as SOL_SOCKET, and the TCP and IP options replace it. False makes the callers
// return -ENOPROTOOPT.
bool mapOpt(Opt o, int* level, int* name) {
    *level = SOL_SOCKET;
    switch (o) {
    case Opt::ReuseAddr: *name = SO_REUSEADDR; return true;
    case Opt::KeepAlive: *name = SO_KEEPALIVE; return true;
    case Opt::Broadcast: *name = SO_BROADCAST; return true;
    case Opt::DontRoute: *name = SO_DONTROUTE; return true;
    case Opt::OobInline: *name = SO_OOBINLINE; return true;
    case Opt::Debug: *name = SO_DEBUG; return true;
    case Opt::SndBuf: *name = SO_SNDBUF; return true;
    case Opt::RcvBuf: *name = SO_RCVBUF; return true;
    case Opt::Error: *name = SO_ERROR; return true;
    case Opt::Type: *name = SO_TYPE; return true;
    case Opt::AcceptConn: *name = SO_ACCEPTCONN; return true;
    case Opt::NoDelay: *level = IPPROTO_TCP; *name = TCP_NODELAY; return true;
    case Opt::Ttl: *level = IPPROTO_IP; *name = IP_TTL; return true;
    }
    return false;
}

}  // namespace

int Socket(int af, int type, int protocol) {
    // SOCK_CLOEXEC keeps the descriptor from leaking into programs started by exec.
    return retry([&] { return socket(af, type | SOCK_CLOEXEC, protocol); });
}

int Close(int fd) {
    // A close that was interrupted has released the descriptor all the same on Linux.
    if (close(fd) == 0 || errno == EINTR) return 0;
    return fail();
}

int Bind(int fd, const void* addr, int len) {
    sockaddr_storage ss;
    socklen_t sl;
    if (!toSockaddr(addr, len, &ss, &sl)) return -EFAULT;
    return retry([&] { return bind(fd, reinterpret_cast<sockaddr*>(&ss), sl); });
}

int Listen(int fd, int backlog) { return retry([&] { return listen(fd, backlog); }); }

// On Linux an accepted socket does not inherit the listener's non-blocking mode, so the mode is
// read here and asked for explicitly. The caller's address is filled only on success.
int Accept(int fd, void* addr, int* len) {
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0) return fail();
    int flags = SOCK_CLOEXEC | ((fl & O_NONBLOCK) ? SOCK_NONBLOCK : 0);
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    int r = retry([&] { return accept4(fd, reinterpret_cast<sockaddr*>(&ss), &sl, flags); });
    if (r >= 0) fromSockaddr(ss, sl, addr, len);
    return r;
}

// A non-blocking socket normally returns -EINPROGRESS at once. An interrupted connect must not be
// called again, since the attempt is still running and a second call would report that instead of
// the outcome.
int Connect(int fd, const void* addr, int len) {
    sockaddr_storage ss;
    socklen_t sl;
    if (!toSockaddr(addr, len, &ss, &sl)) return -EFAULT;
    int r = connect(fd, reinterpret_cast<sockaddr*>(&ss), sl);
    if (r == 0) return 0;
    if (errno != EINTR) return fail();
    // Interrupted: the connection goes on in the background; wait for its outcome.
    pollfd p{fd, POLLOUT, 0};
    while (poll(&p, 1, -1) < 0)
        if (errno != EINTR) return fail();
    // Becoming writable only shows that the attempt has ended. SO_ERROR tells how: 0 for
    // connected, or for example ECONNREFUSED, which is returned negated.
    int err = 0;
    socklen_t el = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0) return fail();
    return err ? -err : 0;
}

// On a blocking socket "would block" can only mean that a send or receive time-out ran out.
int timedOut(int fd, int r) {
    if (r != -EAGAIN) return r;
    // If the mode cannot be read, -EAGAIN is passed on unchanged.
    int fl = fcntl(fd, F_GETFL);
    return (fl >= 0 && !(fl & O_NONBLOCK)) ? -ETIMEDOUT : r;
}

// May send fewer bytes than asked; the result is the count. MSG_NOSIGNAL turns a broken connection
// into -EPIPE, where SIGPIPE would end the process by default.
int Send(int fd, const void* buf, int len, int flags) {
    if (len < 0) return -EINVAL;
    return timedOut(fd, retry([&] {
        return static_cast<int>(send(fd, buf, static_cast<size_t>(len), flags | MSG_NOSIGNAL));
    }));
}

int Recv(int fd, void* buf, int len, int flags) {
    if (len < 0) return -EINVAL;
    return timedOut(fd, retry([&] { return static_cast<int>(recv(fd, buf, static_cast<size_t>(len), flags)); }));
}

int SendTo(int fd, const void* buf, int len, int flags, const void* to, int tolen) {
    if (len < 0) return -EINVAL;
    // Without a destination the socket must already be connected, and Send does the work.
    if (!to) return Send(fd, buf, len, flags);
    sockaddr_storage ss;
    socklen_t sl;
    if (!toSockaddr(to, tolen, &ss, &sl)) return -EFAULT;
    return retry([&] {
        return static_cast<int>(
            sendto(fd, buf, static_cast<size_t>(len), flags | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss), sl));
    });
}

int RecvFrom(int fd, void* buf, int len, int flags, void* from, int* fromlen) {
    if (len < 0) return -EINVAL;
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    int r = timedOut(fd, retry([&] {
        return static_cast<int>(recvfrom(fd, buf, static_cast<size_t>(len), flags, reinterpret_cast<sockaddr*>(&ss), &sl));
    }));
    // The sender is copied out only after a successful receive, so a failure leaves the caller's
    // address and length alone.
    if (r >= 0 && from) fromSockaddr(ss, sl, from, fromlen);
    return r;
}

int Shutdown(int fd, int how) { return retry([&] { return shutdown(fd, how); }); }

int SockName(int fd, void* addr, int* len) {
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl) != 0) return fail();
    fromSockaddr(ss, sl, addr, len);
    return 0;
}

int PeerName(int fd, void* addr, int* len) {
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &sl) != 0) return fail();
    fromSockaddr(ss, sl, addr, len);
    return 0;
}

// The flags are read first so that the others survive. They belong to the open socket, so
// duplicates of the descriptor change mode too.
int SetNonBlocking(int fd, bool on) {
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0) return fail();
    fl = on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
    if (fcntl(fd, F_SETFL, fl) != 0) return fail();
    return 0;
}

int BytesReadable(int fd) {
    int n = 0;
    if (ioctl(fd, FIONREAD, &n) != 0) return fail();
    return n;
}

int SetIntOpt(int fd, Opt opt, int value) {
    int level, name;
    if (!mapOpt(opt, &level, &name)) return -ENOPROTOOPT;
    return retry([&] { return setsockopt(fd, level, name, &value, sizeof value); });
}

// A value may differ from the one set: Linux doubles buffer sizes, so 8192 can read back as 16384.
// Reading the Error option also clears the pending error.
int GetIntOpt(int fd, Opt opt, int* value) {
    int level, name;
    if (!mapOpt(opt, &level, &name)) return -ENOPROTOOPT;
    socklen_t l = sizeof *value;
    return retry([&] { return getsockopt(fd, level, name, value, &l); });
}

// 1500 ms becomes 1 s and 500000 us. 0 switches the time-out off, so calls then wait without
// limit.
int SetTimeoutOpt(int fd, bool receive, uint32_t ms) {
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    return retry([&] { return setsockopt(fd, SOL_SOCKET, receive ? SO_RCVTIMEO : SO_SNDTIMEO, &tv, sizeof tv); });
}

int GetTimeoutOpt(int fd, bool receive, uint32_t* ms) {
    timeval tv{};
    socklen_t l = sizeof tv;
    int r = retry([&] { return getsockopt(fd, SOL_SOCKET, receive ? SO_RCVTIMEO : SO_SNDTIMEO, &tv, &l); });
    if (r == 0) *ms = static_cast<uint32_t>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
    return r;
}

int SetLinger(int fd, bool on, int seconds) {
    ::linger l{on ? 1 : 0, seconds};
    return retry([&] { return setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l); });
}

int GetLinger(int fd, bool* on, int* seconds) {
    ::linger l{};
    socklen_t sl = sizeof l;
    int r = retry([&] { return getsockopt(fd, SOL_SOCKET, SO_LINGER, &l, &sl); });
    if (r == 0) {
        *on = l.l_onoff != 0;
        *seconds = l.l_linger;
    }
    return r;
}

// A negative ms waits without limit, and 0 looks once. The result counts conditions, not sockets:
// one that is both readable and writable adds two.
int Poll(std::vector<PollItem>& items, int64_t ms) {
    std::vector<pollfd> pfds(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        short ev = 0;
        if (items[i].wantRead) ev |= POLLIN;
        if (items[i].wantWrite) ev |= POLLOUT;
        if (items[i].wantExcept) ev |= POLLPRI;
        pfds[i] = pollfd{items[i].fd, ev, 0};
    }
    const uint64_t deadline = ms < 0 ? 0 : k7::clock::NowMs() + static_cast<uint64_t>(ms);
    for (;;) {
        int wait;
        if (ms < 0) {
            wait = -1;
        } else {
            // The remaining time is rounded up, so 2300000 ns wait 3 ms instead of waking early.
            // One wait lasts at most 1000 ms, after which the remaining time is worked out anew
            // from the clock.
            int64_t ns = k7::clock::RealWaitNs(deadline);
            wait = ns <= 0 ? 0 : static_cast<int>(std::min<int64_t>((ns + 999999) / 1000000, 1000));
        }
        int r = poll(pfds.data(), pfds.size(), wait);
        if (r < 0) {
            if (errno == EINTR) continue;
            return fail();
        }
        if (r > 0 || (ms >= 0 && k7::clock::NowMs() >= deadline)) break;
        // Ends the loop when no real time is left although NowMs() is still short of the deadline;
        // otherwise it would spin on zero waits.
        if (ms >= 0 && wait == 0) break;
    }
    int ready = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        short re = pfds[i].revents;
        // One closed descriptor fails the whole call, and items before it may already have their
        // results set.
        if (re & POLLNVAL) return -EBADF;
        PollItem& it = items[i];
        // A connection that was reset or closed reads as ready (recv then tells what happened); a
        // failed connect shows as an exception, as Winsock reports it.
        it.canRead = it.wantRead && (re & (POLLIN | POLLHUP | POLLERR));
        // A failed connect can raise POLLOUT along with POLLERR, so the error keeps it from being
        // reported as writable.
        it.canWrite = it.wantWrite && (re & POLLOUT) && !(re & POLLERR);
        it.hasExcept = it.wantExcept && (re & (POLLPRI | POLLERR));
        ready += it.canRead + it.canWrite + it.hasExcept;
    }
    return ready;
}

int HostName(std::string* name) {
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return fail();
    *name = buf;
    return 0;
}

// inet_aton also takes short forms, so "127.1" gives 127.0.0.1. *addr is written only on success
// and in network order.
bool ParseDotted(const char* text, uint32_t* addr) {
    in_addr a{};
    if (!text || !*text || inet_aton(text, &a) == 0) return false;
    *addr = a.s_addr;
    return true;
}

// Tries a dotted address, then the machine's own name, then the system resolver, so the first two
// need no network. *addrs is cleared first and may hold several addresses.
Lookup ResolveHost(const std::string& name, std::vector<uint32_t>* addrs, std::string* canonical) {
    addrs->clear();
    uint32_t a;
    if (ParseDotted(name.c_str(), &a)) {
        addrs->push_back(a);
        *canonical = name;
        return Lookup::Ok;
    }
    std::string own;
    // If this fails, `own` stays empty and matches no non-empty name, so the lookup goes on to the
    // resolver.
    HostName(&own);
    if (name.empty() || strcasecmp(name.c_str(), own.c_str()) == 0) {
        *addrs = net::OwnAddresses();
        // With no usable interface the own name still resolves, to 127.0.0.1.
        if (addrs->empty()) addrs->push_back(htonl(INADDR_LOOPBACK));
        *canonical = own;
        return Lookup::Ok;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Without a socket type the resolver would return each address once for every type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
        // A temporary failure and a name without IPv4 addresses are told apart; any other error
        // counts as not found.
        if (rc == EAI_AGAIN) return Lookup::TryAgain;
        if (rc == EAI_NODATA || rc == EAI_ADDRFAMILY) return Lookup::NoData;
        return Lookup::NotFound;
    }
    *canonical = res->ai_canonname ? res->ai_canonname : name;
    for (addrinfo* p = res; p; p = p->ai_next) {
        uint32_t v = reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr.s_addr;
        bool dup = false;
        // Repeated addresses are dropped, and the resolver's order is kept.
        for (uint32_t x : *addrs) dup = dup || x == v;
        if (!dup) addrs->push_back(v);
    }
    freeaddrinfo(res);
    return addrs->empty() ? Lookup::NoData : Lookup::Ok;
}

}  // namespace k7::bsd
