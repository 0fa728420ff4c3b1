/*
 * Loads a whole ini file into memory once and answers each lookup by scanning that text line by
 * line from the start. The constructor leaves mText null on every failure and puts the reason in
 * mError; GetKeyValue depends on that null to refuse lookups. Nothing is cached between lookups,
 * and the text is never modified.
 */
#include "ini.h"

#include <cstring>
#include <new>

#include "plat/files.h"
#include "pppdebug.h"
#include "pppdefs.h"

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Takes a length for the first name because it points into the file text, where no terminator
// follows it. Case is folded for ASCII letters only.
bool sameName(const char* a, DWORD alen, const char* b) {
    DWORD blen = static_cast<DWORD>(strlen(b));
    if (alen != blen) return false;
    for (DWORD i = 0; i < alen; i++)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

}  // namespace

CIni::CIni(const WCHAR* path) {
    HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        mError = PPP_ERR_INI_OPEN;
        return;
    }
    DWORD size = GetFileSize(h, nullptr);
    // This has to come before the allocation: INVALID_FILE_SIZE is the largest DWORD, and size + 1
    // would wrap to 0.
    if (size == INVALID_FILE_SIZE) {
        mError = PPP_ERR_INI_OPEN;
    } else if (size == 0) {
        mError = PPP_ERR_INI_NODATA;
    } else if (!(mText = new (std::nothrow) char[size + 1])) {
        mError = PPP_ERR_INI_MEMORY;
    } else {
        DWORD got = 0;
        if (!ReadFile(h, mText, size, &got, nullptr) || got != size) {
            mError = PPP_ERR_INI_READ;
            delete[] mText;
            mText = nullptr;
        } else {
            mText[size] = 0;
            mSize = size;
        }
    }
    CloseHandle(h);
}

CIni::~CIni() { delete[] mText; }

bool CIni::GetKeyValue(const char* section, const char* key, char* value, DWORD* size) {
    if (!size) return false;
    DWORD room = *size;
    *size = 0;
    if (value && room) value[0] = 0;
    if (!mText) return false;
    bool inSection = false;
    for (DWORD at = 0; at < mSize;) {
        DWORD end = at;
        while (end < mSize && mText[end] != '\n') end++;
        // The next line's start is fixed before a trailing CR is cut off, since end no longer
        // points at the LF after that.
        DWORD next = end + 1;
        if (end > at && mText[end - 1] == '\r') end--;
        DWORD p = at;
        while (p < end && blank(mText[p])) p++;
        if (p < end && mText[p] == '[') {
            // The key belongs to the section it stands in: a following header ends the search.
            if (inSection) break;
            DWORD q = p + 1;
            while (q < end && blank(mText[q])) q++;
            DWORD nameEnd = q;
            while (nameEnd < end && mText[nameEnd] != ']') nameEnd++;
            DWORD n = nameEnd;
            while (n > q && blank(mText[n - 1])) n--;
            // A header without its closing bracket never matches.
            if (nameEnd < end && sameName(mText + q, n - q, section)) {
                inSection = true;
                PppDbg("&&& ~~~ CIni::GetKeyValue() : found section %s\r\n", section);
            }
        } else if (inSection && p < end && mText[p] != ';') {
            DWORD eq = p;
            while (eq < end && mText[eq] != '=') eq++;
            DWORD n = eq;
            while (n > p && blank(mText[n - 1])) n--;
            if (eq < end && sameName(mText + p, n - p, key)) {
                PppDbg("&&& ~~~ CIni::GetKeyValue() : found key %s\r\n", key);
                DWORD v = eq + 1;
                while (v < end && blank(mText[v])) v++;
                DWORD len = end - v;
                // Without room the call only tells that the key exists, with a length of 0.
                if (room == 0) return true;
                // One byte is kept for the terminator: with room 8, a value of 10 characters gives
                // 7 characters and a length of 7.
                if (len > room - 1) len = room - 1;
                if (value) {
                    memcpy(value, mText + v, len);
                    value[len] = 0;
                }
                *size = len;
                return true;
            }
        }
        at = next;
    }
    mError = inSection ? PPP_ERR_INI_KEY : PPP_ERR_INI_SECTION;
    return false;
}
