// Process-wide state of the shell and its debug output by zones. The flags are polled by several
// threads and written by one at a time, so plain atomics are enough; the client socket is reached
// through the session list of connection.h.
#pragma once

#include <atomic>
#include <cstdint>

#include "plat/types.h"

namespace k7shell {

// Debug zones: a message is written only when its bit is set in the zone mask.
enum : DWORD {
    kZoneError = 0x001,     // file copy, update, boot-code storage and reboot errors
    kZoneWait = 0x002,      // waiting for the listening socket and connections; image update
    kZoneTrace = 0x004,     // start, threads, connections, hand-over, plug-ins, registry, sys.ini
    kZoneCommand = 0x010,   // details and failures of single commands
    kZoneSaveReg = 0x100,   // savereg failures
    kZoneLookup = 0x200,    // IP lookup
    kZoneBootCode = 0x400,  // boot-code storage
    kZoneWatch = 0x800,     // process watch
};

constexpr DWORD kDefaultZoneMask = 3;
constexpr int kShellPort = 4212;

struct ShellState {
    std::atomic<uint8_t> running{1};
    std::atomic<uint8_t> activity{0};
    std::atomic<DWORD> zoneMask{kDefaultZoneMask};
    std::atomic<DWORD> useLocalTime{0};
    // Folder of sys.ini and the update files (no leading backslash), "VarnFlash" by default.
    WCHAR flashFolder[MAX_PATH] = {u'V', u'a', u'r', u'n', u'F', u'l', u'a', u's', u'h', 0};
};

ShellState& Shell();

// Formats (k7::Format conversions: %s 8-bit, %S wide) and writes through DbgPrint when `zone` is
// in the mask.
void Dbg(DWORD zone, const char* fmt, ...);

}  // namespace k7shell
