// k7reg: one opened registry key, closed by the destructor.
#pragma once

#include "plat/registry.h"

class CRegistry {
public:
    // root: HKEY_LOCAL_MACHINE or another root; path like u"\\Software\\Varnolt\\k7shell".
    CRegistry(HKEY root, const WCHAR* path);
    ~CRegistry();
    CRegistry(const CRegistry&) = delete;
    CRegistry& operator=(const CRegistry&) = delete;

    bool IsOpen() const { return mKey != nullptr; }
    // A 32-bit value; false when absent or of another type (number is then unchanged).
    bool Get(const WCHAR* name, DWORD& number);
    // A text value, always terminated within the buffer; size in bytes, in: the buffer's room,
    // out: the bytes read (with the terminator), or the bytes needed when the buffer is too small.
    bool Get(const WCHAR* name, WCHAR* buffer, DWORD& size);

private:
    HKEY mKey = nullptr;
};
