/*
 * Builds debug text in fixed stack buffers and passes it to YADbgPrint, one call per line of
 * output.
 */
#include "pppdebug.h"

#include <cstdarg>

#include "plat/debug.h"
#include "plat/text.h"

void PppDbg(const char* fmt, ...) {
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    k7::VFormat(line, sizeof line, fmt, ap);
    va_end(ap);
    YADbgPrint(line);
}

void PppDbgDump(const BYTE* data, DWORD length) {
    static const char hex[] = "0123456789ABCDEF";
    for (DWORD at = 0; at < length; at += 16) {
        // A full row takes 3 ampersands, 16 times 3 characters, CR, LF and the zero: 54 of these
        // 55 bytes.
        char line[4 + 16 * 3 + 3];
        DWORD n = 0;
        line[n++] = '&';
        line[n++] = '&';
        line[n++] = '&';
        for (DWORD i = at; i < length && i < at + 16; i++) {
            line[n++] = ' ';
            line[n++] = hex[data[i] >> 4];
            line[n++] = hex[data[i] & 15];
        }
        line[n++] = '\r';
        line[n++] = '\n';
        line[n] = 0;
        YADbgPrint(line);
    }
}
