// SocketChannel: one TCP socket of the table server, either the listening socket of port 5050 or
// an accepted connection. A connection reads lines ending in CR LF from a small receive buffer and
// sends through a buffer that a sender thread of its own writes to the network, so that a thread
// holding the database lock never waits for a slow peer.
#pragma once

#include <atomic>
#include <cstddef>

#include "plat/sync.h"
#include "plat/types.h"
#include "plat/winsock.h"

class SocketChannel {
public:
    SocketChannel();
    ~SocketChannel();
    SocketChannel(const SocketChannel&) = delete;
    SocketChannel& operator=(const SocketChannel&) = delete;

    // Listening side: needs an own address other than 127.0.0.1 (the host's adapters), then a
    // stream socket bound to any address on the port. False with the last error kept.
    bool create(WORD port);
    bool listen();
    // The next connection with its sender thread running, or null (last error kept).
    SocketChannel* accept();

    // Connection side. Appends the bytes for the sender thread; never blocks on the network.
    // `wake` sends at once (the end of an answer); otherwise the sender's next round takes them.
    bool send(const char* bytes, size_t len, bool wake = true);
    // The next non-empty line without its CR LF into buf (terminated): its length, or -1 when the
    // connection failed or ended, or a CR is not followed by LF. A line that does not fit the
    // receive buffer is dropped up to its line end.
    int readLine(char* buf, size_t size);
    // Wraps an accepted socket (also for tests) and starts the sender thread.
    bool attach(SOCKET s, const char* peer);
    // Lets the sender deliver what is pending, stops it and closes the socket.
    void close();

    bool HasError() const { return mError; }
    int LastError() const { return mLastError; }
    const char* Peer() const { return mPeer; }
    const char* HostAddress() const { return mHostAddr; }

    static constexpr size_t kRecvSize = 1024;
    // From this fill on, a buffer without a line end holds an over-long line.
    static constexpr size_t kRecvLimit = 1014;
    static constexpr size_t kSendStart = 512;
    static constexpr DWORD kSenderPollMs = 25;

private:
    static DWORD senderThread(void* arg);
    void senderLoop();
    void fail(int err);
    void dropFront(size_t n);
    void sendAll(const char* p, size_t n);

    SOCKET mSock;
    WORD mPort;
    char mPeer[16];
    char mHostAddr[16];
    std::atomic<bool> mError;
    std::atomic<int> mLastError;

    CRITICAL_SECTION mSendLock;
    char* mSendBuf;
    size_t mSendSize;
    size_t mPending;
    // What the sender is writing now; swapped with the send buffer.
    char* mOutBuf;
    size_t mOutSize;
    HANDLE mSendWake;
    // 2 running, 1 stop requested, 0 stopped.
    std::atomic<WORD> mSenderState;

    char* mRecvBuf;
    size_t mRecvFill;
    bool mDiscarding;
};
