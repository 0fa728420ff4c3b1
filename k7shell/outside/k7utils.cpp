#include "k7utils.h"

#include "plat/text.h"

int t2c(char* output, const WCHAR* input, int size) {
    if (!output || size <= 0) return 0;
    int n = 0;
    if (input)
        for (; input[n] && n < size - 1; ++n) output[n] = static_cast<char>(k7::WideToCp1252(input[n]));
    output[n] = 0;
    return n;
}

int c2t(WCHAR* output, const char* input, int size) {
    if (!output || size < 0) return 0;
    int n = 0;
    if (input)
        for (; input[n] && (size == 0 || n < size - 1); ++n)
            output[n] = k7::Cp1252ToWide(static_cast<unsigned char>(input[n]));
    output[n] = 0;
    return n;
}

int cpytoken(char* output, int size, const char* input, int index, char separator) {
    if (!output || size <= 0) return 0;
    output[0] = 0;
    if (!input || index < 1) return 0;
    const char* p = input;
    for (int i = 1; i < index; ++i) {
        while (*p && *p != separator) ++p;
        if (!*p) return 0;
        ++p;
    }
    int n = 0;
    for (; p[n] && p[n] != separator; ++n)
        if (n < size - 1) output[n] = p[n];
    if (n > size - 1) n = size - 1;
    output[n] = 0;
    return n;
}

const char* skipSpaces(const char* p) {
    while (p && (*p == ' ' || *p == '\t')) ++p;
    return p;
}

char* skipSpaces(char* p) {
    while (p && (*p == ' ' || *p == '\t')) ++p;
    return p;
}

const WCHAR* skipSpaces(const WCHAR* p) {
    while (p && (*p == u' ' || *p == u'\t')) ++p;
    return p;
}
