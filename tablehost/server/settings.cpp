/*
 * Finds the settings file and reads the server's keywords from it in one pass: the first token of
 * a line selects the setting, the next one gives its value where it has one. Lines with other
 * keywords are skipped.
 */
#include "server/settings.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "plat/debug.h"
#include "server/debugout.h"
#include "server/strutil.h"
#include "server/textfile.h"

ServerSettings gSettings;

namespace tabsrv {

namespace {
constexpr const char* kApplName = "Ombrel7";
// Tried in this order; the first that opens wins.
constexpr const char* kCandidates[] = {"VarnFlash\\DBSchema.txt", "Windows\\DBSchema.txt", "DBSchema.txt"};
}  // namespace

// The caller owns the returned file; null means that none opened or memory ran out.
CTextFile* OpenSettingsFile() {
    for (const char* path : kCandidates) {
        CTextFile* f = new (std::nothrow) CTextFile;
        if (!f) return nullptr;
        if (f->Open(path)) return f;
        delete f;
    }
    return nullptr;
}

void ReadSettings(CTextFile* file, ServerSettings* s) {
    // Clears texts and switches in one go, which requires ServerSettings to stay plain data.
    memset(s, 0, sizeof *s);
    s->pwPrefix = kDefaultPwPrefix;
    char word[64];
    char value[64];
    while (!file->AtEnd()) {
        file->GetToken(word, sizeof word);
        if (StrEqual(word, "DIR_DATA")) {
            file->GetToken(s->dataDir, sizeof s->dataDir);
        } else if (StrEqual(word, "RETAIL")) {
            s->kernelDebug = true;
            // Takes effect at once, not after the loop. The call sets both outputs, so the other
            // one's current state goes along.
            SetDebugOutputs(s->kernelDebug, s->dbgLib);
        } else if (StrEqual(word, "DBGMSG")) {
            s->dbgLib = true;
            DbgInit("Tabs");
            SetDebugOutputs(s->kernelDebug, s->dbgLib);
            print(DBG_ALWAYS, "Debug output started");
        } else if (StrEqual(word, "WINSOCK")) {
            s->winsock = true;
        } else if (StrEqual(word, "SERIAL")) {
            file->GetToken(s->serialPort, sizeof s->serialPort);
        } else if (StrEqual(word, "APPL")) {
            file->GetToken(value, sizeof value);
            if (StrEqual(value, kApplName)) s->applTables = true;
        } else if (StrEqual(word, "PWPREFIX")) {
            // part of a password: never echoed
            file->GetToken(value, sizeof value);
            // Only the first character counts; an empty value keeps the default.
            if (value[0]) s->pwPrefix = value[0];
        } else if (StrEqual(word, "DATABASE")) {
            file->GetToken(s->database, sizeof s->database);
        }
        file->NextLine();
    }
    // Back to the start, so the caller can read the same file again.
    file->SetPos(0);

    // Printed after the loop, so that an output switched on by a late line still shows every
    // value.
    print(DBG_ALWAYS, "DATABASE", s->database);
    printInt(DBG_ALWAYS, "RETAIL", s->kernelDebug ? 1 : 0);
    printInt(DBG_ALWAYS, "DBGMSG", s->dbgLib ? 1 : 0);
    printInt(DBG_ALWAYS, "WINSOCK", s->winsock ? 1 : 0);
    print(DBG_ALWAYS, "SERIAL", s->serialPort);
    if (s->applTables) print(DBG_ALWAYS, "APPL", kApplName);
}

}  // namespace tabsrv
