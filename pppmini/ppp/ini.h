// CIni: a small reader of ini files ("[section]" headers, "name = value" lines, ';' comments),
// used for the dial-in users of "\windows\ras.pwd". Reads the whole file at construction.
#pragma once

#include "plat/types.h"

class CIni {
public:
    explicit CIni(const WCHAR* path);
    ~CIni();
    CIni(const CIni&) = delete;
    CIni& operator=(const CIni&) = delete;

    DWORD GetError() const { return mError; }
    // Looks up key in section (both without regard to case). *size: room of value (in), length of
    // the value copied (out); the value is always terminated and cut to fit.
    bool GetKeyValue(const char* section, const char* key, char* value, DWORD* size);

private:
    DWORD mError = 0;
    char* mText = nullptr;
    DWORD mSize = 0;
};
