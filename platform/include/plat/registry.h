// The registry: keys and values (DWORD, SZ, MULTI_SZ, BINARY) under HKEY_LOCAL_MACHINE and
// HKEY_CURRENT_USER, names matched without regard to case (and kept as created). Stored as a text
// file under the root's Registry/ folder and safe between processes (file lock). The live registry
// is "Registry/live.reg"; the copy saved in flash is "Registry/saved.reg"; a root's factory
// registry is "Registry/default.reg". The live registry starts at boot from the saved copy if there
// is one, else from the default (k7::registry::Boot, and on first use when no live file exists).
//
// The files are text in UTF-8 that a person can read and edit:
//
//   ; comment (also '#'); blank lines are ignored
//   [HKEY_LOCAL_MACHINE\Comm\NDISCom0]          a key (HKLM, HKCU, HKCR, HKU may stand for roots);
//   "Port"=sz:"COM1:"                           the lines below a key are its values
//   "Baud"=dword:00000240                       REG_DWORD, 1 to 8 hex digits
//   "Path"=expand_sz:"\\Windows"               REG_EXPAND_SZ
//   "IPAddress"=multi_sz:"10.0.0.1","10.0.0.2"  REG_MULTI_SZ; multi_sz: alone is the empty list
//   "Blob"=hex:01,02,ff                         REG_BINARY
//   "Odd"=hex(4):01,02                          any type N (hex) with its raw bytes
//   @=dword:00000001                            the key's unnamed value
//
// Texts are in double quotes; \" \\ \n \r \t and \uXXXX (one UTF-16 unit) are escapes; other
// characters stand as themselves in UTF-8 (bytes that are not UTF-8 are read as code page 1252).
// A value line that ends in a backslash goes on in the next line (long hex and multi_sz lists).
// Parent keys need no section of their own. A line that cannot be read is left out and reported on
// the kernel debug channel; before the file is next rewritten it is kept as "Registry/live.reg.bad".
// The registry writes the live file itself with every change (comments are not kept there).
//
// Access masks are accepted and not enforced, as on the controller. An opened key names its key by
// path: when it was deleted meanwhile (by any process), calls on the handle fail with ERROR_BADKEY.
// Text values written without their terminators get them (one for REG_SZ, two for REG_MULTI_SZ).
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
