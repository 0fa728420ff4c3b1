// TCP clients of the table server on port 5050: the server thread that accepts connections (at most
// 17 at a time), one CEtherClient with a reading thread per connection, text-line answers, and the
// TCP "#" commands.
#pragma once

#include "clients/client.h"
#include "plat/sync.h"

class SocketChannel;

class CTcpServer {
public:
    CTcpServer();
    ~CTcpServer();
    CTcpServer(const CTcpServer&) = delete;
    CTcpServer& operator=(const CTcpServer&) = delete;

    WORD Count();
    void AddClient();
    void RemoveClient();

    static constexpr WORD kPort = 5050;
    // More connected clients than this and the server stops accepting for a while.
    static constexpr WORD kMaxClients = 16;

    SocketChannel* mListen;

private:
    CRITICAL_SECTION mLock;
    WORD mCount;
};

class CEtherClient : public CClient {
public:
    // Takes the channel; the server's count covers the client from here to its destructor.
    CEtherClient(SocketChannel* channel, CTcpServer* server);
    ~CEtherClient() override;

    // Text line: a non-empty text with CR LF, and one more CR LF after the last packet.
    bool Send(RequestPacket* packet, BYTE code, BYTE flags) override;
    SocketChannel* Channel() { return mChannel; }

private:
    RequestPacket mOwnPacket;
    SocketChannel* mChannel;
    CTcpServer* mServer;
};

// Starts the TCP server thread (setting WINSOCK).
bool startTcpServer();
// A line of a TCP client that begins with "#"; false ends the connection. Database lock held.
bool tcpCommand(CEtherClient* client);
