/*
 * Runs the application's background work and its restart commands. StartJobs keeps the environment
 * for later answers and starts two threads: one writes load-test updates or rolls the statistics,
 * the other keeps table Datum at the clock and runs due setpoints. Both take DbLock around each
 * database step and end once the server stops running. ReadyJobs records versions and loads the
 * setpoints that EndJobs deletes. RunCommand carries out reboot, password reset and download mode;
 * a command that takes effect answers its client first and then ends in WarmStart.
 */
#include "app/appljobs.h"

#include <cstdio>
#include <cstring>

#include "app/applrules.h"
#include "app/setpoints.h"
#include "clients/client.h"
#include "drivers/flashdriver.h"
#include "plat/debug.h"
#include "plat/files.h"
#include "plat/portio.h"
#include "plat/reboot.h"
#include "plat/registry.h"
#include "plat/text.h"
#include "plat/time.h"
#include "server/debugout.h"
#include "server/serverenv.h"
#include "server/settings.h"
#include "server/strutil.h"
#include "server/tabsrv.h"
#include "server/testlog.h"
#include "sql/csql.h"
#include "sql/sqlerrors.h"
#include "sql/sqlstats.h"
#include "storage/colval.h"
#include "storage/dbtable.h"
#include "storage/pfile.h"
#include "storage/recindex.h"

namespace appl {

namespace {

constexpr DWORD kRebootWaitMs = 1000;
constexpr DWORD kDownloadWaitMs = 3000;
constexpr UCHAR kCmosDownload = 0x48;
constexpr UCHAR kDownloadOn = 0xAA;
constexpr size_t kUstIdMax = 20;

constexpr const char* kSysIni = "\\VarnFlash\\sys.ini";
constexpr const char* kSysProgOn = "\\VarnFlash\\sysprogon.ini";
constexpr const char* kSysProgOff = "\\VarnFlash\\sysprogoff.ini";
constexpr const char* kClipFile = "\\VarnFlash\\clipfile";
constexpr const char* kClipFileOff = "\\VarnFlash\\clipfileoff";
constexpr const char* kPwFile = "\\VarnFlash\\pwfile";
constexpr const char* kPwFileOff = "\\VarnFlash\\pwfileoff";
constexpr const char16_t* kSerial5 = u"Drivers\\BuiltIn\\Serial5";
constexpr const char16_t* kSerial7 = u"Drivers\\BuiltIn\\Serial7";

CServerEnv* gEnv = nullptr;

// Runs a statement of the server itself; a failure is traced with its text.
bool run(CSQL& sql, const char* stmt) {
    sql.doSQL(nullptr, stmt);
    // Error number 0xFF means success, the same number that sendOk sends with its "OK".
    if (sql.GetErrorNumber() == 0xFF) return true;
    print(DBG_ALWAYS, stmt, sql.GetErrorText());
    return false;
}

// A text from a driver goes between quotes of a statement: quote characters are left out.
void quoteSafe(const char* in, char* out, size_t size) {
    // One place is kept for the terminator, so size must be at least 1. With room enough, a'b|c
    // becomes abc.
    size_t n = 0;
    for (; *in && n + 1 < size; ++in)
        if (*in != '\'' && *in != '|') out[n++] = *in;
    out[n] = 0;
}

void versionRow(CSQL& sql, const char* what, const char* version) {
    char safe[64];
    quoteSafe(version, safe, sizeof safe);
    char stmt[160];
    snprintf(stmt, sizeof stmt, "UPDATE k7Info SET info = '%s' WHERE what = '%s';", safe, what);
    run(sql, stmt);
}

DWORD loadTestThread(void*) {
    tabsrv::Server& s = tabsrv::State();
    DWORD n = 1;
    while (s.running) {
        if (gEnv && gEnv->TestUpdateOn()) {
            // Gives other ready threads a turn between two steps, as the load test otherwise loops
            // without a pause.
            Sleep(0);
            EnterCriticalSection(&DbLock);
            if (s.sql) LoadTestStep(*s.sql, n);
            LeaveCriticalSection(&DbLock);
            ++n;
        } else {
            // Statistics are rolled only while the load test is off; the switch is read again on
            // each round.
            Sleep(kStatsTickMs);
            RollStatistics();
        }
    }
    return 0;
}

DWORD dateThread(void*) {
    // Read once at the start: without application tables the thread ends at once and does not look
    // again.
    if (!gSettings.applTables) return 0;
    tabsrv::Server& s = tabsrv::State();
    SYSTEMTIME st;
    GetLocalTime(&st);
    // Starting with the present second puts off the first DateStep update until the second
    // changes.
    WORD last = st.wSecond;
    while (s.running) {
        Sleep(kDateTickMs);
        EnterCriticalSection(&DbLock);
        if (s.sql) DateStep(*s.sql, &last);
        LeaveCriticalSection(&DbLock);
    }
    return 0;
}

bool fileExists(const char* path) { return GetFileAttributesW(k7::Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

// Sets or removes the key's unnamed default value. Switching on creates a missing key; when
// switching off, a missing key needs no work.
void setSerialValue(const char16_t* key, bool on) {
    HKEY k = nullptr;
    if (on) {
        DWORD disp = 0;
        LONG r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, &disp);
        if (r != ERROR_SUCCESS) {
            printErrorInt("RegCreateKey failed", static_cast<int>(r));
            return;
        }
        DWORD one = 1;
        r = RegSetValueExW(k, nullptr, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
        if (r != ERROR_SUCCESS) printErrorInt("RegSetValue failed", static_cast<int>(r));
    } else {
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_ALL_ACCESS, &k) != ERROR_SUCCESS) return;
        RegDeleteValueW(k, nullptr);
    }
    RegCloseKey(k);
}

// The client of the command: statements that the command runs itself have none.
CClient* gCommandClient = nullptr;

void sendOk(CSQL& sql) {
    if (CServerEnv* env = gEnv) env->Send(gCommandClient, "OK", 0xFF, kFlagLast);
    // what the command's own statements left must not become a second answer
    sql.GetView()->RemoveAll();
}

void reboot(CSQL& sql, const char* word) {
    if (!StrEqualNoCase(word, "UST")) return sql.SetResultText("Schluesselwort fehlt");
    sendOk(sql);
    // Leaves the answer time to reach the client before the restart ends the connection.
    Sleep(kRebootWaitMs);
    WarmStart();
}

bool writePassword(const char* password) {
    DeleteFile8(kPwFile);
    HANDLE h = CreateFileW(k7::Widen(kPwFile).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return printErrorInt("pwfile create failed", static_cast<int>(GetLastError()));
    // Each of the two lines holds a prefix character, up to 20 characters of the id and a newline,
    // 22 in all; twice that and the terminator make 45 bytes.
    char text[2 * (kUstIdMax + 2) + 1];
    int n = snprintf(text, sizeof text, "%s\n%s\n", password, password);
    DWORD written = 0;
    // A short write counts as a failure too.
    bool ok = n > 0 && WriteFile(h, text, static_cast<DWORD>(n), &written, nullptr) && written == static_cast<DWORD>(n);
    if (!ok) printErrorInt("pwfile write failed", static_cast<int>(GetLastError()));
    FlushFileBuffers(h);
    CloseHandle(h);
    // the password lives on only in the file
    memset(text, 0, sizeof text);
    return ok;
}

void resetPassword(CSQL& sql, const char* word) {
    if (!StrEqualNoCase(word, "PASSWORT")) return sql.SetResultText("Schluesselwort fehlt");
    // This runs on the command's own sql, so its rows stay in the view until sendOk or the error
    // path empties it.
    sql.doSQL(nullptr, "SELECT UST_ID FROM UST;");
    if (sql.GetErrorText()[0]) return;
    CDBTable* t = sql.GetTable();
    CColDef* col = t ? t->FindCol("UST_ID") : nullptr;
    CyaList* view = sql.GetView();
    if (!col || view->GetCount() == 0 || !t->GetFile() ||
        !t->GetFile()->ReadData(static_cast<CRecEntry*>(view->GetAt(0)), sql.GetTableValues())) {
        view->RemoveAll();
        sql.SetError(SQLERR_FREE_TEXT, "UST_ID not found");
        return;
    }
    char ust[CColVal::kTextRoom];
    sql.TableValue(col)->GetText(ust, sizeof ust);
    // Cut to 20 characters, the id fills the 22 bytes of password exactly, together with prefix
    // and terminator.
    ust[kUstIdMax] = 0;
    char password[kUstIdMax + 2];
    snprintf(password, sizeof password, "%c%.20s", gSettings.pwPrefix, ust);
    writePassword(password);
    memset(password, 0, sizeof password);
    sendOk(sql);
    WarmStart();
}

// The files themselves show the present mode. ON needs clipfile and moves it to clipfileoff, so a
// second ON finds nothing to do; OFF needs pwfileoff, which ON made, and removes it again. A call
// that changes nothing answers "OK" without a restart.
void downloadMode(CSQL& sql, const char* word) {
    bool on = StrEqualNoCase(word, "ON");
    if (!on && !StrEqualNoCase(word, "OFF")) return sql.SetResultText("Schluesselwort fehlt");
    bool switched = false;
    if (on && fileExists(kClipFile)) {
        DeleteFile8(kSysIni);
        CopyFile8(kSysProgOn, kSysIni);
        // Copy first, then delete: the copy is what OFF later restores clipfile from.
        CopyFile8(kClipFile, kClipFileOff);
        DeleteFile8(kClipFile);
        CopyFile8(kPwFile, kPwFileOff);
        // Port 0x70 selects the CMOS cell that the following write to port 0x71 fills, so the two
        // must stay together in this order.
        WRITE_PORT_UCHAR(k7::portio::Port(0x70), kCmosDownload);
        WRITE_PORT_UCHAR(k7::portio::Port(0x71), kDownloadOn);
        setSerialValue(kSerial7, true);
        setSerialValue(kSerial5, false);
        switched = true;
    } else if (!on && fileExists(kPwFileOff)) {
        DeleteFile8(kSysIni);
        CopyFile8(kSysProgOff, kSysIni);
        CopyFile8(kClipFileOff, kClipFile);
        DeleteFile8(kClipFileOff);
        CopyFile8(kPwFileOff, kPwFile);
        DeleteFile8(kPwFileOff);
        WRITE_PORT_UCHAR(k7::portio::Port(0x70), kCmosDownload);
        WRITE_PORT_UCHAR(k7::portio::Port(0x71), 0x00);
        // The reverse of ON: Serial5 gets its value back and Serial7 loses it.
        setSerialValue(kSerial5, true);
        setSerialValue(kSerial7, false);
        switched = true;
    }
    if (!switched) {
        // nothing to restart for: the answer is the statement's own, and the only one
        sql.SetResultText("OK");
        return;
    }
    sendOk(sql);
    Sleep(kDownloadWaitMs);
    // The commit must stand before WarmStart, as the restart leaves no later chance for it.
    flashdrv::Commit();
    WarmStart();
}

}  // namespace

bool StartJobs(CServerEnv* env) {
    // Set before the threads start, since loadTestThread reads it.
    gEnv = env;
    bool ok = tabsrv::startThread(loadTestThread, nullptr);
    // The call stands left of the &&, so the second thread is started even when the first one
    // failed.
    return tabsrv::startThread(dateThread, nullptr) && ok;
}

void ReadyJobs(CSQL& sql) {
    tabsrv::Server& s = tabsrv::State();
    versionRow(sql, "Tabsrv", tabsrv::kVersion);
    char version[32];
    bool got = s.reqDrv.GetVersion(version, sizeof version);
    if (!got) {
        char line[64];
        snprintf(line, sizeof line, "reqdrv get version failed, handle %p, error", s.reqDrv.Handle());
        printErrorLoggedInt(line, static_cast<int>(GetLastError()));
    }
    // under the test-log switch of "#log+", like the lines of TCP clients
    PutTestLog(s.testLogOn, got && version[0] ? "reqdrv version read" : "reqdrv version missing");
    versionRow(sql, "reqdrv", version);
    if (!s.hwDrv.GetVersion(version, sizeof version)) printErrorLogged("HWD get version failed");
    versionRow(sql, "HWD", version);
    if (gSettings.applTables) LoadSetpoints(sql);
}

void EndJobs() { DeleteSetpoints(); }

void LoadTestStep(CSQL& sql, DWORD n) {
    char stmt[160];
    snprintf(stmt, sizeof stmt,
             "UPDATE TEST SET PStr = '%d ***************************************************************************' "
             "WHERE _ID = 5;",
             static_cast<int>(n));
    // The result is not looked at: a failed step goes untraced and the next one simply tries
    // again.
    sql.doSQL(nullptr, stmt);
}

void RollStatistics() {
    tabsrv::StatementStats& st = tabsrv::Statements();
    // Reading and zeroing in one atomic step loses no statement counted in between.
    DWORD last = st.currentSecond.exchange(0);
    st.lastSecond = last;
    if (last > st.highest) st.highest = last;
}

bool DateStep(CSQL& sql, WORD* lastSecond) {
    SYSTEMTIME st;
    GetLocalTime(&st);
    // The caller may tick faster than once a second: with *lastSecond at 7, calls during second 7
    // do nothing, and the first one in second 8 writes the row.
    if (st.wSecond == *lastSecond) return false;
    *lastSecond = st.wSecond;
    char stmt[200];
    snprintf(stmt, sizeof stmt,
             "UPDATE Datum SET Jahr = %d, Monat = %d, Tag = %d, Stunde = %d, Minute = %d, Sekunde = %d, "
             "Wochentag = %d, KW = 0;",
             st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, st.wDayOfWeek);
    sql.doSQL(nullptr, stmt);
    // Made from the same clock reading as the Datum row, so the setpoints are judged by the local
    // time just written there.
    FILETIME ft{};
    SystemTimeToFileTime(&st, &ft);
    RunDueSetpoints(sql, k7::FileTimeValue(ft));
    return true;
}

void RunCommand(CSQL& sql, AppCommand cmd, const char* word) {
    // Taken before the command starts, because resetPassword runs a SELECT with a null client on
    // the same sql, yet sendOk must still reach the sender.
    gCommandClient = sql.GetClient();
    switch (cmd) {
    case AppCommand::Reboot:
        reboot(sql, word);
        break;
    case AppCommand::Reset:
        resetPassword(sql, word);
        break;
    case AppCommand::DownloadMode:
        downloadMode(sql, word);
        break;
    }
    // Cleared so that no later answer goes to a client that may be gone.
    gCommandClient = nullptr;
}

void WarmStart() {
    // Index first, then data, as in downloadMode; both writes have to be done before the reboot
    // request below.
    WRITE_PORT_UCHAR(k7::portio::Port(0x70), 0x0F);
    WRITE_PORT_UCHAR(k7::portio::Port(0x71), 0x00);
    DbgPrint("Tabsrv: warm start\r\n");
    Sleep(kRebootWaitMs);
    KernelIoControl(IOCTL_HAL_REBOOT, nullptr, 0, nullptr, 0, nullptr);
}

}  // namespace appl
