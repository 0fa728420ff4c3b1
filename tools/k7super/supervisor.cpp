/*
 * Boots one device root, starts the programs its registry names and watches over them until the
 * stop event is set. Run drives it all: Boot ends leftovers and calls StartAll, then a loop that
 * waits at most kPollMs per turn drops ended programs through ReapEnded and boots again when
 * RebootRequested finds new lines in run/reboot. Two things carry over between turns: programs_,
 * whose entries own their process handles, and rebootSeen_, the size of the request file already
 * dealt with. Neither is locked, so the methods belong on one thread.
 */
#include "supervisor.h"

#include <cstdarg>
#include <cstdio>

#include "plat/files.h"
#include "plat/process.h"
#include "plat/reboot.h"
#include "plat/registry.h"
#include "plat/root.h"
#include "plat/sync.h"
#include "plat/text.h"
#include "plat/time.h"

namespace k7super {

void Log::Line(const char16_t* fmt, ...) {
    WCHAR text[1024];
    va_list ap;
    va_start(ap, fmt);
    k7::VFormatW(text, sizeof text / sizeof text[0], fmt, ap);
    va_end(ap);
    SYSTEMTIME st;
    GetLocalTime(&st);
    WCHAR line[1100];
    // Stamp and tag take 33 characters, so a full text still fits: 33 + 1023 + 1 for the
    // terminator is 1057 of the 1100.
    k7::FormatW(line, sizeof line / sizeof line[0], u"%04u-%02u-%02u %02u:%02u:%02u.%03u k7super: %s", st.wYear,
                st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds, text);
    std::string console = k7::WideToUtf8(line) + "\n";
    fputs(console.c_str(), stderr);
    fflush(stderr);
    CreateDirectoryW(u"\\log", nullptr);
    HANDLE f = CreateFileW(u"\\log\\k7super.log", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_ALWAYS, 0, nullptr);
    // Standard error already has the line by now; without the file only the copy on disk is lost.
    if (f == INVALID_HANDLE_VALUE) return;
    std::string file = k7::Narrow(line) + "\n";
    DWORD put = 0;
    SetFilePointer(f, 0, nullptr, FILE_END);
    WriteFile(f, file.data(), static_cast<DWORD>(file.size()), &put, nullptr);
    CloseHandle(f);
}

namespace {

// Text of a REG_SZ value, empty when it is missing, empty or not text.
std::u16string readText(HKEY key, const char16_t* name, bool* wrongType) {
    *wrongType = false;
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return {};
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
        *wrongType = true;
        return {};
    }
    // The size is in bytes and may count a terminator. "a.exe" stored with one gives 12 bytes: 7
    // units are allocated, 6 kept, and the loop below drops the zero, leaving 5. The extra unit
    // also covers an odd size.
    std::u16string v(size / 2 + 1, u'\0');
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(v.data()), &size) != ERROR_SUCCESS)
        return {};
    v.resize(size / 2);
    while (!v.empty() && v.back() == 0) v.pop_back();
    return v;
}

// Returns the bytes from offset "from" to the end, widened, while size receives the length of the
// whole file, not of the part read. A caller can pass that size as the next "from" to get only
// what was added since. A missing file gives an empty text and size 0.
std::u16string readFileFrom(const char16_t* name, DWORD from, DWORD* size) {
    *size = 0;
    HANDLE f = CreateFileW(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return {};
    DWORD total = GetFileSize(f, nullptr);
    std::string data;
    if (total != INVALID_FILE_SIZE && total > from) {
        data.resize(total - from);
        DWORD got = 0;
        SetFilePointer(f, static_cast<LONG>(from), nullptr, FILE_BEGIN);
        if (!ReadFile(f, data.data(), static_cast<DWORD>(data.size()), &got, nullptr)) got = 0;
        data.resize(got);
    }
    CloseHandle(f);
    *size = total == INVALID_FILE_SIZE ? 0 : total;
    return k7::Widen(data);
}

}  // namespace

Supervisor::Supervisor(Log& log) : log_(log) {}

// Only the handles are released here; ending the programs is the work of StopAll, which Run calls
// before it returns.
Supervisor::~Supervisor() {
    for (Program& p : programs_) CloseHandle(p.process);
}

int Supervisor::Run(HANDLE stopEvent) {
    Boot(u"power-on", false);
    for (;;) {
        std::vector<HANDLE> waits{stopEvent};
        // The stop event stays at index 0, so it wins when a program has ended at the same moment.
        // At most 63 programs fit beside it; ReapEnded checks the whole list each turn, so the end
        // of a further one is noticed at the next poll.
        for (const Program& p : programs_)
            if (waits.size() < MAXIMUM_WAIT_OBJECTS) waits.push_back(p.process);
        DWORD r = WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE, kPollMs);
        if (r == WAIT_OBJECT_0) {
            log_.Line(u"stopping the controller's programs");
            StopAll(true);
            log_.Line(u"stopped");
            return 0;
        }
        bool cold = false;
        bool reboot = RebootRequested(&cold);
        // Reaped before a reboot is acted on, because StopAll empties programs_ and the exit codes
        // of programs that have already ended would go unlogged.
        ReapEnded();
        if (reboot) {
            StopAll(false);
            Boot(cold ? u"cold" : u"warm", cold);
        }
    }
}

void Supervisor::Boot(const char16_t* kind, bool cold) {
    std::u16string root = k7::Utf8ToWide(k7::Root());
    log_.Line(u"%s boot of %s", kind, root.c_str());
    StopAll(false);  // what a previous supervisor left running
    if (!k7::BootRoot(cold))
        log_.Line(u"cannot bring up the registry from flash (error %u)", static_cast<unsigned>(GetLastError()));
    // Only the size matters here: requests present before this boot count as served. It has to be
    // taken before StartAll, or a request from a program just started would be skipped.
    readFileFrom(u"\\run\\reboot", 0, &rebootSeen_);
    StartAll();
}

void Supervisor::StartAll() {
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Init", 0, KEY_READ, &key) != ERROR_SUCCESS) {
        log_.Line(u"no HKEY_LOCAL_MACHINE\\Init: nothing to start");
        return;
    }
    // Slots are tried in ascending order and gaps are allowed. A value that is missing, of the
    // wrong type or cannot be started does not hold up the later ones.
    for (int n = 0; n <= 99; n++) {
        WCHAR name[16];
        k7::FormatW(name, 16, u"Launch%02d", n);
        bool wrongType = false;
        std::u16string program = readText(key, name, &wrongType);
        if (wrongType) log_.Line(u"%s is not a text value: left out", name);
        if (program.empty()) continue;
        PROCESS_INFORMATION pi;
        if (!CreateProcessW(program.c_str(), nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi)) {
            log_.Line(u"%s: cannot start %s (error %u)", name, program.c_str(), static_cast<unsigned>(GetLastError()));
            continue;
        }
        // Only the process handle is kept; it goes into programs_, and ReapEnded or StopAll closes
        // it.
        CloseHandle(pi.hThread);
        log_.Line(u"%s: started %s, process %u", name, program.c_str(), static_cast<unsigned>(pi.dwProcessId));
        programs_.push_back({n, program, pi.hProcess, pi.dwProcessId});
    }
    RegCloseKey(key);
}

void Supervisor::ReapEnded() {
    for (size_t i = 0; i < programs_.size();) {
        Program& p = programs_[i];
        if (WaitForSingleObject(p.process, 0) != WAIT_OBJECT_0) {
            i++;
            continue;
        }
        DWORD code = 0;
        if (GetExitCodeProcess(p.process, &code))
            log_.Line(u"Launch%02d: %s (process %u) ended with exit code %u", p.slot, p.name.c_str(),
                      static_cast<unsigned>(p.pid), static_cast<unsigned>(code));
        else
            log_.Line(u"Launch%02d: %s (process %u) ended", p.slot, p.name.c_str(), static_cast<unsigned>(p.pid));
        CloseHandle(p.process);
        // The index stays put, since the next entry moves into this place. The reference p must
        // not be used after the erase.
        programs_.erase(programs_.begin() + static_cast<ptrdiff_t>(i));
    }
}

// Works from the process list of the root rather than from programs_, which knows just the
// programs started directly. Each round opens what it finds, ends it and waits; an empty round
// finishes early.
void Supervisor::StopAll(bool polite) {
    const DWORD self = GetCurrentProcessId();
    // Programs may start others while they are being stopped: look again until none is left.
    for (int round = 0; round < 5; round++) {
        std::vector<k7::process::Info> list;
        if (!k7::process::List(&list)) {
            log_.Line(u"cannot list the processes of the root");
            break;
        }
        std::vector<HANDLE> open;
        for (const auto& i : list) {
            if (i.pid == self || i.program.empty()) continue;
            HANDLE h = OpenProcess(PROCESS_ALL_ACCESS, FALSE, i.pid);
            if (!h) continue;  // ended meanwhile
            log_.Line(u"%s %s (process %u)", polite ? u"stopping" : u"ending", i.exeFile.c_str(),
                      static_cast<unsigned>(i.pid));
            open.push_back(h);
        }
        if (open.empty()) break;
        if (polite) {
            for (HANDLE h : open) k7::process::AskToEnd(h);
            // All were asked first and share one deadline, so the grace is 3000 ms together, not
            // for each. The signed test copes with a wrapped tick count: 50 ms past the deadline
            // the difference reads as -50 and the wait becomes 0.
            DWORD deadline = GetTickCount() + kStopGraceMs;
            for (HANDLE h : open) {
                DWORD now = GetTickCount();
                WaitForSingleObject(h, static_cast<int32_t>(deadline - now) > 0 ? deadline - now : 0);
            }
        }
        for (HANDLE h : open) {
            if (WaitForSingleObject(h, 0) != WAIT_OBJECT_0) {
                if (polite) log_.Line(u"process %u did not end in time: ended", static_cast<unsigned>(GetProcessId(h)));
                TerminateProcess(h, 0);
            }
        }
        for (HANDLE h : open) {
            // Waits for the actual end, so that the next round does not list the same process
            // again and a boot does not overlap with it.
            if (WaitForSingleObject(h, 10000) != WAIT_OBJECT_0)
                log_.Line(u"process %u does not end", static_cast<unsigned>(GetProcessId(h)));
            CloseHandle(h);
        }
    }
    // These are the handles from StartAll, separate from the ones opened above, and need their own
    // close.
    for (Program& p : programs_) CloseHandle(p.process);
    programs_.clear();
}

bool Supervisor::RebootRequested(bool* cold) {
    DWORD size = 0;
    // Reads just what was added after rebootSeen_. When nothing was, cold is left as the caller
    // set it.
    std::u16string text = readFileFrom(u"\\run\\reboot", rebootSeen_, &size);
    if (size <= rebootSeen_) return false;
    // One line per request: "warm|cold cmos0f=0x.. pid=.. program=..".
    *cold = false;
    size_t at = 0;
    while (at < text.size()) {
        size_t e = text.find(u'\n', at);
        if (e == std::u16string::npos) e = text.size();
        std::u16string line = text.substr(at, e - at);
        if (!line.empty()) {
            log_.Line(u"reboot request: %s", line.c_str());
            // One cold request decides for all: "warm ..." followed by "cold ..." gives a single
            // cold boot.
            if (line.compare(0, 4, u"cold") == 0) *cold = true;
        }
        // After a last line without a line break this is one past the end, which ends the loop.
        at = e + 1;
    }
    rebootSeen_ = size;
    return true;
}

}  // namespace k7super
