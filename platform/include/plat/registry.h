// The registry: keys and values (DWORD, SZ, MULTI_SZ, BINARY) under HKEY_LOCAL_MACHINE and
// HKEY_CURRENT_USER, names matched without regard to case (and kept as created). Stored as a text
// file under the root's Registry/ folder and safe between processes (file lock). The live registry
// is "Registry/live.reg"; the copy saved in flash is "Registry/saved.reg"; a root's factory
// registry is "Registry/default.reg". The live registry starts at boot from the saved copy if there
// is one, else from the default (k7::registry::Boot, and on first use when no live file exists).
#pragma once

#include <string>

#include "plat/types.h"

using HKEY = void*;
using PHKEY = HKEY*;
using REGSAM = DWORD;

#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000000u)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002u)))
#define HKEY_USERS (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000003u)))

#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_MULTI_SZ 7

#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_READ 0x20019u
#define KEY_WRITE 0x20006u
#define KEY_ALL_ACCESS 0xF003Fu

#define REG_OPTION_NON_VOLATILE 0
#define REG_CREATED_NEW_KEY 1
#define REG_OPENED_EXISTING_KEY 2

// Results are ERROR_SUCCESS or an error code (ERROR_FILE_NOT_FOUND for a missing key or value,
// ERROR_MORE_DATA when the buffer is too small, ERROR_NO_MORE_ITEMS at the end of an enumeration).
// A leading backslash in a key name is ignored. Text values are wide; sizes are in bytes and
// include the terminators.
LONG RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM sam, PHKEY result);
LONG RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR cls, DWORD options, REGSAM sam,
                     LPSECURITY_ATTRIBUTES sa, PHKEY result, LPDWORD disposition);
LONG RegCloseKey(HKEY key);
// Deletes a key with everything below it.
LONG RegDeleteKeyW(HKEY key, LPCWSTR subKey);
LONG RegQueryValueExW(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size);
LONG RegSetValueExW(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD size);
LONG RegDeleteValueW(HKEY key, LPCWSTR name);
LONG RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLen, LPDWORD reserved, LPWSTR cls,
                   LPDWORD clsLen, void* lastWrite);
LONG RegEnumValueW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLen, LPDWORD reserved, LPDWORD type,
                   LPBYTE data, LPDWORD dataLen);
LONG RegQueryInfoKeyW(HKEY key, LPWSTR cls, LPDWORD clsLen, LPDWORD reserved, LPDWORD subKeys,
                      LPDWORD maxSubKeyLen, LPDWORD maxClassLen, LPDWORD values, LPDWORD maxValueNameLen,
                      LPDWORD maxValueLen, LPDWORD securityDescriptor, void* lastWrite);
// Makes the live registry durable on the disk (the registry of a disk-based controller lives there).
LONG RegFlushKey(HKEY key);

namespace k7::registry {
// Live registry := saved copy, else default, else empty (what the controller does at boot).
bool Boot();
// Saved copy := live registry (the flash driver's "store registry"), durable when it returns.
bool SaveToFlash();
// Removes the saved copy (the flash driver's "delete registry"); true also when there was none.
bool DeleteFromFlash();
bool HasSavedCopy();
}  // namespace k7::registry
