/*
 * Exercises date conversion, time zones and clock setting through small helpers that turn
 * SYSTEMTIME values into 64-bit counts of 100 ns and into text. Expected and actual times are
 * compared as such counts or as text, so a mismatch prints a readable date. Checks that depend on
 * a time zone run in a child process, because TZ belongs to the whole process; the child's return
 * value carries the verdict, with 0 for success. The clock-setting test works inside a scratch
 * root and shows that processes of that root share one clock while the Linux clock stays as it
 * was.
 */
#include "plat/time.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "plat/clock.h"
#include "testutil.h"

using k7test::RunInChild;

namespace {

// Does no range check, so the tests can also build impossible dates such as month 13. The day of
// week stays 0, whatever the date.
SYSTEMTIME St(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
    SYSTEMTIME t{};
    t.wYear = static_cast<WORD>(y);
    t.wMonth = static_cast<WORD>(mo);
    t.wDay = static_cast<WORD>(d);
    t.wHour = static_cast<WORD>(h);
    t.wMinute = static_cast<WORD>(mi);
    t.wSecond = static_cast<WORD>(s);
    t.wMilliseconds = static_cast<WORD>(ms);
    return t;
}

// The day of week is left out of the text, so two times that differ only there compare as equal;
// tests that care check wDayOfWeek separately.
std::string Text(const SYSTEMTIME& t) {
    char b[64];
    snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d.%03d", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
             t.wSecond, t.wMilliseconds);
    return b;
}

uint64_t Ft(const SYSTEMTIME& t) {
    FILETIME ft{};
    // EXPECT rather than ASSERT, because a function that returns a value cannot use ASSERT. After
    // a failure the test goes on with whatever ft holds, which starts as zero.
    EXPECT_TRUE(SystemTimeToFileTime(&t, &ft)) << Text(t);
    return k7::FileTimeValue(ft);
}

SYSTEMTIME FromFt(uint64_t v) {
    FILETIME ft = k7::MakeFileTime(v);
    SYSTEMTIME t{};
    EXPECT_TRUE(FileTimeToSystemTime(&ft, &t));
    return t;
}

// 3600 seconds times 10,000,000 units per second gives 36,000,000,000.
constexpr uint64_t kHour = 36000000000ULL;  // in 100 ns

}  // namespace

TEST(FileTime, RoundTripAndDayOfWeek) {
    struct Case {
        SYSTEMTIME st;
        uint64_t ft;  // 0: not checked
        // 0 is Sunday and -1 means not checked. 1 January 1970 was a Thursday, hence 4.
        int dayOfWeek;
    } cases[] = {
        {St(1601, 1, 1), 0, 1},
        {St(1970, 1, 1), 116444736000000000ULL, 4},
        {St(1999, 12, 31, 23, 59, 59, 999), 0, 5},
        {St(2000, 2, 29, 12), 0, 2},
        {St(2000, 3, 1), 0, 3},
        {St(2005, 6, 3, 14, 22, 8), 0, 5},
        {St(2024, 3, 31, 1, 30), 0, 0},
        {St(2100, 2, 28), 0, 0},
        {St(30827, 12, 31, 23, 59, 59, 999), 0, -1},
    };
    for (const Case& c : cases) {
        uint64_t v = Ft(c.st);
        if (c.ft) {
            EXPECT_EQ(v, c.ft) << Text(c.st);
        }
        SYSTEMTIME back = FromFt(v);
        EXPECT_EQ(Text(back), Text(c.st));
        if (c.dayOfWeek >= 0) {
            EXPECT_EQ(back.wDayOfWeek, c.dayOfWeek) << Text(c.st);
        }
    }
    // Every day of a leap year and the next, one after the other.
    uint64_t day = 24 * kHour;
    // Starts at 06:00 on the last day of 2023. 800 steps run through all of 2024 and 2025 and end
    // in March 2026, so both a February of 29 days and one of 28 are crossed.
    uint64_t v = Ft(St(2023, 12, 31, 6));
    int dow = FromFt(v).wDayOfWeek;
    for (int i = 0; i < 800; i++) {
        SYSTEMTIME a = FromFt(v + day);
        SYSTEMTIME b = FromFt(v);
        // The weekday must advance by exactly one at each step, wrapping from 6 to 0, also across
        // month and year ends.
        EXPECT_EQ(a.wDayOfWeek, (dow + 1) % 7);
        // Encodes the decoded dates again, so an error in either direction breaks the distance of
        // one day.
        EXPECT_EQ(Ft(a) - Ft(b), day);
        dow = a.wDayOfWeek;
        v += day;
    }
    // 10000 units are 1 ms, just enough to carry from the last millisecond of 28 February through
    // every field into the leap day.
    EXPECT_EQ(Text(FromFt(Ft(St(2024, 2, 28, 23, 59, 59, 999)) + 10000)), "2024-02-29 00:00:00.000");
    // Sub-millisecond parts are dropped, not rounded.
    EXPECT_EQ(FromFt(Ft(St(2024, 1, 1)) + 9999).wMilliseconds, 0);
    // The day of week given is not checked on input.
    SYSTEMTIME wrongDay = St(2024, 1, 1);
    // 1 January 2024 was a Monday, so 6 contradicts the date and must not change the result.
    wrongDay.wDayOfWeek = 6;
    EXPECT_EQ(Ft(wrongDay), Ft(St(2024, 1, 1)));
}

TEST(FileTime, RefusesInvalidDates) {
    // Each entry breaks one rule. 1900 divides by 100 but not by 400 and so has no 29 February;
    // 1600 lies before the epoch of 1601, and 30828 is one past the last year accepted.
    SYSTEMTIME bad[] = {
        St(2024, 0, 1),  St(2024, 13, 1),         St(2024, 1, 0),          St(2024, 2, 30),
        St(2023, 2, 29), St(1900, 2, 29),         St(2024, 4, 31),         St(2024, 1, 1, 24),
        St(2024, 1, 1, 0, 60), St(2024, 1, 1, 0, 0, 60), St(2024, 1, 1, 0, 0, 0, 1000), St(1600, 12, 31),
        St(30828, 1, 1),
    };
    for (const SYSTEMTIME& t : bad) {
        // Recognisable values make it visible if a refused conversion writes to its output.
        FILETIME ft{123, 456};
        // Cleared first, so that the error code read below must come from this call and not from
        // an earlier one.
        SetLastError(0);
        EXPECT_FALSE(SystemTimeToFileTime(&t, &ft)) << Text(t);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(ft.dwLowDateTime, 123u) << "output untouched";
        SetLastError(0);
        EXPECT_FALSE(SetSystemTime(&t));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    // The counterpart to 1900: 2000 divides by 400 and is a leap year.
    SYSTEMTIME ok = St(2000, 2, 29);
    FILETIME ft;
    EXPECT_TRUE(SystemTimeToFileTime(&ok, &ft));
    // The top bit of the high half is set, so the value is 2^63, which would be negative as a
    // signed number.
    FILETIME huge{0, 0x80000000u};
    SYSTEMTIME out;
    EXPECT_FALSE(FileTimeToSystemTime(&huge, &out));
    EXPECT_FALSE(SystemTimeToFileTime(nullptr, &ft));
    EXPECT_FALSE(SetLocalTime(nullptr));
}

TEST(FileTime, Compare) {
    // b has low half 0 and high half 1, while a has low half 5 and high half 0. A comparison that
    // looked at the low half first would order them the wrong way.
    FILETIME a = k7::MakeFileTime(5), b = k7::MakeFileTime(0x100000000ULL), c = k7::MakeFileTime(5);
    EXPECT_EQ(CompareFileTime(&a, &b), -1);
    EXPECT_EQ(CompareFileTime(&b, &a), 1);
    EXPECT_EQ(CompareFileTime(&a, &c), 0);
    int64_t s;
    long ns;
    k7::FileTimeToUnix(k7::UnixToFileTime(1700000000, 123456700), &s, &ns);
    // 123456700 ns is a multiple of 100, the resolution of FILETIME, so it survives the round trip
    // exactly.
    EXPECT_EQ(s, 1700000000);
    EXPECT_EQ(ns, 123456700);
}

namespace {

// Local <-> UTC in the zone given, in a child process (the zone is process-wide).
struct ZoneCase {
    SYSTEMTIME utc;
    SYSTEMTIME local;
};

// Returns the number of mismatches as the child's result and prints each one to stderr with the
// zone. Every case is checked in both directions, so a local time listed here must belong to one
// instant only; the skipped and the repeated hour have a test of their own.
int CheckZone(const char* tz, const std::vector<ZoneCase>& cases) {
    return RunInChild([&] {
        setenv("TZ", tz, 1);
        int bad = 0;
        for (const ZoneCase& c : cases) {
            FILETIME u = k7::MakeFileTime(Ft(c.utc)), l{}, back{};
            FileTimeToLocalFileTime(&u, &l);
            if (Text(FromFt(k7::FileTimeValue(l))) != Text(c.local)) {
                fprintf(stderr, "%s: UTC %s -> local %s, want %s\n", tz, Text(c.utc).c_str(),
                        Text(FromFt(k7::FileTimeValue(l))).c_str(), Text(c.local).c_str());
                bad++;
            }
            FILETIME lf = k7::MakeFileTime(Ft(c.local));
            LocalFileTimeToFileTime(&lf, &back);
            if (Text(FromFt(k7::FileTimeValue(back))) != Text(c.utc)) {
                fprintf(stderr, "%s: local %s -> UTC %s, want %s\n", tz, Text(c.local).c_str(),
                        Text(FromFt(k7::FileTimeValue(back))).c_str(), Text(c.utc).c_str());
                bad++;
            }
        }
        return bad;
    });
}

}  // namespace

TEST(LocalTime, FollowsTheZoneAcrossDaylightSaving) {
    // The parent has settled its zone already; a child that changes TZ must see the new one.
    SYSTEMTIME now;
    GetLocalTime(&now);
    EXPECT_EQ(CheckZone("Europe/Berlin",
                        {
                            {St(2024, 1, 15, 12), St(2024, 1, 15, 13)},
                            {St(2024, 7, 1, 12), St(2024, 7, 1, 14)},
                            // spring forward at 01:00 UTC: 02:00 local becomes 03:00
                            {St(2024, 3, 31, 0, 59, 59), St(2024, 3, 31, 1, 59, 59)},
                            {St(2024, 3, 31, 1, 0), St(2024, 3, 31, 3, 0)},
                            {St(2024, 3, 31, 0, 30), St(2024, 3, 31, 1, 30)},
                            {St(2024, 3, 31, 1, 30), St(2024, 3, 31, 3, 30)},
                            // fall back at 01:00 UTC: 03:00 local becomes 02:00 again
                            {St(2024, 10, 26, 23, 30), St(2024, 10, 27, 1, 30)},
                            {St(2024, 10, 27, 2, 30), St(2024, 10, 27, 3, 30)},
                            {St(2024, 12, 31, 23, 30), St(2025, 1, 1, 0, 30)},
                        }),
              0);
    // South of the equator the seasons swap: January has the larger offset of 13 hours and July
    // 12.
    EXPECT_EQ(CheckZone("Pacific/Auckland",
                        {
                            {St(2024, 1, 15, 0), St(2024, 1, 15, 13)},  // summer: +13
                            {St(2024, 7, 1, 0), St(2024, 7, 1, 12)},
                            // spring forward 2024-09-29 02:00 NZST -> 03:00 NZDT (14:00 UTC the day before)
                            {St(2024, 9, 28, 13, 30), St(2024, 9, 29, 1, 30)},
                            {St(2024, 9, 28, 14, 30), St(2024, 9, 29, 3, 30)},
                            {St(2024, 12, 31, 11, 30), St(2025, 1, 1, 0, 30)},
                        }),
              0);
    // An offset that is not a whole hour: -3:30 in winter, -2:30 in summer. 02:00 UTC on 1 July
    // therefore falls back into the previous day and month, 23:30 on 30 June.
    EXPECT_EQ(CheckZone("America/St_Johns", {{St(2024, 1, 15, 12), St(2024, 1, 15, 8, 30)},
                                             {St(2024, 7, 1, 2), St(2024, 6, 30, 23, 30)}}),
              0);
}

TEST(LocalTime, SkippedAndRepeatedHoursAreUsable) {
    // The codes 1, 2 and 3 tell which step failed.
    EXPECT_EQ(RunInChild([] {
                  setenv("TZ", "Europe/Berlin", 1);
                  // 02:30 of the spring change does not exist, 02:30 of the autumn change happens twice:
                  // either neighbouring instant will do, but it must be one of them.
                  FILETIME l = k7::MakeFileTime(Ft(St(2024, 3, 31, 2, 30))), u{};
                  LocalFileTimeToFileTime(&l, &u);
                  uint64_t v = k7::FileTimeValue(u);
                  // Reading 02:30 with the summer offset of two hours gives 00:30 UTC, with the
                  // winter offset of one hour 01:30 UTC.
                  if (v != Ft(St(2024, 3, 31, 0, 30)) && v != Ft(St(2024, 3, 31, 1, 30))) return 1;
                  l = k7::MakeFileTime(Ft(St(2024, 10, 27, 2, 30)));
                  LocalFileTimeToFileTime(&l, &u);
                  v = k7::FileTimeValue(u);
                  if (v != Ft(St(2024, 10, 27, 0, 30)) && v != Ft(St(2024, 10, 27, 1, 30))) return 2;
                  FILETIME back{};
                  FileTimeToLocalFileTime(&u, &back);
                  // Both candidate instants show 02:30 on the local clock, so the way back must
                  // give it whichever was chosen. The skipped hour has no such check, since no
                  // instant shows 02:30 on that day.
                  return k7::FileTimeValue(back) == Ft(St(2024, 10, 27, 2, 30)) ? 0 : 3;
              }),
              0);
}

TEST(LocalTime, GetLocalTimeAppliesTheBiasOfNow) {
    EXPECT_EQ(RunInChild([] {
                  setenv("TZ", "Etc/GMT-5", 1);  // POSIX sign: five hours east of Greenwich
                  SYSTEMTIME u, l;
                  GetSystemTime(&u);
                  GetLocalTime(&l);
                  int64_t d = static_cast<int64_t>(Ft(l)) - static_cast<int64_t>(Ft(u));
                  // The two clocks are read one after the other, so up to one second (10,000,000
                  // units) of difference from five hours is accepted.
                  return std::llabs(d - 5 * static_cast<int64_t>(kHour)) < 10000000 ? 0 : 1;
              }),
              0);
}

TEST(SetTime, MovesOnlyTheControllersClock) {
    k7test::ScratchRoot root("settime");
    time_t linux0 = time(nullptr);
    SYSTEMTIME want = St(2030, 5, 6, 7, 8, 9);
    ASSERT_TRUE(SetSystemTime(&want));
    SYSTEMTIME got;
    GetSystemTime(&got);
    // Allows two seconds for the clock to run on between setting and reading.
    EXPECT_LT(std::llabs(static_cast<int64_t>(Ft(got) - Ft(want))), 20000000) << Text(got);
    // want carries day of week 0, so the Monday must have been worked out from the date.
    EXPECT_EQ(got.wDayOfWeek, 1);
    EXPECT_LT(std::llabs(time(nullptr) - linux0), 60) << "the Linux clock is left alone";
    EXPECT_TRUE(root.exists("dev/clock"));

    // Another process of the root reads the same clock.
    EXPECT_EQ(RunInChild([&] {
                  SYSTEMTIME t;
                  GetSystemTime(&t);
                  // Compares down to the hour only, since the clock keeps running; from 07:08:09
                  // there are over 50 minutes before the hour changes.
                  return t.wYear == 2030 && t.wMonth == 5 && t.wDay == 6 && t.wHour == 7 ? 0 : 1;
              }),
              0);

    // Local time goes through the zone.
    EXPECT_EQ(RunInChild([] {
                  setenv("TZ", "Europe/Berlin", 1);
                  // In January Berlin is one hour ahead, so 12:00 local must be stored as 11:00
                  // UTC.
                  SYSTEMTIME l = St(2031, 1, 10, 12, 0, 0), u, back;
                  if (!SetLocalTime(&l)) return 1;
                  GetSystemTime(&u);
                  GetLocalTime(&back);
                  if (u.wHour != 11 || u.wDay != 10) return 2;
                  return back.wHour == 12 && back.wMinute == 0 ? 0 : 3;
              }),
              0);
    GetSystemTime(&got);
    EXPECT_EQ(got.wYear, 2031) << "set by the child, seen here";
    EXPECT_EQ(got.wHour, 11);
}
