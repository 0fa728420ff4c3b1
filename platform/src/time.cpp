#include "plat/time.h"

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>

#include "plat/clock.h"

namespace k7 {
namespace {

constexpr int64_t kEpochDiffSec = 11644473600LL;  // 1601 -> 1970
constexpr uint64_t kTicksPerMs = 10000;

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int daysIn(int y, int m) {
    static const int d[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : d[m - 1];
}

// Days since 1601-01-01 of a date (proleptic Gregorian).
int64_t daysFrom1601(int y, int m, int d) {
    int64_t yy = y - 1601;
    int64_t days = yy * 365 + yy / 4 - yy / 100 + yy / 400;
    for (int i = 1; i < m; i++) days += daysIn(y, i);
    return days + d - 1;
}

void msToSystemTime(int64_t ms, SYSTEMTIME* st) {
    int64_t days = ms / 86400000;
    int64_t rem = ms % 86400000;
    st->wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
    // 400-year cycles have 146097 days
    int64_t cycles = days / 146097;
    days %= 146097;
    int y = 1601 + static_cast<int>(cycles) * 400;
    for (;;) {
        int len = leap(y) ? 366 : 365;
        if (days < len) break;
        days -= len;
        y++;
    }
    int m = 1;
    while (days >= daysIn(y, m)) {
        days -= daysIn(y, m);
        m++;
    }
    st->wYear = static_cast<WORD>(y);
    st->wMonth = static_cast<WORD>(m);
    st->wDay = static_cast<WORD>(days + 1);
    st->wHour = static_cast<WORD>(rem / 3600000);
    st->wMinute = static_cast<WORD>(rem / 60000 % 60);
    st->wSecond = static_cast<WORD>(rem / 1000 % 60);
    st->wMilliseconds = static_cast<WORD>(rem % 1000);
}

bool validSystemTime(const SYSTEMTIME* st) {
    if (st->wYear < 1601 || st->wYear > 30827) return false;
    if (st->wMonth < 1 || st->wMonth > 12) return false;
    if (st->wDay < 1 || st->wDay > daysIn(st->wYear, st->wMonth)) return false;
    if (st->wHour > 23 || st->wMinute > 59 || st->wSecond > 59 || st->wMilliseconds > 999) return false;
    return true;
}

int64_t systemTimeToMs(const SYSTEMTIME* st) {
    return daysFrom1601(st->wYear, st->wMonth, st->wDay) * 86400000 + st->wHour * 3600000LL +
           st->wMinute * 60000LL + st->wSecond * 1000LL + st->wMilliseconds;
}

// localtime_r keeps the zone it found first; a program (or test) that changes TZ later must see the
// new zone. tzset runs again only when TZ changed, as it reads the zone file each time TZ is unset.
void followZone() {
    static std::mutex mu;
    static std::string last;
    static bool known = false;
    std::lock_guard<std::mutex> l(mu);
    const char* tz = getenv("TZ");
    std::string now = tz ? std::string("=") + tz : std::string();
    if (known && now == last) return;
    tzset();
    last = now;
    known = true;
}

// Offset of local time from UTC in ms at the UTC instant `utcMs` (ms since 1601).
int64_t localBiasMs(int64_t utcMs) {
    // Floor division: instants before 1970 round down to their second, as the zone sees them.
    int64_t sec = utcMs / 1000 - (utcMs % 1000 < 0 ? 1 : 0);
    time_t t = static_cast<time_t>(sec - kEpochDiffSec);
    followZone();
    struct tm lt;
    if (!localtime_r(&t, &lt)) return 0;
    return static_cast<int64_t>(lt.tm_gmtoff) * 1000;
}

// UTC of a local time: the bias that holds at the UTC instant found must be the one used. Near a
// change of the bias the first guess may be off; the second candidate then fits. A local time that
// the change skips fits neither and takes the bias in force before the change (so it reads as the
// time after the change); a repeated local time takes the first candidate that fits.
int64_t localToUtcMs(int64_t localMs) {
    int64_t b1 = localBiasMs(localMs - localBiasMs(localMs));
    int64_t u1 = localMs - b1;
    if (localBiasMs(u1) == b1) return u1;
    int64_t b2 = localBiasMs(u1);
    int64_t u2 = localMs - b2;
    if (localBiasMs(u2) == b2) return u2;
    // skipped: the smaller bias belongs to the time before the change
    return localMs - std::min(b1, b2);
}

}  // namespace

uint64_t UnixToFileTime(int64_t sec, long nsec) {
    return static_cast<uint64_t>((sec + kEpochDiffSec) * 10000000LL + nsec / 100);
}

void FileTimeToUnix(uint64_t ft, int64_t* sec, long* nsec) {
    int64_t s = static_cast<int64_t>(ft / 10000000ULL) - kEpochDiffSec;
    *sec = s;
    *nsec = static_cast<long>(ft % 10000000ULL) * 100;
}

}  // namespace k7

using namespace k7;

void GetSystemTime(SYSTEMTIME* st) {
    if (st) msToSystemTime(clock::ControllerUtcMs(), st);
}

void GetLocalTime(SYSTEMTIME* st) {
    if (!st) return;
    int64_t utc = clock::ControllerUtcMs();
    msToSystemTime(utc + localBiasMs(utc), st);
}

BOOL SetSystemTime(const SYSTEMTIME* st) {
    if (!st || !validSystemTime(st)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!clock::SetControllerUtcMs(systemTimeToMs(st))) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return TRUE;
}

BOOL SetLocalTime(const SYSTEMTIME* st) {
    if (!st || !validSystemTime(st)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!clock::SetControllerUtcMs(localToUtcMs(systemTimeToMs(st)))) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft) {
    if (!st || !ft || !validSystemTime(st)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *ft = MakeFileTime(static_cast<uint64_t>(systemTimeToMs(st)) * kTicksPerMs);
    return TRUE;
}

BOOL FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st) {
    if (!ft || !st) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    uint64_t v = FileTimeValue(*ft);
    if (v >= 0x8000000000000000ULL) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    msToSystemTime(static_cast<int64_t>(v / kTicksPerMs), st);
    return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME* ft, FILETIME* local) {
    if (!ft || !local) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    int64_t v = static_cast<int64_t>(FileTimeValue(*ft));
    *local = MakeFileTime(static_cast<uint64_t>(v + localBiasMs(v / 10000) * 10000));
    return TRUE;
}

BOOL LocalFileTimeToFileTime(const FILETIME* local, FILETIME* ft) {
    if (!ft || !local) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    int64_t v = static_cast<int64_t>(FileTimeValue(*local));
    int64_t utcMs = localToUtcMs(v / 10000);
    *ft = MakeFileTime(static_cast<uint64_t>(utcMs * 10000 + v % 10000));
    return TRUE;
}

LONG CompareFileTime(const FILETIME* a, const FILETIME* b) {
    uint64_t x = FileTimeValue(*a), y = FileTimeValue(*b);
    return x < y ? -1 : x > y ? 1 : 0;
}
