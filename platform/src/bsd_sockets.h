// The BSD side of the socket layer. winsock.cpp sees the controller's socket types (plat/winsock.h)
// and bsd_sockets.cpp the C library's, which share names; this header joins the two with plain types
// only. Results are >= 0, or -errno on failure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace k7::bsd {

int Socket(int af, int type, int protocol);
int Close(int fd);
// Addresses are passed in their wire layout (the same bytes on both sides).
int Bind(int fd, const void* addr, int len);
int Listen(int fd, int backlog);
int Accept(int fd, void* addr, int* len);
int Connect(int fd, const void* addr, int len);
int Send(int fd, const void* buf, int len, int flags);
int Recv(int fd, void* buf, int len, int flags);
int SendTo(int fd, const void* buf, int len, int flags, const void* to, int tolen);
int RecvFrom(int fd, void* buf, int len, int flags, void* from, int* fromlen);
int Shutdown(int fd, int how);
int SockName(int fd, void* addr, int* len);
int PeerName(int fd, void* addr, int* len);
int SetNonBlocking(int fd, bool on);
int BytesReadable(int fd);

enum class Opt { ReuseAddr, KeepAlive, Broadcast, DontRoute, OobInline, Debug, SndBuf, RcvBuf, Error, Type,
                 AcceptConn, NoDelay, Ttl };
int SetIntOpt(int fd, Opt opt, int value);
int GetIntOpt(int fd, Opt opt, int* value);
int SetTimeoutOpt(int fd, bool receive, uint32_t ms);
int GetTimeoutOpt(int fd, bool receive, uint32_t* ms);
int SetLinger(int fd, bool on, int seconds);
int GetLinger(int fd, bool* on, int* seconds);

struct PollItem {
    int fd;
    bool wantRead, wantWrite, wantExcept;
    bool canRead, canWrite, hasExcept;
    bool invalid;
};
// Waits on the platform clock; ms < 0 waits for ever. Result: the number of items with a ready
// flag, or -errno (-EBADF when an item names no open descriptor).
int Poll(std::vector<PollItem>& items, int64_t ms);

int HostName(std::string* name);
enum class Lookup { Ok, NotFound, TryAgain, NoData };
// IPv4 addresses (network byte order) of a name.
Lookup ResolveHost(const std::string& name, std::vector<uint32_t>* addrs, std::string* canonical);
bool ParseDotted(const char* text, uint32_t* addr);

}  // namespace k7::bsd
