/*
 * Opens one registry key for reading and fetches numbers and texts from it. A key that could not
 * be opened leaves mKey null, and both Get overloads then fail without touching the registry.
 */
#include "cregistry.h"

CRegistry::CRegistry(HKEY root, const WCHAR* path) {
    HKEY k = nullptr;
    if (path && RegOpenKeyExW(root, path, 0, KEY_READ, &k) == ERROR_SUCCESS) mKey = k;
}

CRegistry::~CRegistry() {
    if (mKey) RegCloseKey(mKey);
}

bool CRegistry::Get(const WCHAR* name, DWORD& number) {
    if (!mKey) return false;
    DWORD type = 0, v = 0, size = sizeof v;
    if (RegQueryValueExW(mKey, name, nullptr, &type, reinterpret_cast<LPBYTE>(&v), &size) != ERROR_SUCCESS)
        return false;
    if (type != REG_DWORD || size != sizeof v) return false;
    number = v;
    return true;
}

bool CRegistry::Get(const WCHAR* name, WCHAR* buffer, DWORD& size) {
    if (!mKey || !buffer || size < sizeof(WCHAR)) return false;
    const DWORD room = size / sizeof(WCHAR);
    DWORD type = 0, got = size;
    LONG rc = RegQueryValueExW(mKey, name, nullptr, &type, reinterpret_cast<LPBYTE>(buffer), &got);
    if (rc == ERROR_MORE_DATA) {
        size = got;
        return false;
    }
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
    DWORD chars = got / sizeof(WCHAR);
    // With room for 4 characters, a stored "abcd" without terminator fills all 8 bytes, so the
    // call fails and asks for 10. "abc" stored the same way gets its terminator in the fourth
    // place and size stays 8.
    if (chars == 0 || buffer[chars - 1] != 0) {
        // Stored without terminator: it needs one more character of room.
        if (chars >= room) {
            size = (chars + 1) * sizeof(WCHAR);
            return false;
        }
        buffer[chars++] = 0;
    }
    size = chars * sizeof(WCHAR);
    return true;
}
