// ServerSettings: the configuration lines of DBSchema.txt (data folder, debug outputs, client links,
// database name, application tables), read once at start by the same scanner that then reads the
// schema. One record for the process, written only while the server starts.
#pragma once

#include <cstddef>

class CTextFile;

struct ServerSettings {
    char dataDir[64];     // DIR_DATA
    bool kernelDebug;     // RETAIL
    bool dbgLib;          // DBGMSG
    bool winsock;         // WINSOCK
    char serialPort[8];   // SERIAL, without the colon
    char database[100];   // DATABASE
    bool applTables;      // APPL with the exact value "Ombrel7"
    char pwPrefix;        // PWPREFIX: first character of the password that RESET PASSWORT writes
};

extern ServerSettings gSettings;

// The password prefix until a PWPREFIX line names another.
constexpr char kDefaultPwPrefix = 'K';

namespace tabsrv {

// Opens the first of "VarnFlash\DBSchema.txt", "Windows\DBSchema.txt", "DBSchema.txt" that can be
// read; null when there is none.
CTextFile* OpenSettingsFile();
// Zero-fills the settings, reads every settings line of the file (switching the debug outputs as
// they are named), echoes them to the debug output and sets the reader back to the start.
void ReadSettings(CTextFile* file, ServerSettings* settings);

}  // namespace tabsrv
