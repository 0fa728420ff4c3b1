// "clock get" and "clock set hh:mm:ss DD.MM.YYYY": the controller's clock, as local time or system
// time by the "UseLocalTime" setting.
#include "commands.h"
#include "plat/time.h"
#include "shell.h"

namespace k7shell {
namespace {

bool number(const char*& p, WORD* v) {
    int digits = 0;
    unsigned n = 0;
    while (*p >= '0' && *p <= '9') {
        n = n * 10 + static_cast<unsigned>(*p++ - '0');
        if (++digits > 5 || n > 0xFFFF) return false;
    }
    *v = static_cast<WORD>(n);
    return digits > 0;
}

bool expect(const char*& p, char c) {
    if (*p != c) return false;
    ++p;
    return true;
}

const char* blanks(const char* p) {
    while (*p == ' ' || *p == '\t') ++p;
    return p;
}

}  // namespace

int CmdClock(CSession& s, const char* rest) {
    char sub[kWordMax + 1];
    const char* p = blanks(rest);
    int n = 0;
    while (*p && *p != ' ' && *p != '\t') {
        if (n < kWordMax) sub[n++] = *p;
        ++p;
    }
    sub[n] = 0;
    const bool local = Shell().useLocalTime.load() != 0;

    if (SameNoCase(sub, "get")) {
        SYSTEMTIME t;
        if (local)
            GetLocalTime(&t);
        else
            GetSystemTime(&t);
        s.Sendf("%02d.%02d.%d %02d:%02d:%02d\r\n", t.wDay, t.wMonth, t.wYear, t.wHour, t.wMinute, t.wSecond);
        return 1;
    }
    if (!SameNoCase(sub, "set")) return 0;

    SYSTEMTIME t{};
    p = blanks(p);
    bool parsed = number(p, &t.wHour) && expect(p, ':') && number(p, &t.wMinute) && expect(p, ':') &&
                  number(p, &t.wSecond);
    p = blanks(p);
    parsed = parsed && number(p, &t.wDay) && expect(p, '.') && number(p, &t.wMonth) && expect(p, '.') &&
             number(p, &t.wYear);
    if (!parsed) {
        Dbg(kZoneCommand, "*** clock set: time and date expected as hh:mm:ss DD.MM.YYYY\r\n");
        return 0;
    }
    Dbg(kZoneCommand, "Time set to: %02d.%02d.%d %02d:%02d:%02d\r\n", t.wDay, t.wMonth, t.wYear, t.wHour, t.wMinute,
        t.wSecond);
    // A time the clock refuses (25:00:00, 31.02.) is reported, not passed off as set.
    return (local ? SetLocalTime(&t) : SetSystemTime(&t)) ? 1 : 0;
}

}  // namespace k7shell
