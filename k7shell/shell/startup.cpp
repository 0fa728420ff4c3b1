/*
 * Brings the shell up in a fixed order and then stays in the accept loop until it ends. Settings
 * come first because they set the zone mask that decides which later traces appear. The flash
 * folder is found next, since the sys.ini programs and the process watch both take it from the
 * shared state. Connections are accepted only after these steps, and both ways out of the main
 * sequence pass through the same clean-up.
 */
#include "startup.h"

#include <cstring>

#include "autostart.h"
#include "connection.h"
#include "cregistry.h"
#include "netcmds.h"
#include "plat/debug.h"
#include "plat/portio.h"
#include "plat/registry.h"
#include "plat/text.h"
#include "plugins.h"
#include "processwatch.h"
#include "shell.h"

namespace k7shell {
namespace {

const WCHAR kShellKey[] = u"\\Software\\Varnolt\\k7shell";
const WCHAR kZonesKey[] = u"\\Software\\Varnolt\\Zones\\k7shell";

// Tells two failures apart: *opened says whether the key exists, the result whether it gave a
// usable, non-empty name. On false the content of folder must not be used.
bool readFolderName(const WCHAR* keyPath, WCHAR* folder, size_t size, bool* opened) {
    HKEY key = nullptr;
    *opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, &key) == ERROR_SUCCESS;
    if (!*opened) return false;
    DWORD type = 0;
    DWORD bytes = static_cast<DWORD>(size * sizeof(WCHAR));
    LONG rc = RegQueryValueExW(key, u"FolderName", nullptr, &type, reinterpret_cast<LPBYTE>(folder), &bytes);
    bool ok = true;
    if (rc == ERROR_MORE_DATA) {
        Dbg(kZoneTrace, "Buffer too small\r\n");
        ok = false;
    } else if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ) || bytes < sizeof(WCHAR)) {
        Dbg(kZoneTrace, "Can't read key\r\n");
        ok = false;
    } else {
        // The value need not end in a zero, so the last stored character is overwritten with one.
        // "VarnFlash" stored with its terminator has 20 bytes, thus 10 characters, and index 9 is
        // set.
        folder[std::min<size_t>(bytes / sizeof(WCHAR), size) - 1] = 0;
        if (!folder[0]) ok = false;
    }
    if (RegCloseKey(key) != ERROR_SUCCESS) {
        Dbg(kZoneTrace, "Can't close key\r\n");
        ok = false;
    }
    return ok;
}

// A plug-in may still run in a client thread that did not end in time: its library stays loaded.
void cleanup() {
    if (CleanupConnections()) UnloadPlugins();
}

}  // namespace

// Each local starts with the default that remains when the registry has no such value.
void ReadSettings() {
    DWORD mask = kDefaultZoneMask;
    CRegistry zones(HKEY_LOCAL_MACHINE, kZonesKey);
    zones.Get(u"zonemask", mask);
    Shell().zoneMask.store(mask);
    DWORD local = 0;
    CRegistry shell(HKEY_LOCAL_MACHINE, kShellKey);
    shell.Get(u"UseLocalTime", local);
    Shell().useLocalTime.store(local);
}

void FindFlashFolder(WCHAR* folder, size_t size) {
    WCHAR found[MAX_PATH];
    bool opened = false;
    bool ok = readFolderName(u"\\Drivers\\BuiltIn\\TrueFFS", found, MAX_PATH, &opened);
    // The second key is tried only when the first cannot be opened; a first key that opens but
    // gives no usable name leads to the default.
    if (!opened) ok = readFolderName(u"\\Drivers\\BuiltIn\\VarnFlash", found, MAX_PATH, &opened);
    if (!opened) Dbg(kZoneTrace, "Can't open key\r\n");
    if (!ok) {
        Dbg(kZoneTrace, "WinMain can't get sys.ini path, use default.\r\n");
        k7::FormatW(folder, size, u"VarnFlash");
        return;
    }
    k7::FormatW(folder, size, u"%s", found);
}

bool SysIniStepsAllowed() {
    DWORD throughDip = 0;
    CRegistry shell(HKEY_LOCAL_MACHINE, kShellKey);
    shell.Get(u"SysIniThroughDip", throughDip);
    if (throughDip == 0) return true;
    WRITE_PORT_UCHAR(k7::portio::Port(0xEA), 1);
    UCHAR dip = READ_PORT_UCHAR(k7::portio::Port(0xEB));
    // Locked only when bits 0, 1 and 3 are all set: 0x0F gives 0x0B and locks, 0x0A stays 0x0A and
    // allows. Bit 2 and the upper bits do not count.
    return (dip & 0x0B) != 0x0B;
}

int ShellMain() {
    ReadSettings();
    Dbg(kZoneTrace, "Start\r\n");
    DbgInit("K7Shell");

    if (!StartSocketThread(kShellPort)) Dbg(kZoneTrace, "*** can't start the socket thread\r\n");
    FindFlashFolder(Shell().flashFolder, MAX_PATH);
    Dbg(kZoneTrace, "Flash folder: %S\r\n", Shell().flashFolder);
    // The update procedure comes here once the shell has it.
    if (SysIniStepsAllowed()) {
        // The copies listed in sys.ini, once the shell has them, come before the programs start.
        StartRegistryPrograms();
        // Runs after the registry programs; the DIP switch rule above holds back both groups, not
        // just this one.
        StartSysIniPrograms(Shell().flashFolder);
    } else {
        Dbg(kZoneTrace, "sys.ini steps locked by DIP switch\r\n");
    }
    if (!StartProcessWatch(Shell().flashFolder)) Dbg(kZoneTrace, "*** can't start the process watch\r\n");
    // The IP lookup service starts here once the shell has it.

    Dbg(kZoneWait, "k7Shell waiting for Link\r\n");
    // The socket thread started above has to supply this socket, so nothing below runs before it
    // is there.
    CSock* listener = WaitForListeningSocket();
    if (!listener->Listen()) {
        Dbg(kZoneTrace, "WinMain listening on socket failed\r\n");
        cleanup();
        return 1;
    }
    CreateAcceptEvent();

    char own[300];
    if (OwnAddressText(own, sizeof own))
        Dbg(kZoneWait, "k7Shell waiting for connection on %s\r\n", own);
    else
        Dbg(kZoneWait, "k7Shell waiting for connection (can't read IP_Adress)\r\n");

    AcceptLoop(listener);
    cleanup();
    Dbg(kZoneTrace, "Exit\r\n");
    return 0;
}

}  // namespace k7shell
