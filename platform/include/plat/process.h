// Processes of the controller: starting a program of the root, waiting for it and reading its exit
// code, ending it, and process snapshots in the toolhelp style. Also what a boot of the controller
// resets (k7::BootRoot), which the supervisor calls before it starts the programs.
//
// Starting (CreateProcessW, CE style: the program and its parameters apart):
// - The program is a controller path (k7::MapPath). A name that does not begin with a separator is
//   looked for in "\Windows", then in the root. Letter case is ignored. "X.exe" also finds a file "X"
//   without the suffix, and "X" without an extension also finds "X.exe". Only regular files count;
//   none found: ERROR_FILE_NOT_FOUND. A file that is neither an ELF program nor a "#!" script:
//   ERROR_BAD_EXE_FORMAT. The controller knows no execute permission, so a program file of the root
//   that lacks the Linux execute bits gets them when it is started.
// - Without a program name the first word of the command line is the program (quoted when it holds
//   blanks) and the rest are the parameters.
// - The child runs with the environment of the caller plus K7_ROOT (this root), K7_PROGRAM (the
//   controller path of the program file that was found, e.g. "\Windows\tablehost"), K7_PROGRAM_PID
//   (its own process id, so a process that merely inherited K7_PROGRAM is not taken for the program)
//   and K7_CMDLINE (the parameter text exactly as given, in UTF-8; GetCommandLineW gives it back).
//   Its Linux working folder is the root; no handle or file descriptor is inherited; signals start
//   at their defaults.
// - argv[0] is the Linux path of the program; argv[1..] are the parameters split as the controller's
//   C library splits a command line: blanks and tabs separate words outside double quotes; a double
//   quote opens or closes a quoted part and is dropped; 2n backslashes before a double quote give n
//   backslashes and the quote acts, 2n+1 give n backslashes and a literal quote; other backslashes
//   stand as they are; "" inside a quoted part is one literal quote. Texts are UTF-8 in argv.
// - Security attributes, inheritance, the environment block, the current folder and the start-up
//   information are accepted and ignored, as on the controller. Flags other than 0 are ignored.
//
// PROCESS_INFORMATION: hProcess is waitable (WaitForSingleObject and WaitForMultipleObjects) and
// signalled when the process has ended; hThread names the process's main thread and is signalled
// at the same time (waitable and closable, nothing more); dwProcessId and dwThreadId are the Linux
// process id. Both handles are to be closed by the caller.
//
// Exit codes: the program's exit status (0..255); a process ended by TerminateProcess (from any
// process of the root) has the code given there; a process killed by another signal n has 128 + n.
// GetExitCodeProcess gives STILL_ACTIVE while the process runs. The exit code of a process that is
// not a child of the caller is known only when the caller itself ended it; otherwise
// GetExitCodeProcess fails with ERROR_NOT_SUPPORTED once it has ended.
//
// Processes of the controller (snapshots, OpenProcess): the calling process and every process whose
// environment (as the process was started) has K7_ROOT naming this root. Two roots are two
// controllers; OpenProcess of a process of another root or of no root fails with
// ERROR_INVALID_PARAMETER, as for an id that does not exist.
//
// Snapshot entries: th32ProcessID, th32ParentProcessID (0 when the parent is outside the PID
// namespace), cntThreads and szExeFile, the program file name as the controller knows it: for a
// process that CreateProcessW started, the file name of K7_PROGRAM, otherwise the name of the Linux
// executable; ".exe" is appended when the name does not end in it (case ignored), so a program
// started as \Windows\tablehost.exe is "tablehost.exe" whether its Linux file has the suffix or not.
// Entries are ordered by start time, then process id, so two snapshots list processes alike.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plat/types.h"

struct STARTUPINFOW {
    DWORD cb;
};
using LPSTARTUPINFOW = STARTUPINFOW*;

struct PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
};
using LPPROCESS_INFORMATION = PROCESS_INFORMATION*;

#define PROCESS_TERMINATE 0x0001u
#define PROCESS_QUERY_INFORMATION 0x0400u
#define SYNCHRONIZE 0x00100000u
#define PROCESS_ALL_ACCESS 0x001F0FFFu

BOOL CreateProcessW(LPCWSTR appName, LPWSTR cmdLine, LPSECURITY_ATTRIBUTES processAttributes,
                    LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD flags, LPVOID environment,
                    LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo, LPPROCESS_INFORMATION info);
// Access rights are accepted and not enforced, as on the controller.
HANDLE OpenProcess(DWORD access, BOOL inheritHandle, DWORD processId);
// Ends the process at once (it gets no chance to clean up) with the given exit code. A process that
// has already ended: FALSE with ERROR_ACCESS_DENIED. The process may be the caller itself.
BOOL TerminateProcess(HANDLE process, UINT exitCode);
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode);
// A pseudo handle of the calling process (TerminateProcess, GetExitCodeProcess); closing it does
// nothing.
HANDLE GetCurrentProcess();
DWORD GetProcessId(HANDLE process);
// The parameter text of the calling process: what CreateProcessW was given, or, for a program that
// was started otherwise, its Linux arguments joined with blanks (quoted where needed).
LPWSTR GetCommandLineW();

// Toolhelp snapshots. Only processes can be listed (other kinds: ERROR_NOT_SUPPORTED).
#define TH32CS_SNAPPROCESS 0x00000002u

struct PROCESSENTRY32 {
    DWORD dwSize;  // set by the caller to sizeof(PROCESSENTRY32)
    DWORD cntUsage;
    DWORD th32ProcessID;
    DWORD th32DefaultHeapID;
    DWORD th32ModuleID;
    DWORD cntThreads;
    DWORD th32ParentProcessID;
    LONG pcPriClassBase;
    DWORD dwFlags;
    WCHAR szExeFile[MAX_PATH];
    DWORD th32MemoryBase;
    DWORD th32AccessKey;
};
using LPPROCESSENTRY32 = PROCESSENTRY32*;

// INVALID_HANDLE_VALUE on failure. processId is ignored for process lists.
HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId);
// FALSE with ERROR_NO_MORE_FILES past the last entry; a dwSize smaller than the structure:
// ERROR_INVALID_PARAMETER.
BOOL Process32First(HANDLE snapshot, LPPROCESSENTRY32 entry);
BOOL Process32Next(HANDLE snapshot, LPPROCESSENTRY32 entry);
// Same as CloseHandle.
BOOL CloseToolhelp32Snapshot(HANDLE snapshot);

namespace k7 {

// A boot of the controller: the live registry starts from the saved copy (k7::registry::Boot) and
// everything under run/ that belongs to the previous boot is removed (device registrations, reboot
// requests, prepared flash drivers, named objects, window queues, process bookkeeping). A cold boot
// resets nothing more for now: CMOS, the boot flash and the controller's clock offset under dev/ are
// battery-backed or flash on the controller and survive both kinds. Call it while no program of the
// root runs. False with the last error when the registry cannot be brought up; run/ is cleared all
// the same.
bool BootRoot(bool cold);

namespace process {

// One process of the controller, as a snapshot lists it.
struct Info {
    DWORD pid = 0;
    DWORD parentPid = 0;
    DWORD threads = 0;
    std::u16string exeFile;   // "tablehost.exe"
    std::u16string program;   // controller path given by K7_PROGRAM, empty when not started so
    uint64_t startTicks = 0;  // start time in clock ticks since the Linux boot
};

// The processes of the controller, in snapshot order. False when /proc cannot be read.
bool List(std::vector<Info>* out);
// Asks a process of the controller to end (SIGTERM): it may clean up first, or ignore it.
BOOL AskToEnd(HANDLE process);
// Makes the calling process the one supervisor of the root for as long as it runs (a lock on
// dev/supervisor.lock, which a boot keeps). False with ERROR_ALREADY_EXISTS while another process
// holds it.
bool ClaimSupervisor();

}  // namespace process
}  // namespace k7
