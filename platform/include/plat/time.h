// Calendar time of the controller: SYSTEMTIME and FILETIME, local and system time. The controller's
// clock is the platform clock plus an offset kept under the root; setting it never changes the
// Linux clock. Local time follows the time zone of the Linux machine.
#pragma once

#include "plat/types.h"

struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};
using LPSYSTEMTIME = SYSTEMTIME*;

struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};
using LPFILETIME = FILETIME*;

void GetSystemTime(SYSTEMTIME* st);
void GetLocalTime(SYSTEMTIME* st);
BOOL SetSystemTime(const SYSTEMTIME* st);
BOOL SetLocalTime(const SYSTEMTIME* st);

// Refuses invalid dates (month 0 or 13, 30 February, hour 24, year before 1601, ...) with FALSE and
// ERROR_INVALID_PARAMETER. wDayOfWeek is ignored on input and computed on output.
BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft);
BOOL FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st);
BOOL FileTimeToLocalFileTime(const FILETIME* ft, FILETIME* local);
BOOL LocalFileTimeToFileTime(const FILETIME* local, FILETIME* ft);
LONG CompareFileTime(const FILETIME* a, const FILETIME* b);

namespace k7 {
// 100-ns units since 1601 <-> FILETIME.
inline uint64_t FileTimeValue(const FILETIME& ft) {
    return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}
inline FILETIME MakeFileTime(uint64_t v) {
    return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}
// FILETIME of a Linux time (seconds and nanoseconds since 1970) and back.
uint64_t UnixToFileTime(int64_t sec, long nsec);
void FileTimeToUnix(uint64_t ft, int64_t* sec, long* nsec);
}  // namespace k7
