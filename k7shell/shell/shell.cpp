/*
 * Drops messages whose zone bits miss the mask, formats the rest into a 1 KB buffer, and holds the
 * never-deleted shared state.
 */
#include "shell.h"

#include <cstdarg>

#include "plat/debug.h"
#include "plat/text.h"

namespace k7shell {

ShellState& Shell() {
    static ShellState* s = new ShellState;
    return *s;
}

void Dbg(DWORD zone, const char* fmt, ...) {
    if (!(Shell().zoneMask.load() & zone)) return;
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    k7::VFormat(buf, sizeof buf, fmt, ap);
    va_end(ap);
    DbgPrint(buf);
}

}  // namespace k7shell
