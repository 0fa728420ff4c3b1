// Helpers shared by the process, snapshot and module calls. Internal to platform/.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "plat/process.h"

namespace k7::procimpl {

// Finds a file of the root for a program or library name. A name without a leading separator is
// looked for in "\Windows", then in the root; `variants` gives the file names to try for a last
// component (in order). Only regular files count. The Linux path of the first hit, else empty.
std::string FindInRoot(const std::u16string& name,
                       std::vector<std::u16string> (*variants)(const std::u16string& last));

// The controller's command-line rules (see plat/process.h): parameter text into words, and one
// word quoted so that SplitCommandLine gives it back.
std::vector<std::u16string> SplitCommandLine(const std::u16string& line);
std::u16string QuoteArgument(const std::u16string& word);

// Controller path ("\Windows\x") of a Linux path below the root; empty when it lies outside.
std::u16string ControllerPathOf(const std::string& linuxPath);

// True when `s` ends with `suffix`, letter case ignored.
bool EndsWithNoCase(const std::u16string& s, const std::u16string& suffix);

// The controller path of the calling program as CreateProcessW recorded it, else empty.
const std::u16string& OwnProgramPath();

// What /proc tells of one process. False when it is gone (or a zombie, or a kernel thread).
struct ProcFacts {
    DWORD pid = 0;
    DWORD parentPid = 0;
    DWORD threads = 0;
    uint64_t startTicks = 0;
    bool ofRoot = false;      // K7_ROOT names this root (or it is the calling process)
    std::string program;      // K7_PROGRAM when K7_PROGRAM_PID is its own id
    std::string exeName;      // Linux file name of the executable (or the command name)
};
bool ReadProcFacts(pid_t pid, ProcFacts* f);
// Start time of a process in clock ticks since the Linux boot, 0 when unknown.
uint64_t StartTicksOf(pid_t pid);
// Snapshot name of a process (see plat/process.h).
std::u16string ExeFileOf(const ProcFacts& f);

// Exit codes that TerminateProcess gave a process that is not the caller's child, for the process
// that reaps it: run/proc/<pid>.term holds "<start ticks> <code>".
void RecordTermCode(pid_t pid, uint64_t startTicks, DWORD code);
bool TakeTermCode(pid_t pid, uint64_t startTicks, DWORD* code);

}  // namespace k7::procimpl
