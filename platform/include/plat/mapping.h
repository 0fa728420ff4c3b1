// Named file mappings shared between the processes of one root. A mapping lives while any process
// holds a handle or a view of it; the second creator gets the existing one with
// ERROR_ALREADY_EXISTS. Unnamed mappings are private memory of the process.
#pragma once

#include "plat/types.h"

#define PAGE_READONLY 0x02u
#define PAGE_READWRITE 0x04u
#define FILE_MAP_WRITE 0x0002u
#define FILE_MAP_READ 0x0004u
#define FILE_MAP_ALL_ACCESS 0x000F001Fu

// file must be INVALID_HANDLE_VALUE (memory backed by the root, not by a file of the caller;
// ERROR_NOT_SUPPORTED otherwise). The size must not be 0. The last error is ERROR_ALREADY_EXISTS
// when the named mapping existed, else ERROR_SUCCESS; an existing mapping keeps its size, and a
// request for more than it has fails with ERROR_INVALID_PARAMETER. Names are case-sensitive.
HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES sa, DWORD protect, DWORD sizeHigh, DWORD sizeLow,
                          LPCWSTR name);
// bytes 0 maps to the end. FILE_MAP_WRITE on a PAGE_READONLY mapping: ERROR_ACCESS_DENIED. A view
// keeps the mapping alive after its handle is closed, until UnmapViewOfFile.
LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes);
BOOL UnmapViewOfFile(LPCVOID view);
