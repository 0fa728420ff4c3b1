/*
 * Lists, ends and starts processes for client commands. Listing and killing both work on a fresh
 * snapshot, and the kill target is first sorted into id, position or name and then matched against
 * that snapshot. Programs are started through one helper that does not wait for them. The results
 * of the commands are not uniform: a kill that finds no process has still been carried out and
 * returns 1, while a missing snapshot returns 0.
 */
#include "processes.h"

#include "commands.h"
#include "k7utils.h"
#include "plat/sync.h"
#include "plat/text.h"
#include "shell.h"

namespace k7shell {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// All characters digits of the base (at least one); the value, or tooLarge beyond 32 bits.
bool allDigits(const char* p, int base, DWORD* value, bool* tooLarge) {
    if (!*p) return false;
    uint64_t v = 0;
    *tooLarge = false;
    for (; *p; ++p) {
        int d = base == 16 ? hexValue(*p) : (*p >= '0' && *p <= '9' ? *p - '0' : -1);
        if (d < 0) return false;
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
        if (v > 0xFFFFFFFFull) {
            *tooLarge = true;
            // Scanning goes on after an overflow, because a later character that is no digit still
            // makes the word a name. Held at 0x100000000, the value exceeds the limit again at
            // each further digit.
            v = 0xFFFFFFFFull + 1;  // stays above 32 bits without overflowing
        }
    }
    *value = static_cast<DWORD>(v);
    return true;
}

}  // namespace

bool StartProgram(const WCHAR* program, const WCHAR* params) {
    // CreateProcessW may write into the parameter text, so it gets a copy.
    std::u16string cmd = params ? params : u"";
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(program, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi)) return false;
    // Closing the handles does not end the program; it only gives up the shell's hold on it.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return true;
}

bool TakeSnapshot(std::vector<PROCESSENTRY32>* out) {
    out->clear();
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return false;
    PROCESSENTRY32 e;
    // Process32First fails unless the structure's size is set beforehand.
    e.dwSize = sizeof e;
    for (BOOL ok = Process32First(snap, &e); ok; ok = Process32Next(snap, &e)) out->push_back(e);
    CloseToolhelp32Snapshot(snap);
    return true;
}

void ParseKillTarget(const char* rest, KillTarget* out) {
    *out = KillTarget{};
    char word[kWordMax + 1];
    FirstWord(rest, word, sizeof word);
    // "0x10" is id 16, while "10" is position 10. "0x" alone or "0x1G" fails both number tests and
    // is taken as a name.
    if (word[0] == '0' && (word[1] == 'x' || word[1] == 'X') && allDigits(word + 2, 16, &out->number, &out->tooLarge)) {
        out->kind = KillTarget::kId;
        return;
    }
    if (allDigits(word, 10, &out->number, &out->tooLarge)) {
        out->kind = KillTarget::kPosition;
        return;
    }
    out->kind = KillTarget::kName;
    // A failed digit test can leave this set, as with "99999999999x".
    out->tooLarge = false;
    c2t(out->name, word, MAX_PATH);
}

int CmdProc(CSession& s, const char*) {
    s.Send("List of running processes:\r\n");
    std::vector<PROCESSENTRY32> list;
    if (!TakeSnapshot(&list)) return 0;
    int pos = 0;
    for (const auto& e : list)
        if (!s.Sendf("%2d   0x%8.8x   %S\r\n", ++pos, static_cast<unsigned>(e.th32ProcessID), e.szExeFile)) break;
    return 1;
}

int CmdKill(CSession& s, const char* rest) {
    KillTarget t;
    ParseKillTarget(rest, &t);
    std::vector<PROCESSENTRY32> list;
    if (!TakeSnapshot(&list)) return 0;

    const PROCESSENTRY32* hit = nullptr;
    if (t.kind == KillTarget::kId) {
        for (const auto& e : list)
            if (!t.tooLarge && e.th32ProcessID == t.number) hit = &e;
    } else if (t.kind == KillTarget::kPosition) {
        // Positions count from 1 in the snapshot just taken, not in the list that "proc" sent
        // earlier. A number beyond 32 bits is cut when stored, so tooLarge has to be tested first.
        if (!t.tooLarge && t.number >= 1 && t.number <= list.size()) hit = &list[t.number - 1];
    } else {
        int matches = 0;
        for (const auto& e : list)
            if (_wcsicmp(e.szExeFile, t.name) == 0) {
                if (!hit) hit = &e;
                ++matches;
            }
        if (matches > 1) {
            s.Sendf("ambiguous process name '%S'\r\n", t.name);
            // With several processes of one name none is ended, and the not-found line below is
            // sent as well.
            hit = nullptr;
        }
    }
    if (!hit) {
        s.Send("*** process not found\r\n");
        return 1;
    }
    s.Sendf("killing process %S...\r\n", hit->szExeFile);
    HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, hit->th32ProcessID);
    bool killed = h && TerminateProcess(h, 0);
    if (h) CloseHandle(h);
    if (!killed) s.Send("*** failed to kill process\r\n");
    return 1;
}

int CmdStart(CSession& s, const char* rest) {
    char word[MAX_PATH];
    const char* p = FirstWord(rest, word, sizeof word);
    WCHAR program[MAX_PATH];
    WCHAR params[kWordMax + 1];
    c2t(program, word, MAX_PATH);
    // Everything behind the program's name, less the leading spaces, is passed on as one parameter
    // text.
    c2t(params, skipSpaces(p), kWordMax + 1);
    if (StartProgram(program, params)) return 1;
    Dbg(kZoneCommand, "StartApp: Can't create process\r\n");
    s.Send("*** failed to start process\r\n");
    return 0;
}

}  // namespace k7shell
