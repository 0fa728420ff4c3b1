// Dynamic libraries of the controller: shared objects of the root loaded by name, their exported
// functions found by name.
//
// LoadLibraryW: a name that does not begin with a separator is looked for in "\Windows", then in the
// root; a name with a leading separator is a full controller path. Letter case is ignored. "X.DLL"
// finds the files "X.dll", "libX.so" or "X.so" (in this order), a name without an extension gets
// ".dll" first the same way, any other name is taken as it stands. Loading a library that is loaded
// already gives the same handle and counts; FreeLibrary unloads it when the count drops to 0. No
// file: ERROR_MOD_NOT_FOUND; a file that is no shared object: ERROR_BAD_EXE_FORMAT; a library that
// cannot be loaded (a library it needs is missing, a symbol unresolved): ERROR_MOD_NOT_FOUND, with
// the loader's reason on the kernel debug channel.
//
// GetProcAddressW finds functions the library itself exports (extern "C" names), not those of the
// libraries it uses; missing: ERROR_PROC_NOT_FOUND. Names are wide as on the controller;
// GetProcAddress takes 8-bit names. For the program's own handle (GetModuleHandleW(nullptr)) every
// symbol the program can see is found.
//
// GetModuleFileNameW gives the controller path of the library's file ("\Windows\plugin.dll"); for
// the program: the path that CreateProcessW recorded (K7_PROGRAM), else the controller path of the
// Linux executable when it lies in the root, else its Linux path. Results are counts of characters
// without the terminator; a buffer too small gets the terminated beginning, the result is the buffer
// size and the last error ERROR_INSUFFICIENT_BUFFER.
#pragma once

#include "plat/types.h"

// A function of any type; callers cast it to the type it has (void (*)() casts without warnings).
using FARPROC = void (*)();

HMODULE LoadLibraryW(LPCWSTR name);
BOOL FreeLibrary(HMODULE module);
FARPROC GetProcAddressW(HMODULE module, LPCWSTR name);
FARPROC GetProcAddress(HMODULE module, LPCSTR name);
// nullptr: the program itself (never to be freed). A name: a library that is loaded, without counting
// (ERROR_MOD_NOT_FOUND when it is not).
HMODULE GetModuleHandleW(LPCWSTR name);
DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size);
