// The table server process: its shared state, start-up (SQL_doInit), ready step, main loop over the
// request driver, end and reboot. Everything that touches the catalogue, the tables, the executor
// and the client list runs under DbLock.
#pragma once

#include <atomic>

#include "cyalist.h"
#include "drivers/hwdriver.h"
#include "drivers/reqdriver.h"
#include "plat/sync.h"
#include "plat/types.h"

class CClient;
class CDBTables;
class CServerEnv;
class CSQL;
class CTextFile;

extern CRITICAL_SECTION DbLock;

namespace tabsrv {

constexpr const char* kVersion = "2.00FS";

// Process results.
constexpr int kResultOk = 0;
constexpr int kResultNoSettings = 1;
constexpr int kResultInitFailed = 2;

struct Server {
    // Cleared only by "#end" of a TCP client.
    std::atomic<bool> running{true};
    // "#log+": every received TCP line goes to the test log.
    std::atomic<bool> testLogOn{false};
    CReqDriver reqDrv;
    CHwDriver hwDrv;
    CyaList* clients = nullptr;
    CDBTables* tables = nullptr;
    CSQL* sql = nullptr;
    CServerEnv* env = nullptr;
    // The client whose statement is being executed (null between requests).
    CClient* current = nullptr;
};

Server& State();

// Creates a thread and closes its handle at once; "CreateThread failed" on the kernel channel.
bool startThread(DWORD (*fn)(void*), void* arg);

// The start-up steps of the process; env lives as long as the process.
bool SQL_doInit(CTextFile* reader, CServerEnv* env);
void Ready();
void MainLoop();
void End();
// Clears the CMOS shutdown byte and asks the kernel for a warm reboot (does not return unless a
// test hook keeps the process alive).
void Reboot();

// The whole process: settings, start, main loop, end; its result code.
int ServerMain(CServerEnv* env);

}  // namespace tabsrv
