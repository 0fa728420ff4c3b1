// File version blocks. The build embeds one into every program and library of the project (company,
// file version, build date and number, description); these calls read it back from a file of the
// root. Language 0x0407 and code page 0x04E4 form the one translation. Keys under
// "\StringFileInfo\040704E4\": "CompanyName", "FileVersion", "VarnDate", "VarnBuild",
// "FileDescription"; "\VarFileInfo\Translation" gives the translation as two WORDs.
#pragma once

#include "plat/types.h"

DWORD GetFileVersionInfoSizeW(LPCWSTR file, LPDWORD handle);
BOOL GetFileVersionInfoW(LPCWSTR file, DWORD handle, DWORD size, LPVOID data);
// Text values are wide and terminated; len counts characters (with the terminator) for text, bytes
// for the translation.
BOOL VerQueryValueW(const LPVOID block, LPCWSTR subBlock, LPVOID* buffer, UINT* len);
