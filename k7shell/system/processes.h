// Process control of the shell: the process list ("proc"), ending a process ("kill"), starting a
// program ("s", "start"), and the start helper that autostart and "copy -x" use too.
#pragma once

#include <vector>

#include "connection.h"
#include "plat/process.h"

namespace k7shell {

// Starts a program of the controller; params may be null. False with the platform's last error.
bool StartProgram(const WCHAR* program, const WCHAR* params);

// The running processes in list order (the positions "proc" shows). False when no snapshot can be
// taken.
bool TakeSnapshot(std::vector<PROCESSENTRY32>* out);

// What the first word of "kill" names.
struct KillTarget {
    enum Kind { kId, kPosition, kName } kind = kName;
    DWORD number = 0;     // id or position (from 1)
    bool tooLarge = false;  // digits beyond 32 bits: names no process
    WCHAR name[MAX_PATH] = {};
};
void ParseKillTarget(const char* rest, KillTarget* out);

int CmdProc(CSession& s, const char* rest);
int CmdKill(CSession& s, const char* rest);
int CmdStart(CSession& s, const char* rest);

}  // namespace k7shell
