// Sockets of the controller: the Winsock 1.1 calls (and WSAStartup up to version 2.2), each mapped one
// to one onto the BSD socket call of Linux. A SOCKET is a Linux descriptor (close-on-exec, so started
// programs do not inherit it); sends never raise SIGPIPE; errors are WSA codes in WSAGetLastError,
// which is the thread's last error. Every call but WSAStartup fails with WSANOTINITIALISED until
// WSAStartup has succeeded. As on the controller, gethostbyname of the controller's own host name
// yields the addresses of its network adapters (plat/iphlpapi.h), not only what /etc/hosts says.
//
// The C library already declares its own fd_set and select in every C++ translation unit, and its
// select reads the first argument that Winsock code passes as 0. So this header renames fd_set to a
// type of its own and gives select an overload on it; glibc's timeval is used as it is.
#pragma once

// parsed before the renaming below, so that none of it leaks into glibc
#include <sys/select.h>
#include <sys/types.h>  // u_long

#include "plat/types.h"

using SOCKET = UINT_PTR;
#define INVALID_SOCKET (static_cast<SOCKET>(~static_cast<UINT_PTR>(0)))
#define SOCKET_ERROR (-1)

#ifndef MAKEWORD
#define MAKEWORD(lo, hi) (static_cast<WORD>((static_cast<BYTE>(lo)) | (static_cast<WORD>(static_cast<BYTE>(hi)) << 8)))
#endif
#ifndef LOBYTE
#define LOBYTE(w) (static_cast<BYTE>(static_cast<WORD>(w) & 0xFF))
#endif
#ifndef HIBYTE
#define HIBYTE(w) (static_cast<BYTE>((static_cast<WORD>(w) >> 8) & 0xFF))
#endif

#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128

struct WSADATA {
    WORD wVersion;
    WORD wHighVersion;
    char szDescription[WSADESCRIPTION_LEN + 1];
    char szSystemStatus[WSASYS_STATUS_LEN + 1];
    USHORT iMaxSockets;
    USHORT iMaxUdpDg;
    char* lpVendorInfo;
};
using LPWSADATA = WSADATA*;

// Addresses. Layouts as BSD's (16-byte sockaddr_in, family first, port and address in network order).
#define AF_UNSPEC 0
#define AF_INET 2
#define PF_INET AF_INET
#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define SOCK_RAW 3
#define IPPROTO_IP 0
#define IPPROTO_ICMP 1
#define IPPROTO_TCP 6
#define IPPROTO_UDP 17

#define INADDR_ANY 0x00000000u
#define INADDR_LOOPBACK 0x7F000001u
#define INADDR_BROADCAST 0xFFFFFFFFu
#define INADDR_NONE 0xFFFFFFFFu

struct in_addr {
    union {
        struct {
            UCHAR s_b1, s_b2, s_b3, s_b4;
        } S_un_b;
        struct {
            USHORT s_w1, s_w2;
        } S_un_w;
        ULONG S_addr;
    } S_un;
};
#define s_addr S_un.S_addr

struct sockaddr {
    USHORT sa_family;
    char sa_data[14];
};

struct sockaddr_in {
    SHORT sin_family;
    USHORT sin_port;
    struct in_addr sin_addr;
    char sin_zero[8];
};
using SOCKADDR = sockaddr;
using SOCKADDR_IN = sockaddr_in;
using PSOCKADDR = sockaddr*;
using LPSOCKADDR = sockaddr*;

struct hostent {
    char* h_name;
    char** h_aliases;
    SHORT h_addrtype;
    SHORT h_length;
    char** h_addr_list;
};
#define h_addr h_addr_list[0]
using HOSTENT = hostent;
using LPHOSTENT = hostent*;

struct linger {
    USHORT l_onoff;
    USHORT l_linger;
};

// Socket sets as Winsock keeps them: a count and an array (select ignores its first argument).
#undef FD_SETSIZE
#undef FD_SET
#undef FD_CLR
#undef FD_ISSET
#undef FD_ZERO
#define FD_SETSIZE 64
#define fd_set k7_fd_set
struct k7_fd_set {
    UINT fd_count;
    SOCKET fd_array[FD_SETSIZE];
};
int __WSAFDIsSet(SOCKET s, fd_set* set);
inline void k7_FdClr(SOCKET s, fd_set* set) {
    for (UINT i = 0; i < set->fd_count; ++i) {
        if (set->fd_array[i] == s) {
            for (UINT j = i + 1; j < set->fd_count; ++j) set->fd_array[j - 1] = set->fd_array[j];
            --set->fd_count;
            return;
        }
    }
}
inline void k7_FdSet(SOCKET s, fd_set* set) {
    for (UINT i = 0; i < set->fd_count; ++i)
        if (set->fd_array[i] == s) return;
    if (set->fd_count < FD_SETSIZE) set->fd_array[set->fd_count++] = s;
}
#define FD_CLR(s, set) k7_FdClr(static_cast<SOCKET>(s), (set))
#define FD_SET(s, set) k7_FdSet(static_cast<SOCKET>(s), (set))
#define FD_ZERO(set) ((set)->fd_count = 0)
#define FD_ISSET(s, set) __WSAFDIsSet(static_cast<SOCKET>(s), (set))

// Options and controls (values of the controller's socket layer; mapped to Linux inside).
#define SOL_SOCKET 0xFFFF
#define SO_DEBUG 0x0001
#define SO_ACCEPTCONN 0x0002
#define SO_REUSEADDR 0x0004
#define SO_KEEPALIVE 0x0008
#define SO_DONTROUTE 0x0010
#define SO_BROADCAST 0x0020
#define SO_LINGER 0x0080
#define SO_OOBINLINE 0x0100
#define SO_DONTLINGER (~SO_LINGER)
#define SO_SNDBUF 0x1001
#define SO_RCVBUF 0x1002
#define SO_SNDTIMEO 0x1005
#define SO_RCVTIMEO 0x1006
#define SO_ERROR 0x1007
#define SO_TYPE 0x1008
#define TCP_NODELAY 0x0001
#define IP_TTL 4

#define FIONREAD 0x4004667Fu
#define FIONBIO 0x8004667Eu

#define MSG_OOB 0x1
#define MSG_PEEK 0x2
#define MSG_DONTROUTE 0x4

#define SD_RECEIVE 0
#define SD_SEND 1
#define SD_BOTH 2

#define SOMAXCONN 5

// WSA error codes (WSAGetLastError; also in GetLastError).
enum : int {
    WSAEINTR = 10004,
    WSAEBADF = 10009,
    WSAEACCES = 10013,
    WSAEFAULT = 10014,
    WSAEINVAL = 10022,
    WSAEMFILE = 10024,
    WSAEWOULDBLOCK = 10035,
    WSAEINPROGRESS = 10036,
    WSAEALREADY = 10037,
    WSAENOTSOCK = 10038,
    WSAEDESTADDRREQ = 10039,
    WSAEMSGSIZE = 10040,
    WSAEPROTOTYPE = 10041,
    WSAENOPROTOOPT = 10042,
    WSAEPROTONOSUPPORT = 10043,
    WSAESOCKTNOSUPPORT = 10044,
    WSAEOPNOTSUPP = 10045,
    WSAEPFNOSUPPORT = 10046,
    WSAEAFNOSUPPORT = 10047,
    WSAEADDRINUSE = 10048,
    WSAEADDRNOTAVAIL = 10049,
    WSAENETDOWN = 10050,
    WSAENETUNREACH = 10051,
    WSAENETRESET = 10052,
    WSAECONNABORTED = 10053,
    WSAECONNRESET = 10054,
    WSAENOBUFS = 10055,
    WSAEISCONN = 10056,
    WSAENOTCONN = 10057,
    WSAESHUTDOWN = 10058,
    WSAETIMEDOUT = 10060,
    WSAECONNREFUSED = 10061,
    WSAEHOSTDOWN = 10064,
    WSAEHOSTUNREACH = 10065,
    WSASYSNOTREADY = 10091,
    WSAVERNOTSUPPORTED = 10092,
    WSANOTINITIALISED = 10093,
    WSAHOST_NOT_FOUND = 11001,
    WSATRY_AGAIN = 11002,
    WSANO_RECOVERY = 11003,
    WSANO_DATA = 11004,
};

// Results: 0 or the error code itself (not through WSAGetLastError). Versions 1.1 to 2.2.
int WSAStartup(WORD version, LPWSADATA data);
int WSACleanup();
int WSAGetLastError();
void WSASetLastError(int code);

SOCKET socket(int af, int type, int protocol);
int closesocket(SOCKET s);
int bind(SOCKET s, const struct sockaddr* name, int namelen);
int listen(SOCKET s, int backlog);
// The accepted socket has the listening socket's blocking mode.
SOCKET accept(SOCKET s, struct sockaddr* addr, int* addrlen);
// A non-blocking connect in progress fails with WSAEWOULDBLOCK; select reports the result
// (writable when connected, in the exception set when it failed).
int connect(SOCKET s, const struct sockaddr* name, int namelen);
int send(SOCKET s, const char* buf, int len, int flags);
int recv(SOCKET s, char* buf, int len, int flags);
int sendto(SOCKET s, const char* buf, int len, int flags, const struct sockaddr* to, int tolen);
int recvfrom(SOCKET s, char* buf, int len, int flags, struct sockaddr* from, int* fromlen);
// Time-outs run on the platform clock (plat/clock.h); null waits for ever. The sets are rewritten
// to hold only the sockets that are ready; the result counts them over all sets.
int select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, struct timeval* timeout);
// BOOL options take an int (or a single byte); SO_RCVTIMEO and SO_SNDTIMEO a DWORD of milliseconds
// (kernel time, not the platform clock); SO_LINGER a struct linger.
int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen);
int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen);
int ioctlsocket(SOCKET s, long cmd, u_long* argp);
int shutdown(SOCKET s, int how);
int getsockname(SOCKET s, struct sockaddr* name, int* namelen);
int getpeername(SOCKET s, struct sockaddr* name, int* namelen);

int gethostname(char* name, int namelen);
// Per-thread result, valid until the thread's next call. The own host name (or an empty name)
// gives the adapters' addresses, 127.0.0.1 when there is none; dotted numbers give themselves.
struct hostent* gethostbyname(const char* name);
// INADDR_NONE for text that is no dotted address.
ULONG inet_addr(const char* cp);
// Per-thread buffer, valid until the thread's next call.
char* inet_ntoa(struct in_addr in);

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
inline USHORT k7_Swap16(USHORT v) { return v; }
inline ULONG k7_Swap32(ULONG v) { return v; }
#else
inline USHORT k7_Swap16(USHORT v) { return static_cast<USHORT>((v << 8) | (v >> 8)); }
inline ULONG k7_Swap32(ULONG v) {
    return (v << 24) | ((v << 8) & 0x00FF0000u) | ((v >> 8) & 0x0000FF00u) | (v >> 24);
}
#endif
inline USHORT htons(USHORT v) { return k7_Swap16(v); }
inline USHORT ntohs(USHORT v) { return k7_Swap16(v); }
inline ULONG htonl(ULONG v) { return k7_Swap32(v); }
inline ULONG ntohl(ULONG v) { return k7_Swap32(v); }
