// File version blocks. The build embeds one into every program and library of the project (company,
// file version, build date and number, description) as the ELF section ".k7ver"; these calls read it
// back from a file of the root (symbolic links are followed). Language 0x0407 and code page 0x04E4
// form the one translation. Keys under "\StringFileInfo\040704E4\": "CompanyName", "FileVersion",
// "VarnDate", "VarnBuild", "FileDescription"; "\VarFileInfo\Translation" gives the translation as
// two WORDs (language, code page). A file without a block gives size 0 with
// ERROR_RESOURCE_DATA_NOT_FOUND.
#pragma once

#include "plat/types.h"

// *handle (when given) is set to 0.
DWORD GetFileVersionInfoSizeW(LPCWSTR file, LPDWORD handle);
// data receives a self-contained block of the size GetFileVersionInfoSizeW gave (a smaller size
// fails with ERROR_INSUFFICIENT_BUFFER); VerQueryValueW's results point into it.
BOOL GetFileVersionInfoW(LPCWSTR file, DWORD handle, DWORD size, LPVOID data);
// Text values are wide and terminated; len counts characters (with the terminator) for text, bytes
// for the translation. The leading backslash is optional, names and hex digits match without regard
// to case. A missing value gives FALSE.
BOOL VerQueryValueW(const LPVOID block, LPCWSTR subBlock, LPVOID* buffer, UINT* len);
