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

// file must be INVALID_HANDLE_VALUE (memory backed by the root, not by a file of the caller).
HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES sa, DWORD protect, DWORD sizeHigh, DWORD sizeLow,
                          LPCWSTR name);
LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes);
BOOL UnmapViewOfFile(LPCVOID view);
