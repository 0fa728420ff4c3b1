// Debug outputs: the kernel debug channel (NKDbgPrintfW) and the maker's debug libraries dbgout
// (DbgInit, DbgPrint) and yadbgout (YADbgInit, YADbgPrint). Each call writes one line with a time
// stamp to a file under the root's log/ folder ("kernel.log", "dbgout-<id>.log",
// "yadbgout-<id>.log"), and to standard error as well when K7_DEBUG_STDERR=1. Leading and trailing
// line ends of the text are dropped; a text of several lines gets one stamped line per line. The
// files keep the 8-bit text as given; standard error gets it as UTF-8. An identification is made a
// plain file name (no folders).
#pragma once

#include <string>

#include "plat/types.h"

// Wide format with the controller's conversions (%s wide, %a and %S 8-bit).
void NKDbgPrintfW(LPCWSTR fmt, ...);
void OutputDebugStringW(LPCWSTR text);

BOOL DbgInit(const char* ident);
BOOL DbgPrint(const char* text);

BOOL YADbgInit(const char* ident);
BOOL YADbgPrint(const char* text);

namespace k7::debug {
// Also write every debug line to standard error.
void SetStderr(bool on);
// Linux path of a debug output's file: "kernel", "dbgout" or "yadbgout" (with its identification).
std::string LogFile(const char* channel);
}  // namespace k7::debug
