/*
 * Serves table requests that arrive as text lines on a serial port. openSerialLink opens and
 * configures the port, wraps the handle in a CSerConn and hands that to a thread, which runs it
 * and deletes it at the end. Run reads a line into the client's own packet, then handles it while
 * holding DbLock; answers come back through Send as text. The loop ends when the server's running
 * flag falls or a read fails.
 */
#include "clients/serconn.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "clients/requests.h"
#include "plat/text.h"
#include "server/debugout.h"
#include "server/strutil.h"
#include "server/tabsrv.h"

namespace {

constexpr WORD DBG_SERIAL = 0x10;

// Takes over the CSerConn passed as arg: once the thread has started, nobody else may delete or
// use it.
DWORD linkThread(void* arg) {
    CSerConn* c = static_cast<CSerConn*>(arg);
    c->Run();
    print(DBG_SERIAL, "SQL_Server: SerConn closed");
    delete c;
    return 0;
}

}  // namespace

CSerConn::CSerConn(HANDLE port) : CClient(0), mOwnPacket{}, mPort(port) { mPacket = &mOwnPacket; }

// The port handle stays open: the port is not reopened, and no other program should take it.
CSerConn::~CSerConn() = default;

// The code byte is not sent, so the other side sees the end of an answer only by the empty line.
// "abc" with kFlagLast goes out as "abc", CR LF, CR LF; an empty text with kFlagLast is just CR
// LF, and without it nothing is written.
bool CSerConn::Send(RequestPacket* packet, BYTE, BYTE flags) {
    // TextLength gives at most kPacketTextSize - 1, so the four extra bytes hold both line ends.
    char line[kPacketTextSize + 4];
    size_t len = packet ? packet->TextLength() : 0;
    if (len) {
        print(DBG_SERIAL, "ANS:", packet->text);
        memcpy(line, packet->text, len);
        line[len++] = '\r';
        line[len++] = '\n';
    }
    if (flags & kFlagLast) {
        line[len++] = '\r';
        line[len++] = '\n';
    }
    if (!len) return true;
    DWORD written = 0;
    if (!WriteFile(mPort, line, static_cast<DWORD>(len), &written, nullptr))
        printErrorLoggedInt("WriteCOM", static_cast<int>(GetLastError()));
    return true;
}

int CSerConn::ReadLine(char* buf, int size) {
    // Keeps one byte free for the terminator: with size 2984 at most 2983 bytes are collected.
    int max = size - 1 < kCollectMax ? size - 1 : kCollectMax;
    int n = 0;
    for (;;) {
        char ch;
        DWORD got = 0;
        if (!ReadFile(mPort, &ch, 1, &got, nullptr)) return -1;
        if (got == 0) {
            // a quiet line must not keep the link past the server's end
            if (!tabsrv::State().running) return -1;
            Sleep(kIdleSleepMs);
            continue;
        }
        if (n >= max) n = 0;  // no line end in sight: start again
        buf[n++] = ch;
        if (ch == '\n') {
            buf[n] = 0;
            return n;
        }
    }
}

void CSerConn::Run() {
    tabsrv::Server& s = tabsrv::State();
    RequestPacket* p = GetPacket();
    while (s.running) {
        int n = ReadLine(p->text, static_cast<int>(kPacketTextSize));
        if (n < 0) break;
        // The shortest request is one character with CR LF, 3 bytes. Shorter lines are skipped,
        // which also keeps n - 2 inside the text.
        if (n < 3) continue;
        // the line end is taken to be CR LF: with LF alone the last character goes with it
        p->text[n - 2] = 0;
        // Taken only after a line is complete, so that waiting on a quiet port does not hold up
        // the database.
        EnterCriticalSection(&DbLock);
        // The same packet serves every request, so header bytes left from the previous one must
        // go.
        p->ClearHeader();
        print(DBG_SERIAL, "COM:", p->text);
        // "#CLOSE" would delete this session under its own thread: the serial link ignores it
        if (!(p->text[0] == '#' && StrEqualNoCaseN(p->text, "#CLOSE", 6))) handleRequest(this);
        LeaveCriticalSection(&DbLock);
    }
}

// Changes only the fields named here; the others keep what GetCommState read.
void SerialLinkSettings(DCB* dcb) {
    dcb->BaudRate = CBR_19200;
    dcb->ByteSize = 8;
    dcb->Parity = NOPARITY;
    dcb->StopBits = ONESTOPBIT;
    dcb->fBinary = 1;
    dcb->fParity = 1;
    dcb->fOutxCtsFlow = 0;
    dcb->fOutxDsrFlow = 0;
    dcb->fDtrControl = DTR_CONTROL_DISABLE;
    dcb->fDsrSensitivity = 0;
    dcb->fTXContinueOnXoff = 0;
    dcb->fOutX = 0;
    dcb->fInX = 0;
    dcb->fErrorChar = 0;
    dcb->fNull = 0;
    dcb->fRtsControl = RTS_CONTROL_DISABLE;
    dcb->fAbortOnError = 0;
    dcb->XonLim = 0;
    dcb->XoffLim = 0;
    dcb->XonChar = 0;
    dcb->XoffChar = 0;
    dcb->ErrorChar = 0;
    dcb->EofChar = 0;
    dcb->EvtChar = 0;
}

bool openSerialLink(const char* port) {
    char name[8];
    snprintf(name, sizeof name, "%s:", port);
    print(DBG_SERIAL, "Open", name);
    WCHAR wname[8];
    k7::WidenInto(name, wname, sizeof wname / sizeof wname[0]);
    HANDLE h = CreateFileW(wname, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return printErrorLogged("Can\xB4t open ", name);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(h, &dcb)) {
        printErrorLoggedInt("GetCommState", static_cast<int>(GetLastError()));
        CloseHandle(h);
        return printErrorLogged("Can\xB4t open ", name);
    }
    SerialLinkSettings(&dcb);
    if (!SetCommState(h, &dcb)) {
        printErrorLoggedInt("SetCommState", static_cast<int>(GetLastError()));
        CloseHandle(h);
        return printErrorLogged("Can\xB4t open ", name);
    }
    CSerConn* c = new (std::nothrow) CSerConn(h);
    if (!c) {
        CloseHandle(h);
        return printErrorLogged("Can\xB4t open ", name);
    }
    // After a successful start c belongs to the thread and may already be gone. On failure the
    // handle is closed separately, because the destructor leaves it open.
    if (!tabsrv::startThread(linkThread, c)) {
        delete c;
        CloseHandle(h);
        return printErrorLogged("Can\xB4t open ", name);
    }
    return true;
}
