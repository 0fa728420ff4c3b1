/*
 * Carries lines over TCP, with sending split from the network by a double buffer. The listening
 * channel goes through create, listen and accept; accept makes a new channel and attaches the
 * socket, which starts a sender thread. send appends to one buffer under mSendLock, and the sender
 * swaps it for its own and writes outside the lock. readLine runs in the caller's thread and cuts
 * lines out of a fixed receive buffer. close must see the sender stopped before the socket and
 * buffers go.
 */
#include "clients/socketchannel.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "server/debugout.h"
#include "server/tabsrv.h"

namespace {
constexpr const char* kLoopback = "127.0.0.1";
// A sender that cannot finish after a stop request within this time is cut off.
constexpr DWORD kStopGraceMs = 2000;
}  // namespace

// Starts with sender state 0, so close does not wait on a channel that never had a sender. Buffers
// come later, in attach and in the first readLine, so a listening channel has none.
SocketChannel::SocketChannel()
    : mSock(INVALID_SOCKET), mPort(0), mPeer{}, mHostAddr{}, mError(false), mLastError(0), mSendBuf(nullptr),
      mSendSize(0), mPending(0), mOutBuf(nullptr), mOutSize(0), mSendWake(nullptr), mSenderState(0),
      mRecvBuf(nullptr), mRecvFill(0), mDiscarding(false) {
    InitializeCriticalSection(&mSendLock);
}

// close comes first: it waits for the sender, which uses the buffers, the event and the lock freed
// below.
SocketChannel::~SocketChannel() {
    close();
    delete[] mSendBuf;
    delete[] mOutBuf;
    delete[] mRecvBuf;
    if (mSendWake) CloseHandle(mSendWake);
    DeleteCriticalSection(&mSendLock);
}

// The code is stored before the flag, so a thread that sees HasError finds the matching LastError.
void SocketChannel::fail(int err) {
    mLastError = err;
    mError = true;
}

bool SocketChannel::create(WORD port) {
    mPort = port;
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    hostent* h = gethostbyname(name);
    mHostAddr[0] = 0;
    // Takes the first address that is not loopback. With none, create fails before a socket
    // exists.
    for (int i = 0; h && h->h_addr_list[i]; ++i) {
        in_addr a;
        memcpy(&a, h->h_addr_list[i], sizeof a);
        const char* text = inet_ntoa(a);
        if (text && strcmp(text, kLoopback) != 0) {
            snprintf(mHostAddr, sizeof mHostAddr, "%s", text);
            break;
        }
    }
    if (!mHostAddr[0]) {
        mLastError = WSAEADDRNOTAVAIL;
        return false;
    }
    mSock = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (mSock == INVALID_SOCKET) {
        mLastError = WSAGetLastError();
        return false;
    }
    // A restarted server must not wait for the connections of its predecessor to time out.
    int on = 1;
    setsockopt(mSock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(mSock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        // Read before closesocket, which may change the last error.
        mLastError = WSAGetLastError();
        closesocket(mSock);
        mSock = INVALID_SOCKET;
        return false;
    }
    return true;
}

bool SocketChannel::listen() {
    if (::listen(mSock, 1) != 0) {
        mLastError = WSAGetLastError();
        return false;
    }
    return true;
}

SocketChannel* SocketChannel::accept() {
    sockaddr_in a{};
    int len = sizeof a;
    SOCKET s = ::accept(mSock, reinterpret_cast<sockaddr*>(&a), &len);
    if (s == INVALID_SOCKET) {
        mLastError = WSAGetLastError();
        return nullptr;
    }
    SocketChannel* c = new (std::nothrow) SocketChannel;
    if (!c) {
        closesocket(s);
        mLastError = WSAENOBUFS;
        return nullptr;
    }
    c->mPort = mPort;
    memcpy(c->mHostAddr, mHostAddr, sizeof mHostAddr);
    // attach stores the socket first, so even when it fails, deleting c closes s. The error is
    // copied up beforehand because c is about to go.
    if (!c->attach(s, inet_ntoa(a.sin_addr))) {
        mLastError = c->LastError();
        delete c;
        return nullptr;
    }
    return c;
}

bool SocketChannel::attach(SOCKET s, const char* peer) {
    mSock = s;
    snprintf(mPeer, sizeof mPeer, "%s", peer ? peer : "");
    mSendBuf = new (std::nothrow) char[kSendStart];
    mOutBuf = new (std::nothrow) char[kSendStart];
    mSendWake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!mSendBuf || !mOutBuf || !mSendWake) {
        mLastError = WSAENOBUFS;
        return false;
    }
    mSendSize = mOutSize = kSendStart;
    // Set before the thread starts, since the sender takes any state but 2 as a stop request. If
    // the start fails it goes back to 0, or close would wait for a thread that never ran.
    mSenderState = 2;
    if (!tabsrv::startThread(senderThread, this)) {
        mSenderState = 0;
        mLastError = WSAENOBUFS;
        return false;
    }
    return true;
}

bool SocketChannel::send(const char* bytes, size_t len, bool wake) {
    if (!len) return true;
    EnterCriticalSection(&mSendLock);
    if (mPending + len > mSendSize) {
        // Doubles, or takes the exact need if that is more. With 500 bytes pending in 512, another
        // 100 grow it to 1024 and another 2000 to 2500. If the allocation fails, the pending bytes
        // stay as they were.
        size_t size = mSendSize * 2;
        if (size < mPending + len) size = mPending + len;
        char* grown = new (std::nothrow) char[size];
        if (!grown) {
            LeaveCriticalSection(&mSendLock);
            return false;
        }
        if (mPending) memcpy(grown, mSendBuf, mPending);
        delete[] mSendBuf;
        mSendBuf = grown;
        mSendSize = size;
    }
    memcpy(mSendBuf + mPending, bytes, len);
    mPending += len;
    LeaveCriticalSection(&mSendLock);
    if (wake && mSendWake) SetEvent(mSendWake);
    return true;
}

DWORD SocketChannel::senderThread(void* arg) {
    static_cast<SocketChannel*>(arg)->senderLoop();
    return 0;
}

void SocketChannel::senderLoop() {
    for (;;) {
        // Returns on a wake or after 25 ms, so bytes queued without a wake still leave soon.
        WaitForSingleObject(mSendWake, kSenderPollMs);
        // Read before the swap: whatever was queued before the stop request is then part of this
        // last round. Read after it, bytes queued in between would be lost.
        bool stop = mSenderState != 2;
        EnterCriticalSection(&mSendLock);
        // Each buffer trades places along with its size, and mOutBuf is then the sender's alone,
        // so the slow write needs no lock. After an error the bytes taken here are dropped.
        std::swap(mSendBuf, mOutBuf);
        std::swap(mSendSize, mOutSize);
        size_t n = mPending;
        mPending = 0;
        LeaveCriticalSection(&mSendLock);
        // What was pending goes out once more after a stop request, then the sender ends.
        if (n && !mError) sendAll(mOutBuf, n);
        if (stop) break;
    }
    mSenderState = 0;
}

void SocketChannel::sendAll(const char* p, size_t n) {
    DWORD stopping = 0;
    while (n) {
        fd_set w;
        FD_ZERO(&w);
        FD_SET(mSock, &w);
        timeval tv{0, static_cast<long>(kSenderPollMs) * 1000};
        int r = select(0, nullptr, &w, nullptr, &tv);
        if (r == SOCKET_ERROR) {
            fail(WSAGetLastError());
            return;
        }
        if (r == 0) {
            // Counts only rounds in which the socket took nothing after a stop request; 80 of them
            // at 25 ms reach the 2000 ms limit.
            if (mSenderState != 2 && (stopping += kSenderPollMs) >= kStopGraceMs) return;
            continue;
        }
        int sent = ::send(mSock, p, static_cast<int>(n), 0);
        if (sent == SOCKET_ERROR) {
            fail(WSAGetLastError());
            return;
        }
        p += sent;
        n -= static_cast<size_t>(sent);
    }
}

// Asks the sender to stop, waits for state 0 and only then closes the socket, so the sender never
// works on a closed handle. A second call finds nothing left to do.
void SocketChannel::close() {
    if (mSenderState != 0) {
        mSenderState = 1;
        if (mSendWake) SetEvent(mSendWake);
        DWORD waited = 0;
        while (mSenderState != 0) {
            Sleep(kSenderPollMs);
            waited += kSenderPollMs;
            // A peer that reads nothing must not keep a blocked send alive for ever.
            if (waited == kStopGraceMs + 500 && mSock != INVALID_SOCKET) shutdown(mSock, SD_BOTH);
        }
    }
    if (mSock != INVALID_SOCKET) closesocket(mSock);
    mSock = INVALID_SOCKET;
}

void SocketChannel::dropFront(size_t n) {
    if (n >= mRecvFill) {
        mRecvFill = 0;
        return;
    }
    memmove(mRecvBuf, mRecvBuf + n, mRecvFill - n);
    mRecvFill -= n;
}

int SocketChannel::readLine(char* buf, size_t size) {
    if (!buf || size == 0) return -1;
    if (!mRecvBuf) {
        mRecvBuf = new (std::nothrow) char[kRecvSize];
        if (!mRecvBuf) return -1;
        mRecvFill = 0;
    }
    for (;;) {
        size_t cr = 0;
        while (cr < mRecvFill && mRecvBuf[cr] != '\r') ++cr;
        // Needs the byte after the CR as well, so a CR that is last in the buffer is not judged
        // yet.
        if (cr + 1 < mRecvFill) {
            if (mRecvBuf[cr + 1] != '\n') return -1;
            if (mDiscarding) {
                // the rest of an over-long line
                dropFront(cr + 2);
                mDiscarding = false;
                continue;
            }
            if (cr >= size) return -1;
            memcpy(buf, mRecvBuf, cr);
            buf[cr] = 0;
            dropFront(cr + 2);
            if (cr == 0) continue;
            return static_cast<int>(cr);
        }
        // No complete line. A CR at the very end waits for its LF.
        if (mDiscarding) {
            // Dropping up to cr keeps a CR at the end, so its LF can still close the over-long
            // line when it arrives.
            dropFront(cr);
        } else if (mRecvFill >= kRecvLimit) {
            dropFront(cr);
            mDiscarding = true;
        }
        // The fill is below kRecvLimit here, so at least 10 bytes are asked for. A request for 0
        // bytes would look like the peer closing.
        int n = recv(mSock, mRecvBuf + mRecvFill, static_cast<int>(kRecvSize - 1 - mRecvFill), 0);
        if (n <= 0) {
            // An orderly close by the peer is kept as error 0.
            fail(n == 0 ? 0 : WSAGetLastError());
            return -1;
        }
        mRecvFill += static_cast<size_t>(n);
    }
}
