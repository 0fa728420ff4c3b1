#include "commands.h"

#include <cstring>

#include "k7utils.h"
#include "netcmds.h"
#include "plugins.h"
#include "processes.h"
#include "transfer.h"
#include "shell.h"

namespace k7shell {
namespace {

const char* const kHelp[] = {
    "Available commands:\r\n",
    "?                    - show this screen\r\n",
    "echo <something>     - sends something back\r\n",
    "boot -<w,c>          - warm or cold boot\r\n",
    "proc                 - list running processes\r\n",
    "kill <id>            - kill process, <id> = num,ProcId or name\r\n",
    "s <file> [parms]     - start program <file> [parms]\r\n",
    "start <file> [parms] - start program <file> [parms]\r\n",
    "deletereg            - delete current registry settings\r\n",
    "savereg              - make current registry settings permanent\r\n",
    "ver                  - show version of modules\r\n",
    "dlls                 - show all loaded DLLs\r\n",
    "update               - performs update from update folder\r\n",
    "\r\n",
};

int CmdLiveAccept(CSession&, const char*) {
    Shell().activity.store(1);
    return -1;
}

int CmdExit(CSession&, const char*) {
    Shell().running.store(0);
    return 1;
}

int CmdHelp(CSession& s, const char*) {
    if (!SendBanner(s)) return 1;
    for (const char* line : kHelp)
        if (!s.Send(line)) break;
    return 1;
}

int CmdEcho(CSession& s, const char* rest) {
    return s.Send(rest) && s.Send(" ") ? 1 : 0;
}

// Commands whose work this build of the shell does not do: they fail like any failing command.
int CmdUnavailable(CSession&, const char*) {
    Dbg(kZoneCommand, "*** command not available\r\n");
    return 0;
}

const CommandEntry kCommands[] = {
    {"LiveAccept", CmdLiveAccept},
    {"exit", CmdExit},
    {"?", CmdHelp},
    {"echo", CmdEcho},
    {"boot", CmdBoot},
    {"proc", CmdProc},
    {"kill", CmdKill},
    {"s", CmdStart},
    {"start", CmdStart},
    {"copy", CmdCopy},
    {"getfile", CmdGetFile},
    {"delfile", CmdDelFile},
    {"filedt", CmdFileDt},
    {"makedir", CmdMakeDir},
    {"deldir", CmdDelDir},
    {"clock", CmdClock},
    {"ip", CmdIp},
    {"Gateway", CmdGateway},
    {"Subnet", CmdSubnet},
    {"SetBootCode", CmdUnavailable},
    {"GetBootCode", CmdUnavailable},
    {"savereg", CmdUnavailable},
    {"deletereg", CmdUnavailable},
    {"version", CmdUnavailable},
    {"ver", CmdUnavailable},
    {"dlls", CmdDlls},
    {"update", CmdUnavailable},
};

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Any other short word names a plug-in library and its function; the parameters are the raw line
// behind its first blank.
int plugin(CSession& s, const char* word, const char* line) {
    const char* blank = line;
    while (*blank && !isBlank(*blank)) ++blank;
    switch (CallPlugin(s, word, *blank ? blank + 1 : blank)) {
    case PluginCall::kDone: return 1;
    case PluginCall::kFailed: return 0;
    case PluginCall::kCannotCall: break;
    }
    s.Send("unknown command\r\n");
    return 0;
}

}  // namespace

bool SameNoCase(const char* a, const char* b) {
    auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (; *a && *b; ++a, ++b)
        if (low(*a) != low(*b)) return false;
    return *a == *b;
}

const char* FirstWord(const char* p, char* out, int size) {
    p = skipSpaces(p);
    int n = 0;
    while (*p && !isBlank(*p)) {
        if (n < size - 1) out[n++] = *p;
        ++p;
    }
    if (size > 0) out[n] = 0;
    return p;
}

void SplitLine(const char* line, char* word, char* rest) {
    const char* p = skipSpaces(line);
    int n = 0;
    while (*p && !isBlank(*p)) {
        if (n < kWordMax) word[n++] = *p;
        ++p;
    }
    word[n] = 0;
    p = skipSpaces(p);
    n = 0;
    while (*p && n < kWordMax) rest[n++] = *p++;
    rest[n] = 0;
}

int Execute(CSession& session, const char* line) {
    char word[kWordMax + 1], rest[kWordMax + 1];
    SplitLine(line, word, rest);
    for (const auto& c : kCommands)
        if (strcmp(word, c.word) == 0) return c.handler(session, rest);
    if (strlen(word) >= static_cast<size_t>(kLongWord)) return 0;
    return plugin(session, word, line);
}

bool SendBanner(CSession& s) {
    CSock* l = ListeningSocket();
    const char* host = l ? l->m_HostName : "";
    char facing[16];
    Adapter a;
    if (AdapterFacing(s.Peer(), &a) && a.ip[0])
        snprintf(facing, sizeof facing, "%s", a.ip);
    else
        snprintf(facing, sizeof facing, "%s", l ? l->m_HostIP : "");
    return s.Sendf("\r\nK7Shell \r\nHost-Name: %s     IP-Address: %s\r\nConnected to: %s\r\n", host, facing, s.Peer());
}

}  // namespace k7shell
