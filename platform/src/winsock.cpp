/*
 * Implements the Winsock API on top of the k7::bsd layer. A typical call checks that WSAStartup
 * has run, turns the SOCKET into a descriptor, forwards to k7::bsd and lets check() convert a
 * negative errno into a WSA error. Options and select need more work, because their values and
 * sets have a different shape on each side. The startup count is shared by the whole process,
 * while the results of gethostbyname and inet_ntoa live in per-thread storage that the next call
 * on that thread overwrites.
 */
#include "plat/winsock.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bsd_sockets.h"

namespace {

// Successful WSAStartup calls not yet balanced by WSACleanup; above zero means that sockets may be
// used. Atomic because threads may start and clean up concurrently.
std::atomic<int> gStarted{0};

// Takes a positive errno. Several causes can share one WSA code, so the mapping cannot be
// reversed.
int wsaFromErrno(int e) {
    switch (e) {
    case EINTR: return WSAEINTR;
    case EBADF: return WSAENOTSOCK;
    case EACCES: case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE: case ENFILE: return WSAEMFILE;
    // Winsock reports a non-blocking connect under way as WSAEWOULDBLOCK, hence EINPROGRESS
    // belongs here and not with WSAEINPROGRESS. EWOULDBLOCK needs no label, being the same number
    // as EAGAIN on Linux.
    case EAGAIN: case EINPROGRESS: return WSAEWOULDBLOCK;
    case EALREADY: return WSAEALREADY;
    case ENOTSOCK: return WSAENOTSOCK;
    case EDESTADDRREQ: return WSAEDESTADDRREQ;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTOTYPE: return WSAEPROTOTYPE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT: return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EPFNOSUPPORT: return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENETRESET: return WSAENETRESET;
    case ECONNABORTED: return WSAECONNABORTED;
    // Writing to a connection the peer has closed gives EPIPE, which has no Winsock counterpart
    // and is reported as a reset.
    case ECONNRESET: case EPIPE: return WSAECONNRESET;
    case ENOBUFS: case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case EHOSTDOWN: return WSAEHOSTDOWN;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    default: return WSAEINVAL;
    }
}

// Sets the WSA error of a failed BSD result and gives SOCKET_ERROR; passes other results through.
int check(int r) {
    // Failures arrive as negated errno values, so -ECONNREFUSED sets WSAECONNREFUSED. A success
    // leaves the last error alone, so that error means something only after a failed call.
    if (r >= 0) return r;
    WSASetLastError(wsaFromErrno(-r));
    return SOCKET_ERROR;
}

// Sets the error itself, so callers just return their failure value. They test it before fdOf, so
// a missing startup is reported ahead of a bad socket.
bool started() {
    if (gStarted.load() > 0) return true;
    WSASetLastError(WSANOTINITIALISED);
    return false;
}

// SOCKET values are descriptors; anything out of their range names no socket.
bool fdOf(SOCKET s, int* fd) {
    // The upper limit is the largest int, so the cast below cannot turn negative. Whether the
    // descriptor is open is not checked here.
    if (s == INVALID_SOCKET || s > 0x7FFFFFFF) {
        WSASetLastError(WSAENOTSOCK);
        return false;
    }
    *fd = static_cast<int>(s);
    return true;
}

// Covers only options whose value is a plain int; timeouts and linger are handled before this is
// called. On false *o is not set, and callers answer WSAENOPROTOOPT.
bool mapOpt(int level, int name, k7::bsd::Opt* o) {
    using k7::bsd::Opt;
    if (level == SOL_SOCKET) {
        switch (name) {
        case SO_REUSEADDR: *o = Opt::ReuseAddr; return true;
        case SO_KEEPALIVE: *o = Opt::KeepAlive; return true;
        case SO_BROADCAST: *o = Opt::Broadcast; return true;
        case SO_DONTROUTE: *o = Opt::DontRoute; return true;
        case SO_OOBINLINE: *o = Opt::OobInline; return true;
        case SO_DEBUG: *o = Opt::Debug; return true;
        case SO_SNDBUF: *o = Opt::SndBuf; return true;
        case SO_RCVBUF: *o = Opt::RcvBuf; return true;
        case SO_ERROR: *o = Opt::Error; return true;
        case SO_TYPE: *o = Opt::Type; return true;
        case SO_ACCEPTCONN: *o = Opt::AcceptConn; return true;
        default: return false;
        }
    }
    // The level is compared as well, because option numbers are only unique within their level.
    if (level == IPPROTO_TCP && name == TCP_NODELAY) {
        *o = Opt::NoDelay;
        return true;
    }
    if (level == IPPROTO_IP && name == IP_TTL) {
        *o = Opt::Ttl;
        return true;
    }
    return false;
}

// Storage behind the hostent that gethostbyname returns. h points into the other members, so they
// must live together, and a copy's h would still point into the original.
struct HostBuf {
    std::string name;
    std::vector<ULONG> addrs;
    std::vector<char*> list;
    // An empty alias list is an array holding just the null terminator, not a null pointer.
    char* aliases[1] = {nullptr};
    hostent h{};
};

}  // namespace

// Returns its error code directly instead of setting the last error. Only a successful call raises
// the startup count.
int WSAStartup(WORD version, LPWSADATA data) {
    const BYTE major = LOBYTE(version), minor = HIBYTE(version);
    // The low byte is the major version, so 0x0101 is 1.1, the oldest version accepted.
    if (major < 1 || (major == 1 && minor < 1)) return WSAVERNOTSUPPORTED;
    // Requests above 2.2 are lowered to 2.2, others are granted as asked: 3.0 gives 2.2, while 1.1
    // stays 1.1.
    WORD granted = (major > 2 || (major == 2 && minor > 2)) ? MAKEWORD(2, 2) : version;
    if (data) {
        memset(data, 0, sizeof *data);
        data->wVersion = granted;
        data->wHighVersion = MAKEWORD(2, 2);
        snprintf(data->szDescription, sizeof data->szDescription, "K7 sockets on BSD sockets");
        snprintf(data->szSystemStatus, sizeof data->szSystemStatus, "Running");
        data->iMaxSockets = 0xFFFF;
        data->iMaxUdpDg = 65467;
    }
    ++gStarted;
    return 0;
}

// Lowers the count only; sockets still open are not closed.
int WSACleanup() {
    int cur = gStarted.load();
    // A plain decrement could take the count below zero when two threads clean up at once. A
    // failed exchange reloads cur, so the loop tests the fresh value. After success cur still
    // holds the old count, at least 1, which is why cur <= 0 below means there was nothing to
    // release.
    while (cur > 0 && !gStarted.compare_exchange_weak(cur, cur - 1)) {
    }
    if (cur <= 0) {
        WSASetLastError(WSANOTINITIALISED);
        return SOCKET_ERROR;
    }
    return 0;
}

// Socket errors share the slot of GetLastError, so another API call that sets the last error
// overwrites them. Read the code right after the failure.
int WSAGetLastError() { return static_cast<int>(GetLastError()); }
void WSASetLastError(int code) { SetLastError(static_cast<DWORD>(code)); }

SOCKET socket(int af, int type, int protocol) {
    if (!started()) return INVALID_SOCKET;
    int r = check(k7::bsd::Socket(af, type, protocol));
    // Functions that return a SOCKET signal failure with INVALID_SOCKET, so SOCKET_ERROR from
    // check() is translated; accept does the same.
    return r < 0 ? INVALID_SOCKET : static_cast<SOCKET>(r);
}

int closesocket(SOCKET s) {
    int fd;
    if (!started() || !fdOf(s, &fd)) return SOCKET_ERROR;
    return check(k7::bsd::Close(fd));
}

int bind(SOCKET s, const struct sockaddr* name, int namelen) {
    int fd;
    if (!started() || !fdOf(s, &fd)) return SOCKET_ERROR;
    return check(k7::bsd::Bind(fd, name, namelen));
}

int listen(SOCKET s, int backlog) {
    int fd;
    if (!started() || !fdOf(s, &fd)) return SOCKET_ERROR;
    return check(k7::bsd::Listen(fd, backlog));
}

SOCKET accept(SOCKET s, struct sockaddr* addr, int* addrlen) {
    int fd;
    if (!started() || !fdOf(s, &fd)) return INVALID_SOCKET;
    int r = check(k7::bsd::Accept(fd, addr, addrlen));
    return r < 0 ? INVALID_SOCKET : static_cast<SOCKET>(r);
}

int connect(SOCKET s, const struct sockaddr* name, int namelen) {
    int fd;
    if (!started() || !fdOf(s, &fd)) return SOCKET_ERROR;
    // Any non-negative result becomes 0, the only success value callers expect from connect.
    return check(k7::bsd::Connect(fd, name, namelen)) < 0 ? SOCKET_ERROR : 0;
}

int send(SOCKET s, const char* buf, int len, int flags) {
    int fd;
    if (!started() || !fdOf(s, &fd)) return SOCKET_ERROR;
    // The result is the number of bytes taken, which may be less than len; callers have to send
    // the rest themselves.
    return check(k7::bsd::Send(fd, buf, len, flags));
}

int recv(SOCKET s, char* buf, int len, int flags) {
    int fd;
    if (!started() || !fdOf(s, &fd)) return SOCKET_ERROR;
    // A result of 0 passes through check() as success; on a stream socket it means that the peer
    // has closed its sending side.
    return check(k7::bsd::Recv(fd, buf, len, flags));
}

int sendto(SOCKET s, const char* buf, int len, int flags, const struct sockaddr* to, int tolen) {
    int fd;
    if (!started() || !fdOf(s, &fd)) return SOCKET_ERROR;
    return check(k7::bsd::SendTo(fd, buf, len, flags, to, tolen));
}

int recvfrom(SOCKET s, char* buf, int len, int flags, struct sockaddr* from, int* fromlen) {
    int fd;
    if (!started() || !fdOf(s, &fd)) return SOCKET_ERROR;
    return check(k7::bsd::RecvFrom(fd, buf, len, flags, from, fromlen));
}

int __WSAFDIsSet(SOCKET s, fd_set* set) {
    if (!set) return 0;
    // The second bound keeps the scan inside fd_array even if fd_count is larger than the array.
    for (UINT i = 0; i < set->fd_count && i < FD_SETSIZE; ++i)
        if (set->fd_array[i] == s) return 1;
    return 0;
}

// The first parameter is ignored, as in Winsock. The three sets are merged into one poll list by
// add, polled, and then reduced in place by keep to the sockets that are ready.
int select(int, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, struct timeval* timeout) {
    if (!started()) return SOCKET_ERROR;
    std::vector<k7::bsd::PollItem> items;
    auto add = [&items](fd_set* set, int which) -> bool {
        if (!set) return true;
        if (set->fd_count > FD_SETSIZE) return false;
        for (UINT i = 0; i < set->fd_count; ++i) {
            int fd;
            if (!fdOf(set->fd_array[i], &fd)) return false;
            k7::bsd::PollItem* it = nullptr;
            // One item per descriptor: a socket in both readfds and writefds gets a single entry
            // with two wishes set. keep relies on this when it stops at the first match.
            for (auto& x : items)
                if (x.fd == fd) it = &x;
            if (!it) {
                items.push_back(k7::bsd::PollItem{fd, false, false, false, false, false, false, false});
                // The pointer is taken after push_back, since growing the vector may move its
                // items.
                it = &items.back();
            }
            (which == 0 ? it->wantRead : which == 1 ? it->wantWrite : it->wantExcept) = true;
        }
        return true;
    };
    if (!add(readfds, 0) || !add(writefds, 1) || !add(exceptfds, 2)) {
        if (WSAGetLastError() != WSAENOTSOCK) WSASetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    // Reached when all sets are null or have no sockets, so select cannot serve as a mere sleep
    // here.
    if (items.empty()) {
        // Winsock refuses a select without sockets.
        WSASetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    int64_t ms = -1;
    if (timeout) {
        if (timeout->tv_sec < 0 || timeout->tv_usec < 0) {
            WSASetLastError(WSAEINVAL);
            return SOCKET_ERROR;
        }
        // Microseconds are rounded up: 1500 become 2 ms, and 1 becomes 1 ms instead of a poll that
        // does not wait at all. The widening comes before the multiplication, which could overflow
        // a 32-bit tv_sec.
        ms = static_cast<int64_t>(timeout->tv_sec) * 1000 + (timeout->tv_usec + 999) / 1000;
    }
    int r = check(k7::bsd::Poll(items, ms));
    // On an error the caller's sets are left as they were passed in.
    if (r < 0) return r;
    // Compacts the set in place; n never passes i, so no unread socket is overwritten. From {5, 7,
    // 9} with only 7 ready, {7} remains, and with nothing ready the set ends up empty. The cast
    // needs no check because add has validated each socket.
    auto keep = [&items](fd_set* set, int which) {
        if (!set) return;
        UINT n = 0;
        for (UINT i = 0; i < set->fd_count; ++i) {
            int fd = static_cast<int>(set->fd_array[i]);
            for (const auto& x : items) {
                if (x.fd != fd) continue;
                bool ready = which == 0 ? x.canRead : which == 1 ? x.canWrite : x.hasExcept;
                if (ready) set->fd_array[n++] = set->fd_array[i];
                break;
            }
        }
        set->fd_count = n;
    };
    keep(readfds, 0);
    keep(writefds, 1);
    keep(exceptfds, 2);
    return r;
}

int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen) {
    int fd;
    if (!started() || !fdOf(s, &fd)) return SOCKET_ERROR;
    if (!optval || optlen <= 0) {
        WSASetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    // Winsock passes these timeouts as a DWORD in milliseconds, not as the timeval of BSD sockets,
    // so they cannot go through SetIntOpt.
    if (level == SOL_SOCKET && (optname == SO_RCVTIMEO || optname == SO_SNDTIMEO)) {
        if (optlen < static_cast<int>(sizeof(DWORD))) {
            WSASetLastError(WSAEFAULT);
            return SOCKET_ERROR;
        }
        DWORD ms;
        memcpy(&ms, optval, sizeof ms);
        return check(k7::bsd::SetTimeoutOpt(fd, optname == SO_RCVTIMEO, ms));
    }
    if (level == SOL_SOCKET && (optname == SO_LINGER || optname == SO_DONTLINGER)) {
        if (optname == SO_DONTLINGER) {
            int v = optlen >= static_cast<int>(sizeof(int)) ? *reinterpret_cast<const int*>(optval) : optval[0];
            return check(k7::bsd::SetLinger(fd, v == 0, 0));
        }
        if (optlen < static_cast<int>(sizeof(struct linger))) {
            WSASetLastError(WSAEFAULT);
            return SOCKET_ERROR;
        }
        struct linger l;
        memcpy(&l, optval, sizeof l);
        return check(k7::bsd::SetLinger(fd, l.l_onoff != 0, l.l_linger));
    }
    k7::bsd::Opt o;
    if (!mapOpt(level, optname, &o)) {
        WSASetLastError(WSAENOPROTOOPT);
        return SOCKET_ERROR;
    }
    int v = 0;
    // Some callers pass a one-byte flag. Buffers shorter than an int therefore contribute only
    // their first byte, taken as unsigned so that 0xFF becomes 255 and not -1.
    if (optlen >= static_cast<int>(sizeof(int)))
        memcpy(&v, optval, sizeof v);
    else
        v = static_cast<unsigned char>(optval[0]);
    return check(k7::bsd::SetIntOpt(fd, o, v));
}

// *optlen is the buffer's capacity on entry and the number of bytes written on success. On failure
// neither it nor the buffer is changed.
int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen) {
    int fd;
    if (!started() || !fdOf(s, &fd)) return SOCKET_ERROR;
    if (!optval || !optlen) {
        WSASetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    if (level == SOL_SOCKET && (optname == SO_RCVTIMEO || optname == SO_SNDTIMEO)) {
        if (*optlen < static_cast<int>(sizeof(DWORD))) {
            WSASetLastError(WSAEFAULT);
            return SOCKET_ERROR;
        }
        uint32_t ms = 0;
        if (check(k7::bsd::GetTimeoutOpt(fd, optname == SO_RCVTIMEO, &ms)) < 0) return SOCKET_ERROR;
        DWORD v = ms;
        memcpy(optval, &v, sizeof v);
        *optlen = sizeof v;
        return 0;
    }
    if (level == SOL_SOCKET && optname == SO_LINGER) {
        if (*optlen < static_cast<int>(sizeof(struct linger))) {
            WSASetLastError(WSAEFAULT);
            return SOCKET_ERROR;
        }
        bool on;
        int secs;
        if (check(k7::bsd::GetLinger(fd, &on, &secs)) < 0) return SOCKET_ERROR;
        struct linger l{static_cast<USHORT>(on ? 1 : 0), static_cast<USHORT>(secs)};
        memcpy(optval, &l, sizeof l);
        *optlen = sizeof l;
        return 0;
    }
    k7::bsd::Opt o;
    if (!mapOpt(level, optname, &o)) {
        WSASetLastError(WSAENOPROTOOPT);
        return SOCKET_ERROR;
    }
    // Stricter than setsockopt: the result is written as a full int, so a smaller buffer is
    // refused.
    if (*optlen < static_cast<int>(sizeof(int))) {
        WSASetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    int v = 0;
    if (check(k7::bsd::GetIntOpt(fd, o, &v)) < 0) return SOCKET_ERROR;
    // For SO_ERROR the value itself is an errno and must be translated for callers that compare it
    // with WSA codes. Zero is left out because wsaFromErrno(0) would fall to the default and
    // report WSAEINVAL on a healthy socket.
    if (o == k7::bsd::Opt::Error && v != 0) v = wsaFromErrno(v);
    memcpy(optval, &v, sizeof v);
    *optlen = sizeof v;
    return 0;
}

int ioctlsocket(SOCKET s, long cmd, u_long* argp) {
    int fd;
    if (!started() || !fdOf(s, &fd)) return SOCKET_ERROR;
    if (!argp) {
        WSASetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    // Where long has 64 bits, a command with its top bit set, such as 0x8004667E, may arrive
    // sign-extended. The mask keeps the low 32 bits so that it still matches its case.
    switch (static_cast<unsigned long>(cmd) & 0xFFFFFFFFu) {
    case FIONBIO: return check(k7::bsd::SetNonBlocking(fd, *argp != 0));
    case FIONREAD: {
        int n = check(k7::bsd::BytesReadable(fd));
        if (n < 0) return SOCKET_ERROR;
        *argp = static_cast<u_long>(n);
        return 0;
    }
    default: WSASetLastError(WSAEINVAL); return SOCKET_ERROR;
    }
}

int shutdown(SOCKET s, int how) {
    int fd;
    if (!started() || !fdOf(s, &fd)) return SOCKET_ERROR;
    // The three valid values are consecutive, so a range test is enough before how is forwarded
    // unchanged.
    if (how < SD_RECEIVE || how > SD_BOTH) {
        WSASetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    return check(k7::bsd::Shutdown(fd, how));
}

int getsockname(SOCKET s, struct sockaddr* name, int* namelen) {
    int fd;
    if (!started() || !fdOf(s, &fd)) return SOCKET_ERROR;
    if (!name || !namelen) {
        WSASetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    return check(k7::bsd::SockName(fd, name, namelen));
}

int getpeername(SOCKET s, struct sockaddr* name, int* namelen) {
    int fd;
    if (!started() || !fdOf(s, &fd)) return SOCKET_ERROR;
    if (!name || !namelen) {
        WSASetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    return check(k7::bsd::PeerName(fd, name, namelen));
}

int gethostname(char* name, int namelen) {
    if (!started()) return SOCKET_ERROR;
    std::string h;
    if (check(k7::bsd::HostName(&h)) < 0) return SOCKET_ERROR;
    // The terminator needs room too: a name of 5 characters requires a namelen of at least 6.
    // Nothing is written when it does not fit.
    if (!name || namelen <= static_cast<int>(h.size())) {
        WSASetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    memcpy(name, h.c_str(), h.size() + 1);
    return 0;
}

// The result belongs to this thread's buffer: callers must not free it and should copy what they
// need before the next lookup.
struct hostent* gethostbyname(const char* name) {
    if (!started()) return nullptr;
    if (!name) {
        WSASetLastError(WSAEFAULT);
        return nullptr;
    }
    thread_local HostBuf tb;
    std::vector<uint32_t> addrs;
    std::string canonical;
    // Each failure returns before tb is touched, so an earlier result of this thread stays intact.
    switch (k7::bsd::ResolveHost(name, &addrs, &canonical)) {
    case k7::bsd::Lookup::Ok: break;
    case k7::bsd::Lookup::TryAgain: WSASetLastError(WSATRY_AGAIN); return nullptr;
    case k7::bsd::Lookup::NoData: WSASetLastError(WSANO_DATA); return nullptr;
    case k7::bsd::Lookup::NotFound: WSASetLastError(WSAHOST_NOT_FOUND); return nullptr;
    }
    tb.name = canonical;
    tb.addrs.assign(addrs.begin(), addrs.end());
    tb.list.clear();
    // Pointers are taken only after all addresses are stored, because a reallocation of tb.addrs
    // would leave them dangling. The list's own data() is likewise read after its last push_back.
    for (auto& a : tb.addrs) tb.list.push_back(reinterpret_cast<char*>(&a));
    tb.list.push_back(nullptr);
    tb.h.h_name = tb.name.data();
    tb.h.h_aliases = tb.aliases;
    tb.h.h_addrtype = AF_INET;
    tb.h.h_length = 4;
    tb.h.h_addr_list = tb.list.data();
    return &tb.h;
}

ULONG inet_addr(const char* cp) {
    uint32_t a;
    if (!k7::bsd::ParseDotted(cp, &a)) return INADDR_NONE;
    return a;
}

char* inet_ntoa(struct in_addr in) {
    thread_local char buf[16];
    const ULONG v = in.S_un.S_addr;
    // The address is in network order, so its bytes in memory already follow the dotted notation
    // and need no swapping.
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&v);
    snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return buf;
}
