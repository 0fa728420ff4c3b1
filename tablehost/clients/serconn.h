// CSerConn: the one client on the serial port named by SERIAL. Lines in (up to LF, the last two
// bytes cut), the same statements and driver "#" commands as a request-driver client, and answers
// framed like a TCP connection. Created by openSerialLink; its thread owns it from then on.
#pragma once

#include "clients/client.h"
#include "plat/serial.h"

class CSerConn : public CClient {
public:
    explicit CSerConn(HANDLE port);
    ~CSerConn() override;

    // Text line: a non-empty text with CR LF, and one more CR LF after the last packet. One
    // WriteFile per call; a failed write is logged and otherwise ignored.
    bool Send(RequestPacket* packet, BYTE code, BYTE flags) override;

    // Reads one line up to and including LF into buf (at most kCollectMax bytes; an over-long run
    // without LF is dropped). Sleeps 10 ms whenever no byte is waiting. -1 when a read failed or
    // the server is ending.
    int ReadLine(char* buf, int size);

    // The link thread: lines until the server stops or the port fails.
    void Run();

    HANDLE Port() const { return mPort; }

    // Bytes collected without LF before they are discarded.
    static constexpr int kCollectMax = 2983;
    static constexpr DWORD kIdleSleepMs = 10;

private:
    RequestPacket mOwnPacket;
    HANDLE mPort;
};

// Sets the line state the link needs (19200 8N1, binary, everything else off) on a state read from
// the port.
void SerialLinkSettings(DCB* dcb);

// Opens "<port>:" and starts the link thread; false (logged) when the port cannot be opened or
// configured, and the server goes on without a serial link.
bool openSerialLink(const char* port);
