/*
 * Accepts TCP connections on one thread and serves each connection on a thread of its own, turning
 * text lines into requests. The accept loop wraps an accepted channel in a CEtherClient and hands
 * it to a client thread. That thread reads a line, takes the database lock, and passes "#" lines
 * to the TCP commands and other lines to the request handling shared by all clients. Answers go
 * back through CEtherClient::Send as plain text lines. Clients count themselves in on construction
 * and out on destruction, and the accept loop checks that count; clearing the shared running flag
 * ends the loops.
 */
#include "clients/etherclient.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "clients/requests.h"
#include "clients/socketchannel.h"
#include "server/debugout.h"
#include "server/strutil.h"
#include "server/tabsrv.h"
#include "server/testlog.h"
#include "storage/coldef.h"
#include "storage/dbtable.h"
#include "storage/dbtables.h"

namespace {

constexpr DWORD kRetryCreateMs = 10000;
constexpr DWORD kFullWaitMs = 100;
constexpr DWORD kAcceptRetryMs = 100;

DWORD clientThread(void* arg) {
    CEtherClient* c = static_cast<CEtherClient*>(arg);
    tabsrv::Server& s = tabsrv::State();
    RequestPacket* p = c->GetPacket();
    while (s.running) {
        // Reading happens outside the database lock, so a connection waiting for input does not
        // hold up the others. A negative result ends the connection; 0 only goes round again,
        // which also rechecks the running flag.
        int n = c->Channel()->readLine(p->text, kPacketTextSize);
        if (n < 0) break;
        if (n == 0) continue;
        // Held over the request and its whole answer, since all clients share one executor and one
        // current client.
        EnterCriticalSection(&DbLock);
        p->ClearHeader();
        PutTestLog(s.testLogOn, p->text);
        bool ok = p->text[0] == '#' ? tcpCommand(c) : handleRequest(c);
        LeaveCriticalSection(&DbLock);
        if (!ok) break;
    }
    print(DBG_CONNECTION, "SQL_Server: Connection closed");
    delete c;
    return 0;
}

DWORD serverThread(void* arg) {
    CTcpServer* server = static_cast<CTcpServer*>(arg);
    tabsrv::Server& s = tabsrv::State();
    WSADATA wsa;
    if (int err = WSAStartup(MAKEWORD(1, 1), &wsa)) {
        printErrorLoggedInt("WSAStartup failed", err);
        return 0;
    }
    bool told = false;
    while (s.running) {
        SocketChannel* lc = new (std::nothrow) SocketChannel;
        if (!lc || !lc->create(CTcpServer::kPort)) {
            // Said once: without an adapter address this repeats until one appears.
            if (!told) printInt(DBG_ALWAYS, "SQL_Server: no socket on port 5050, retrying; error", lc ? lc->LastError() : 0);
            told = true;
            delete lc;
            Sleep(kRetryCreateMs);
            continue;
        }
        if (!lc->listen()) {
            printErrorInt("Listen failed", lc->LastError());
            delete lc;
            return 0;
        }
        server->mListen = lc;
        printInt(DBG_ALWAYS, "Tabsrv listens on", CTcpServer::kPort);
        while (s.running) {
            // The count is tested before accepting: with 16 clients connected a 17th is still
            // taken, and with 17 the loop sleeps and looks again.
            if (server->Count() > CTcpServer::kMaxClients) {
                Sleep(kFullWaitMs);
                continue;
            }
            SocketChannel* ch = lc->accept();
            if (!ch) {
                printErrorLoggedInt("Accept failed", lc->LastError());
                // a lasting failure (no descriptors left) must not spin
                Sleep(kAcceptRetryMs);
                continue;
            }
            print(DBG_CONNECTION, "SQL_Server: Client connected");
            CEtherClient* c = new (std::nothrow) CEtherClient(ch, server);
            if (!c) {
                delete ch;
                printErrorLogged("ClientThread creation failed");
                continue;
            }
            // Once the thread has started it owns the client and may already have deleted it, so c
            // must not be touched after a successful start. If the start fails, deleting c here
            // closes the channel and lowers the count again.
            if (!tabsrv::startThread(clientThread, c)) {
                printErrorLogged("ClientThread creation failed");
                delete c;
            }
        }
    }
    return 0;
}

// The schema listing that TCP clients get for any other "#" word.
void sendSchema(SocketChannel* ch) {
    // Sends one "#TABLE" line per table, each followed by an "#ITEM" line per column. All pass
    // false for wake; the empty line that tcpCommand sends afterwards passes true and marks the
    // end of the listing.
    CDBTables* tables = tabsrv::State().tables;
    if (!tables) return;
    char line[64];
    for (LONG i = 0; i < tables->GetCount(); ++i) {
        CDBTable* t = tables->GetAt(i);
        if (!t) continue;
        int n = snprintf(line, sizeof line, "#TABLE %s\r\n", t->GetName());
        ch->send(line, static_cast<size_t>(n), false);
        for (LONG k = 0; k < t->GetColCount(); ++k) {
            n = snprintf(line, sizeof line, "#ITEM %s\r\n", t->GetCol(k)->GetName());
            ch->send(line, static_cast<size_t>(n), false);
        }
    }
}

void sendText(SocketChannel* ch, const char* text, bool wake) { ch->send(text, strlen(text), wake); }

}  // namespace

CTcpServer::CTcpServer() : mListen(nullptr), mCount(0) { InitializeCriticalSection(&mLock); }

CTcpServer::~CTcpServer() {
    delete mListen;
    DeleteCriticalSection(&mLock);
}

WORD CTcpServer::Count() {
    EnterCriticalSection(&mLock);
    WORD n = mCount;
    LeaveCriticalSection(&mLock);
    return n;
}

void CTcpServer::AddClient() {
    EnterCriticalSection(&mLock);
    ++mCount;
    LeaveCriticalSection(&mLock);
}

void CTcpServer::RemoveClient() {
    EnterCriticalSection(&mLock);
    // The count is unsigned: going below 0 would wrap to 65535, which is above kMaxClients and
    // would stop the server accepting.
    if (mCount) --mCount;
    LeaveCriticalSection(&mLock);
}

CEtherClient::CEtherClient(SocketChannel* channel, CTcpServer* server)
    : CClient(0), mOwnPacket{}, mChannel(channel), mServer(server) {
    // The client answers into its own packet, so the common request code can use GetPacket() as it
    // does for a driver client.
    mPacket = &mOwnPacket;
    if (mServer) mServer->AddClient();
    print(DBG_CONNECTION, "EtherClient connected");
}

CEtherClient::~CEtherClient() {
    if (mChannel) mChannel->close();
    delete mChannel;
    if (mServer) mServer->RemoveClient();
    print(DBG_CONNECTION, "EtherClient closed");
}

bool CEtherClient::Send(RequestPacket* packet, BYTE, BYTE flags) {
    // The 4 extra bytes hold both CR LF pairs. A last packet with the text "OK" becomes 6 bytes,
    // "OK" and two CR LF; an empty last packet is a single CR LF, and an empty packet that is not
    // the last adds no bytes.
    char line[kPacketTextSize + 4];
    size_t len = packet ? packet->TextLength() : 0;
    if (len) memcpy(line, packet->text, len);
    if (len) {
        line[len++] = '\r';
        line[len++] = '\n';
    }
    if (flags & kFlagLast) {
        line[len++] = '\r';
        line[len++] = '\n';
    }
    mChannel->send(line, len, (flags & kFlagLast) != 0);
    return true;
}

bool startTcpServer() {
    // Lives as long as the process: its thread is not waited for.
    CTcpServer* server = new (std::nothrow) CTcpServer;
    if (!server) return printError("TCP server: no memory");
    if (!tabsrv::startThread(serverThread, server)) {
        delete server;
        return false;
    }
    return true;
}

bool tcpCommand(CEtherClient* client) {
    tabsrv::Server& s = tabsrv::State();
    SocketChannel* ch = client->Channel();
    const char* text = client->GetPacket()->text;
    char word[16];
    size_t n = 0;
    // The word ends at the first space or after 15 characters, so "#log+ x" still matches "#log+".
    while (text[n] && text[n] != ' ' && n < sizeof word - 1) {
        word[n] = text[n];
        ++n;
    }
    word[n] = 0;

    bool keep = true;
    if (StrEqual(word, "#log+")) {
        s.testLogOn = true;
    } else if (StrEqual(word, "#log-")) {
        s.testLogOn = false;
    } else if (StrEqual(word, "#pi")) {
        if (s.tables) s.tables->ShowFiles();
    } else if (StrEqual(word, "#end")) {
        sendText(ch, "Terminate Tabsrv\r\n", true);
        Sleep(100);
        // Every loop that tests this flag now ends. This client's own thread leaves through the
        // false result, after the closing empty line below has been sent.
        s.running = false;
        keep = false;
    } else if (StrEqual(word, "#warm") || StrEqual(word, "#init")) {
        tabsrv::Reboot();
    } else {
        sendSchema(ch);
    }
    sendText(ch, "\r\n", true);
    return keep;
}
