// The debug lines of pppmini ("&&& " lines) go to the maker's debug library yadbgout, one call per
// line. Formatting is bounded; a line longer than the buffer is cut.
#pragma once

#include "plat/types.h"

void PppDbg(const char* fmt, ...);
// A hex dump of a byte range, 16 bytes per line.
void PppDbgDump(const BYTE* data, DWORD length);
