// k7sock: one TCP socket of the shell, listening or connected. A connected socket buffers what it
// receives, so that lines (RcvLine) and raw blocks (Receive) can be read from one stream in turn.
// Owners create it with new and destroy it through the virtual destructor; plug-ins receive the
// data channel as a CSock.
#pragma once

#include "plat/winsock.h"

class CSock {
public:
    CSock();
    virtual ~CSock();
    CSock(const CSock&) = delete;
    CSock& operator=(const CSock&) = delete;

    // Listening socket on the TCP port of every local address; sets the host name and address.
    bool Create(int port);
    bool Listen();
    // Blocks until the next connection; the caller owns the result. Null on failure.
    CSock* Accept();

    // One line without its line end (LF, or CR LF), at most size - 1 characters: the rest of a
    // longer line is dropped. The line's length (0 for an empty line); -1 when the connection is
    // closed or broken and no part of a line is left.
    int RcvLine(char* buffer, int size);
    // Raw bytes, first those already buffered: the count, 0 at the end of the data, -1 on error.
    int Receive(char* buffer, int size);
    // Sends all bytes; false when the connection is broken.
    bool Send(const char* bytes, int count);
    // Pushes out what the stack still holds back.
    void Flush();
    // A receive or send that waits longer than ms fails as on a broken connection (0: no limit).
    bool SetTimeout(DWORD ms);
    // The peer's IPv4 address as dotted text ("" for a listening socket).
    const char* GetPeer() const { return mPeer; }
    // Ends what other threads wait for on this connection: their receives see it closed and
    // their sends fail. The socket itself is released by the destructor only.
    void Abort();

    char m_HostName[256];
    char m_HostIP[16];

private:
    explicit CSock(SOCKET s);
    bool fill();

    SOCKET mSocket;
    char mPeer[16];
    char mBuf[2048];
    int mHead = 0;
    int mCount = 0;
};
