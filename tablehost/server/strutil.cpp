/*
 * Compares, splits and formats 8-bit text, and widens paths for the platform's file calls. The
 * comparisons and CopyField accept null pointers and report them as no match or -1. FormatFileTime
 * and FormatLocalNow each obtain a SYSTEMTIME and leave the layout to FormatDateText, so the date
 * form is defined in one place.
 */
#include "server/strutil.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "plat/files.h"
#include "plat/text.h"

namespace {
// Folds only a to z; bytes from 128 on, such as umlauts, must match exactly.
inline unsigned char upper(unsigned char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }
}  // namespace

bool StrEqual(const char* a, const char* b) { return a && b && strcmp(a, b) == 0; }

bool StrEqualNoCase(const char* a, const char* b) {
    if (!a || !b) return false;
    for (;; ++a, ++b) {
        if (upper(static_cast<unsigned char>(*a)) != upper(static_cast<unsigned char>(*b))) return false;
        if (!*a) return true;
    }
}

bool StrEqualNoCaseN(const char* a, const char* b, size_t n) {
    if (!a || !b) return false;
    for (size_t i = 0; i < n; ++i) {
        if (upper(static_cast<unsigned char>(a[i])) != upper(static_cast<unsigned char>(b[i]))) return false;
        if (!a[i]) return true;
    }
    return true;
}

int CopyField(const char* text, char sep, int index, char* out, size_t size) {
    if (!text || !out || size == 0 || index < 0) return -1;
    out[0] = 0;
    const char* p = text;
    // For "a;bcd;;e" and index 2, p ends on the second of the adjacent separators, which gives an
    // empty field of length 0.
    for (int i = 0; i < index; ++i) {
        p = strchr(p, sep);
        if (!p) return -1;
        ++p;
    }
    const char* end = strchr(p, sep);
    size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
    // A field of exactly size characters is refused too, as the zero byte needs room; out stays
    // empty.
    if (len >= size) return -1;
    memcpy(out, p, len);
    out[len] = 0;
    return static_cast<int>(len);
}

int FormatDateText(const SYSTEMTIME& st, char* out, size_t size) {
    return snprintf(out, size, "%04d.%02d.%02d.%02d.%02d.%02d", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute,
                    st.wSecond);
}

bool FormatFileTime(const FILETIME& ft, char* out, size_t size) {
    SYSTEMTIME st;
    if (!FileTimeToSystemTime(&ft, &st)) {
        if (size) out[0] = 0;
        return false;
    }
    FormatDateText(st, out, size);
    return true;
}

int FormatLocalNow(char* out, size_t size) {
    SYSTEMTIME st;
    GetLocalTime(&st);
    return FormatDateText(st, out, size);
}

bool DeleteFile8(const char* path) { return path && DeleteFileW(k7::Widen(path).c_str()); }

bool CopyFile8(const char* from, const char* to) {
    return from && to && CopyFileW(k7::Widen(from).c_str(), k7::Widen(to).c_str(), FALSE);
}
