// "delfile", "makedir", "deldir" and "filedt": the rest of the line names a path of the controller.
#include <cstdio>

#include "commands.h"
#include "k7utils.h"
#include "plat/files.h"
#include "plat/time.h"
#include "shell.h"

namespace k7shell {
namespace {

void widePath(const char* rest, WCHAR* path) { c2t(path, rest, MAX_PATH); }

// A short decimal number; false when there is none or it does not fit.
bool number(const WCHAR*& p, WORD* v) {
    int digits = 0;
    unsigned n = 0;
    while (*p >= u'0' && *p <= u'9') {
        n = n * 10 + static_cast<unsigned>(*p++ - u'0');
        if (++digits > 5 || n > 0xFFFF) return false;
    }
    *v = static_cast<WORD>(n);
    return digits > 0;
}

bool expect(const WCHAR*& p, WCHAR c) {
    if (*p != c) return false;
    ++p;
    return true;
}

}  // namespace

int CmdDelFile(CSession&, const char* rest) {
    WCHAR path[MAX_PATH];
    widePath(rest, path);
    if (DeleteFileW(path)) return 1;
    Dbg(kZoneCommand, "*** deleting file failed\r\n");
    return 0;
}

int CmdMakeDir(CSession&, const char* rest) {
    WCHAR path[MAX_PATH];
    widePath(rest, path);
    if (CreateDirectoryW(path, nullptr)) return 1;
    Dbg(kZoneCommand, "*** creating directory failed\r\n");
    return 0;
}

int CmdDelDir(CSession&, const char* rest) {
    WCHAR path[MAX_PATH];
    widePath(rest, path);
    if (RemoveDirectoryW(path)) return 1;
    Dbg(kZoneCommand, "*** deleting directory failed\r\n");
    return 0;
}

// filedt <path> DD.MM.YYYY hh:mm:ss
int CmdFileDt(CSession& s, const char* rest) {
    WCHAR line[kWordMax + 1];
    c2t(line, rest, kWordMax + 1);
    WCHAR path[MAX_PATH];
    const WCHAR* p = skipSpaces(line);
    int n = 0;
    while (*p && *p != u' ' && *p != u'\t') {
        if (n < MAX_PATH - 1) path[n++] = *p;
        ++p;
    }
    path[n] = 0;

    SYSTEMTIME t{};
    p = skipSpaces(p);
    bool parsed = number(p, &t.wDay) && expect(p, u'.') && number(p, &t.wMonth) && expect(p, u'.') &&
                  number(p, &t.wYear);
    p = skipSpaces(p);
    parsed = parsed && number(p, &t.wHour) && expect(p, u':') && number(p, &t.wMinute) && expect(p, u':') &&
             number(p, &t.wSecond);

    HANDLE h = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        s.Sendf("file %S not found\r\n", path);
        return 0;
    }
    // The time is taken as given: no time-zone conversion.
    FILETIME ft;
    bool ok = parsed && SystemTimeToFileTime(&t, &ft) && SetFileTime(h, &ft, &ft, &ft);
    if (ok) FlushFileBuffers(h);
    CloseHandle(h);
    if (!ok) {
        s.Sendf("not able to set date/time for file %S\r\n", path);
        return 0;
    }
    s.Sendf("set date/time for file %S ", path);
    return 1;
}

}  // namespace k7shell
