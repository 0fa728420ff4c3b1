/*
 * Runs the table server from start to exit. ServerMain reads the settings, hands the same reader
 * to SQL_doInit for the schema, then calls Ready, MainLoop and End in that order. The objects they
 * share live in the Server record that State returns. Requests of local programs arrive through
 * the request driver and are handled one at a time under DbLock, which is also held while the test
 * log is flushed into its table.
 */
#include "server/tabsrv.h"

#include <cstdio>
#include <new>

#include "clients/client.h"
#include "clients/etherclient.h"
#include "clients/requests.h"
#include "drivers/requestpacket.h"
#include "plat/debug.h"
#include "plat/portio.h"
#include "plat/reboot.h"
#include "server/debugout.h"
#include "server/serverenv.h"
#include "server/settings.h"
#include "server/testlog.h"
#include "server/textfile.h"
#include "sql/csql.h"
#include "storage/dbtables.h"
#include "storage/pfile.h"

CRITICAL_SECTION DbLock;

namespace tabsrv {

namespace {

constexpr DWORD kPoolVarReady = 13;
constexpr DWORD kReadRetryMs = 500;

// Logged error lines go to the test log as they are.
void queueErrorLine(const char* line) {
    // A line of 300 or more characters is dropped; a shorter one is queued with its zero byte.
    size_t len = strnlen(line, kTestLogLineMax);
    if (len < kTestLogLineMax) TestLog().Put(line, static_cast<WORD>(len + 1));
}

}  // namespace

Server& State() {
    // Never destroyed: threads that outlive the main loop may still look at it.
    static Server* server = new Server;
    return *server;
}

bool startThread(DWORD (*fn)(void*), void* arg) {
    HANDLE h = CreateThread(nullptr, 0, fn, arg, 0, nullptr);
    if (!h) {
        NKDbgPrintfW(u"CreateThread failed\r\n");
        return false;
    }
    CloseHandle(h);
    return true;
}

bool SQL_doInit(CTextFile* reader, CServerEnv* env) {
    Server& s = State();
    print(DBG_ALWAYS, "+SQL_doInit");
    // Comes before anything here that can start a thread, since the threads serialise on this
    // lock.
    InitializeCriticalSection(&DbLock);
    s.env = env;

    s.hwDrv.Open();

    // The ring is created before the sink is set and "Start" is put, because a put without a
    // buffer loses the line.
    TestLog().Create(kTestLogSize);
    SetErrorLogSink(queueErrorLine);
    PutTestLog(true, "Start");

    if (!s.reqDrv.Open()) return false;
    if (!s.reqDrv.BecomeServer()) return false;

    s.clients = new (std::nothrow) CyaList;
    s.tables = new (std::nothrow) CDBTables;
    if (!s.clients || !s.tables) return printError("SQL_doInit: no memory");
    if (!s.tables->doInit(reader, MakeSQLExecutor, env)) return false;
    // The cast relies on MakeSQLExecutor, passed to doInit above, producing a CSQL.
    s.sql = static_cast<CSQL*>(s.tables->GetExecutor());
    if (!s.sql) return printError("SQL_doInit: no executor");

    // Links are opened last: a client may send a statement at once and needs the client list,
    // tables and executor in place.
    if (gSettings.winsock) {
        print(DBG_ALWAYS, "SQL_DB with Ethernet");
        startTcpServer();
    }
    if (gSettings.serialPort[0]) {
        print(DBG_ALWAYS, "SQL_DB with Serial");
        env->OpenSerialLink(gSettings.serialPort);
    }
    env->StartPeriodicJobs();
    print(DBG_ALWAYS, "-SQL_doInit");
    return true;
}

void Ready() {
    Server& s = State();
    EnterCriticalSection(&DbLock);
    // Lines queued during start-up, "Start" among them, have waited for an executor until now.
    FlushTestLog(s.sql);
    s.env->ReadyJobs();
    // TCP clients may already be served: the catalogue is read under the lock as well.
    s.tables->ShowFiles();
    LeaveCriticalSection(&DbLock);
    s.hwDrv.SetPoolVar(kPoolVarReady, "10");
    print(DBG_ALWAYS, "Tabsrv ready ;-)");
}

void MainLoop() {
    Server& s = State();
    RequestPacket* packet = new (std::nothrow) RequestPacket;
    if (!packet) {
        printError("MainLoop: no memory");
        return;
    }
    // The flag is looked at only between reads, so clearing it takes effect once the current Read
    // and its request are finished.
    while (s.running) {
        DWORD got = 0;
        if (!s.reqDrv.Read(packet, &got)) {
            printErrorLoggedInt("Cmd Read failed", static_cast<int>(GetLastError()));
            // The pause keeps a driver that fails every time from turning the loop into a busy
            // spin.
            Sleep(kReadRetryMs);
            continue;
        }
        if (got <= kPacketHeaderSize) {
            // Idle: lines queued by TCP clients and other threads reach k7Log without waiting for
            // the next local program.
            if (got == 0) {
                EnterCriticalSection(&DbLock);
                FlushTestLog(s.sql);
                LeaveCriticalSection(&DbLock);
            }
            continue;
        }
        // Ends the received bytes with a zero; if they fill the buffer, its last byte is
        // overwritten.
        reinterpret_cast<char*>(packet)[got < kPacketBufferSize ? got : kPacketBufferSize - 1] = 0;
        EnterCriticalSection(&DbLock);
        handleDriverRequest(packet);
        FlushTestLog(s.sql);
        LeaveCriticalSection(&DbLock);
    }
    delete packet;
}

void End() {
    Server& s = State();
    // TCP client threads and the periodic jobs are not waited for. The lock is taken and kept, so
    // that none of them reaches what is deleted here before the process is gone.
    EnterCriticalSection(&DbLock);
    if (s.clients) {
        s.clients->DeleteAll();
        delete s.clients;
        s.clients = nullptr;
    }
    // The executor was obtained from s.tables, so the pointer is only cleared here, not deleted.
    s.sql = nullptr;
    delete s.tables;
    s.tables = nullptr;
    if (s.env) s.env->EndJobs();
    TestLog().Free();
    s.hwDrv.Close();
    print(DBG_ALWAYS, "Tabsrv exit");
}

void Reboot() {
    // Port 0x70 selects the CMOS register and 0x71 writes it, so the order of the two is fixed.
    WRITE_PORT_UCHAR(k7::portio::Port(0x70), 0x0F);
    WRITE_PORT_UCHAR(k7::portio::Port(0x71), 0x00);
    Sleep(1000);
    KernelIoControl(IOCTL_HAL_REBOOT, nullptr, 0, nullptr, 0, nullptr);
}

int ServerMain(CServerEnv* env) {
    DebugMask = 0x11;
    CTextFile* reader = OpenSettingsFile();
    if (!reader) {
        DbgPrint("No DBSchema.txt file found!\r\n");
        return kResultNoSettings;
    }
    ReadSettings(reader, &gSettings);
    // Has to precede SQL_doInit, which sets up the tables.
    CPFile::SetDataDir(gSettings.dataDir);

    NKDbgPrintfW(u"\r\nProgram: %a on %a %a %a\r\n", __FILE__, __DATE__, __TIME__, kVersion);
    char banner[300];
    snprintf(banner, sizeof banner, "Program: %s on %s %s %s\r\n", __FILE__, __DATE__, __TIME__, kVersion);
    DbgPrint(banner);

    bool ok = SQL_doInit(reader, env);
    delete reader;
    if (!ok) {
        DbgPrint("Failed to initialize drivers!\r\n");
        return kResultInitFailed;
    }
    Ready();
    MainLoop();
    End();
    return kResultOk;
}

}  // namespace tabsrv
