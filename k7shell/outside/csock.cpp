/*
 * Wraps one TCP socket, either listening or connected. A listener goes through Create, Listen and
 * Accept, and Accept puts every new connection into an object of its own. Received bytes are kept
 * in one buffer that fill loads: RcvLine takes lines out of it, and Receive empties it before it
 * reads the socket directly, so both can be mixed on one stream without losing bytes or their
 * order.
 */
#include "csock.h"

#include <cstdio>
#include <cstring>

CSock::CSock() : CSock(INVALID_SOCKET) {}

// Winsock counts its startups, so each object makes one here and the destructor gives it back with
// one WSACleanup. The default constructor delegates to this one and must not add a second.
CSock::CSock(SOCKET s) : mSocket(s) {
    WSADATA data;
    WSAStartup(MAKEWORD(1, 1), &data);
    m_HostName[0] = 0;
    m_HostIP[0] = 0;
    mPeer[0] = 0;
    if (s != INVALID_SOCKET) {
        sockaddr_in peer{};
        int len = sizeof peer;
        if (getpeername(s, reinterpret_cast<sockaddr*>(&peer), &len) == 0)
            snprintf(mPeer, sizeof mPeer, "%s", inet_ntoa(peer.sin_addr));
    }
}

CSock::~CSock() {
    if (mSocket != INVALID_SOCKET) closesocket(mSocket);
    WSACleanup();
}

bool CSock::Create(int port) {
    if (mSocket != INVALID_SOCKET || port <= 0 || port > 0xFFFF) return false;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return false;
    BOOL yes = TRUE;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<USHORT>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        closesocket(s);
        return false;
    }
    mSocket = s;
    // A failed name or address lookup does not fail Create; the text concerned just stays empty.
    if (gethostname(m_HostName, static_cast<int>(sizeof m_HostName)) != 0) m_HostName[0] = 0;
    if (hostent* h = gethostbyname(m_HostName); h && h->h_addr_list[0]) {
        in_addr ia;
        memcpy(&ia, h->h_addr_list[0], sizeof ia);
        snprintf(m_HostIP, sizeof m_HostIP, "%s", inet_ntoa(ia));
    }
    return true;
}

bool CSock::Listen() { return mSocket != INVALID_SOCKET && listen(mSocket, SOMAXCONN) == 0; }

CSock* CSock::Accept() {
    if (mSocket == INVALID_SOCKET) return nullptr;
    SOCKET s = accept(mSocket, nullptr, nullptr);
    if (s == INVALID_SOCKET) return nullptr;
    CSock* c = new CSock(s);
    snprintf(c->m_HostName, sizeof c->m_HostName, "%s", m_HostName);
    snprintf(c->m_HostIP, sizeof c->m_HostIP, "%s", m_HostIP);
    return c;
}

// The unread bytes are the mCount bytes from mHead on. They move to the front so that recv can
// append behind them. A closed connection, an error and an expired timeout all give false.
bool CSock::fill() {
    if (mSocket == INVALID_SOCKET) return false;
    if (mHead > 0 && mCount > 0) memmove(mBuf, mBuf + mHead, static_cast<size_t>(mCount));
    mHead = 0;
    int n = recv(mSocket, mBuf + mCount, static_cast<int>(sizeof mBuf) - mCount, 0);
    if (n <= 0) return false;
    mCount += n;
    return true;
}

int CSock::RcvLine(char* buffer, int size) {
    if (!buffer || size <= 0) return -1;
    int len = 0;
    bool any = false;
    bool lastWasCr = false;
    for (;;) {
        if (mCount == 0 && !fill()) {
            // End of the data: a last line without line end still counts.
            buffer[len] = 0;
            return any ? len : -1;
        }
        while (mCount > 0) {
            char c = mBuf[mHead++];
            --mCount;
            any = true;
            if (c == '\n') {
                // The CR may have been dropped for lack of room, so the stored character is
                // checked too. With size 4, "abcdef" CR LF leaves "abc" and returns 3; "ab" CR LF
                // has stored its CR, which is taken off, and returns 2.
                if (lastWasCr && len > 0 && buffer[len - 1] == '\r') --len;
                buffer[len] = 0;
                return len;
            }
            lastWasCr = c == '\r';
            if (len < size - 1) buffer[len++] = c;
        }
    }
}

int CSock::Receive(char* buffer, int size) {
    if (!buffer || size <= 0) return -1;
    // Buffered bytes are returned at once, without waiting to fill the request, so a count below
    // size does not mean the end of the data.
    if (mCount > 0) {
        int n = mCount < size ? mCount : size;
        memcpy(buffer, mBuf + mHead, static_cast<size_t>(n));
        mHead += n;
        mCount -= n;
        return n;
    }
    if (mSocket == INVALID_SOCKET) return -1;
    int n = recv(mSocket, buffer, size, 0);
    return n < 0 ? -1 : n;
}

bool CSock::Send(const char* bytes, int count) {
    if (mSocket == INVALID_SOCKET || count < 0 || (count > 0 && !bytes)) return false;
    while (count > 0) {
        // send may accept only part of the bytes, so the loop goes on with the rest. After a
        // failure some bytes may already be on their way.
        int n = send(mSocket, bytes, count, 0);
        if (n <= 0) return false;
        bytes += n;
        count -= n;
    }
    return true;
}

void CSock::Flush() {
    if (mSocket == INVALID_SOCKET) return;
    // Switching the delay off sends what is pending at once; then back to normal coalescing.
    BOOL on = TRUE, off = FALSE;
    setsockopt(mSocket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    setsockopt(mSocket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&off), sizeof off);
}

bool CSock::SetTimeout(DWORD ms) {
    if (mSocket == INVALID_SOCKET) return false;
    const char* v = reinterpret_cast<const char*>(&ms);
    return setsockopt(mSocket, SOL_SOCKET, SO_RCVTIMEO, v, sizeof ms) == 0 &&
           setsockopt(mSocket, SOL_SOCKET, SO_SNDTIMEO, v, sizeof ms) == 0;
}

void CSock::Abort() {
    // The handle stays open and mSocket unchanged, because another thread may still be using them;
    // closing here could let the system reuse the handle for another socket.
    if (mSocket != INVALID_SOCKET) shutdown(mSocket, SD_BOTH);
}
