/*
 * Starts two numbered groups of programs, one from the registry and one from sys.ini, through
 * StartProgram. Both loops walk all their numbers, so a gap in the numbering or a failed start
 * does not end the group. The calls run one after the other in the caller's thread, which
 * therefore waits through the pause after every attempt.
 */
#include "autostart.h"

#include <cstring>

#include "connection.h"
#include "cregistry.h"
#include "getsetting.h"
#include "plat/sync.h"
#include "plat/text.h"
#include "processes.h"
#include "shell.h"

namespace k7shell {
namespace {

constexpr DWORD kPauseAfterStartMs = 100;

}  // namespace

void StartRegistryPrograms() {
    Dbg(kZoneTrace, "Start files defined in registry\r\n");
    CRegistry key(HKEY_LOCAL_MACHINE, u"\\Software\\Varnolt\\k7shell\\AutoStart");
    if (!key.IsOpen()) return;
    for (int n = 0; n <= 99; ++n) {
        WCHAR name[16];
        WCHAR program[MAX_PATH];
        DWORD size = sizeof program;
        k7::FormatW(name, 16, u"Launch%02d", n);
        // An entry that is absent or empty is passed over without a pause. Number 7 reads Launch07
        // here and Param07 below.
        if (!key.Get(name, program, size) || !program[0]) continue;
        WCHAR params[MAX_PATH];
        size = sizeof params;
        k7::FormatW(name, 16, u"Param%02d", n);
        // Parameters are optional: without them the program gets an empty text.
        if (!key.Get(name, params, size)) params[0] = 0;
        Dbg(kZoneTrace, "AutoStart Start File: %S Parms: %S\r\n", program, params);
        if (!StartProgram(program, params)) {
            Dbg(kZoneTrace, "AutoStart Start File: %S Error: 0x%08x\r\n", program, static_cast<unsigned>(GetLastError()));
            SendToClient("*** failed to start process\r\n");
        }
        Sleep(kPauseAfterStartMs);
    }
}

void StartSysIniPrograms(const WCHAR* flashFolder) {
    Dbg(kZoneTrace, "StartFiles+++ Start files defined in Sys.ini\r\n");
    char ini[MAX_PATH];
    k7::Format(ini, sizeof ini, "\\%S\\sys.ini", flashFolder);
    for (int n = 1; n <= 99; ++n) {
        char key[16];
        char value[kSettingMax + 1];
        k7::Format(key, sizeof key, "Launch%02d", n);
        if (!GetSetting(value, ini, "Autostart", key)) continue;
        char program[2 * MAX_PATH];
        // A backslash anywhere in the value makes it a full path that is used as it stands.
        // Otherwise "app.exe" with the folder "VarnFlash" becomes "\VarnFlash\app.exe".
        if (strchr(value, '\\'))
            k7::Format(program, sizeof program, "%s", value);
        else
            k7::Format(program, sizeof program, "\\%S\\%s", flashFolder, value);
        char params[kSettingMax + 1];
        k7::Format(key, sizeof key, "Param%02d", n);
        if (!GetSetting(params, ini, "Autostart", key)) params[0] = 0;
        Dbg(kZoneTrace, "AutoStart() execute %s with parameter '%s'\r\n", program, params);
        if (!StartProgram(k7::Widen(program).c_str(), k7::Widen(params).c_str()))
            Dbg(kZoneTrace, "AutoStart() execution failed for file %s Error: 0x%08x\r\n", program,
                static_cast<unsigned>(GetLastError()));
        // Reached after a failure too, so starts are at least this far apart.
        Sleep(kPauseAfterStartMs);
    }
    Dbg(kZoneTrace, "StartFiles---\r\n");
}

}  // namespace k7shell
