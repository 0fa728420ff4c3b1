// Process snapshots from /proc: which processes belong to this root, what the controller calls them,
// and the toolhelp calls over that list.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "durable_file.h"
#include "handles.h"
#include "plat/process.h"
#include "plat/root.h"
#include "plat/text.h"
#include "process_internal.h"

namespace k7::procimpl {
namespace {

// Reads in chunks until end of file, because files under /proc report a size of 0 and cannot be
// sized beforehand.
bool readSmall(const std::string& path, std::string* out) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out->clear();
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        out->append(buf, static_cast<size_t>(n));
        if (out->size() > (1u << 20)) break;  // an environment is never this large; stop reading
    }
    close(fd);
    // An error after some bytes still yields those bytes as success; an error with nothing read
    // fails, while an empty file succeeds with empty text.
    return n >= 0 || !out->empty();
}

// Value of NAME in a NUL-separated environment block, or null.
const char* envValue(const std::string& block, const char* name, std::string* val) {
    size_t n = strlen(name);
    size_t at = 0;
    while (at < block.size()) {
        size_t e = block.find('\0', at);
        if (e == std::string::npos) e = block.size();
        // The character after the name must be '=', or a longer name would match: a search for
        // K7_PROGRAM reaches K7_PROGRAM_PID=12, finds '_' at offset 10 and moves on. The length
        // test comes first so that offset n lies inside this entry.
        if (e - at > n && block.compare(at, n, name) == 0 && block[at + n] == '=') {
            *val = block.substr(at + n + 1, e - at - n - 1);
            // The result points into *val, so it is good only until the caller changes or drops
            // that string.
            return val->c_str();
        }
        at = e + 1;
    }
    return nullptr;
}

// Compares device and inode instead of text, so a symbolic link or another spelling of the same
// folder still matches.
bool sameFolder(const std::string& a, const struct stat& b) {
    struct stat sa;
    return stat(a.c_str(), &sa) == 0 && sa.st_dev == b.st_dev && sa.st_ino == b.st_ino;
}

std::string procPath(pid_t pid, const char* what) {
    char b[64];
    snprintf(b, sizeof b, "/proc/%d/%s", static_cast<int>(pid), what);
    return b;
}

std::string termFile(pid_t pid) {
    char b[48];
    snprintf(b, sizeof b, "run/proc/%d.term", static_cast<int>(pid));
    return RootFile(b);
}

// Fields of /proc/<pid>/stat after the command name: [0] state, [1] ppid, [17] threads, [19] start.
bool statFields(pid_t pid, std::string* comm, char* state, DWORD* ppid, DWORD* threads, uint64_t* start) {
    std::string s;
    if (!readSmall(procPath(pid, "stat"), &s)) return false;
    // The command name may itself hold spaces and parentheses, so it runs from the first '(' to
    // the last ')': "12 (a) b) S 1" gives "a) b", and the fields start after it.
    size_t open = s.find('('), close = s.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    if (comm) *comm = s.substr(open + 1, close - open - 1);
    std::vector<std::string> f;
    size_t at = close + 1;
    while (at < s.size() && f.size() < 20) {
        while (at < s.size() && s[at] == ' ') at++;
        size_t e = s.find(' ', at);
        if (e == std::string::npos) e = s.size();
        if (e > at) f.push_back(s.substr(at, e - at));
        at = e;
    }
    // Index 19 is the highest one used below; a shorter line fails here, before the state and the
    // numbers are set.
    if (f.size() < 20) return false;
    if (state) *state = f[0].empty() ? '?' : f[0][0];
    if (ppid) *ppid = static_cast<DWORD>(strtoul(f[1].c_str(), nullptr, 10));
    if (threads) *threads = static_cast<DWORD>(strtoul(f[17].c_str(), nullptr, 10));
    if (start) *start = strtoull(f[19].c_str(), nullptr, 10);
    return true;
}

}  // namespace

uint64_t StartTicksOf(pid_t pid) {
    uint64_t t = 0;
    return statFields(pid, nullptr, nullptr, nullptr, nullptr, &t) ? t : 0;
}

bool ReadProcFacts(pid_t pid, ProcFacts* f) {
    *f = ProcFacts();
    f->pid = static_cast<DWORD>(pid);
    std::string comm;
    char state = '?';
    if (!statFields(pid, &comm, &state, &f->parentPid, &f->threads, &f->startTicks)) return false;
    // A zombie keeps its /proc entry until its parent reaps it, yet it has ended, so it counts as
    // gone.
    if (state == 'Z' || state == 'X') return false;
    bool self = pid == getpid();
    std::string env;
    // Without its environment another process cannot be tied to a root. The calling process
    // belongs to it by definition, so its own read may fail.
    if (!readSmall(procPath(pid, "environ"), &env) && !self) return false;
    std::string val;
    if (self) {
        f->ofRoot = true;
    } else if (envValue(env, "K7_ROOT", &val) && !val.empty()) {
        struct stat rootSt;
        if (stat(Root().c_str(), &rootSt) == 0) {
            if (val[0] != '/') {
                // A relative root counts from the process's folder.
                char cwd[4096];
                ssize_t n = readlink(procPath(pid, "cwd").c_str(), cwd, sizeof cwd - 1);
                // With the folder "/srv/k7" and K7_ROOT set to "flash" this gives "/srv/k7/flash".
                // An unreadable link leaves the value empty, and the process is then not counted
                // in the root.
                val = n > 0 ? std::string(cwd, static_cast<size_t>(n)) + "/" + val : std::string();
            }
            f->ofRoot = !val.empty() && sameFolder(val, rootSt);
        }
    }
    if (self) {
        f->program = WideToUtf8(OwnProgramPath());
    } else {
        std::string prog, ppid;
        // Children inherit both variables, so the name counts only where the recorded id matches:
        // process 51 with an inherited K7_PROGRAM_PID=50 falls back to its Linux file name in
        // ExeFileOf.
        if (envValue(env, "K7_PROGRAM", &prog) && envValue(env, "K7_PROGRAM_PID", &ppid) &&
            strtoul(ppid.c_str(), nullptr, 10) == static_cast<unsigned long>(pid))
            f->program = prog;
    }
    char exe[4096];
    ssize_t n = readlink(procPath(pid, "exe").c_str(), exe, sizeof exe - 1);
    if (n > 0) {
        std::string e(exe, static_cast<size_t>(n));
        // Linux adds this suffix to the link target once the executable has been unlinked; it is
        // not part of the name.
        const std::string deleted = " (deleted)";
        if (e.size() > deleted.size() && e.compare(e.size() - deleted.size(), deleted.size(), deleted) == 0)
            e.resize(e.size() - deleted.size());
        size_t slash = e.rfind('/');
        f->exeName = slash == std::string::npos ? e : e.substr(slash + 1);
    } else {
        f->exeName = comm;
    }
    return true;
}

// A recorded path loses its folders, and a missing extension is added: "\Windows\shell.exe" gives
// "shell.exe", and the Linux name "tool" gives "tool.exe".
std::u16string ExeFileOf(const ProcFacts& f) {
    std::u16string name;
    if (!f.program.empty()) {
        name = Utf8ToWide(f.program);
        size_t sep = name.find_last_of(u"\\/");
        if (sep != std::u16string::npos) name.erase(0, sep + 1);
    } else {
        name = Utf8ToWide(f.exeName);
    }
    if (!EndsWithNoCase(name, u".exe")) name += u".exe";
    return name;
}

// The start ticks are stored beside the code because Linux reuses process ids. A failed write is
// not reported to the caller.
void RecordTermCode(pid_t pid, uint64_t startTicks, DWORD code) {
    char line[64];
    snprintf(line, sizeof line, "%llu %lu\n", static_cast<unsigned long long>(startTicks),
             static_cast<unsigned long>(code));
    DWORD err = 0;
    WriteFileDurably(termFile(pid), line, &err);
}

bool TakeTermCode(pid_t pid, uint64_t startTicks, DWORD* code) {
    std::string path = termFile(pid), text;
    DWORD err = 0;
    if (!ReadWholeFile(path, &text, &err)) return false;
    // Removed before it is checked, so a stale record goes too and a matching one is not handed
    // out again.
    unlink(path.c_str());
    unsigned long long ticks = 0;
    unsigned long c = 0;
    // A record for an earlier process that had the same id does not count.
    if (sscanf(text.c_str(), "%llu %lu", &ticks, &c) != 2 || ticks != startTicks) return false;
    *code = static_cast<DWORD>(c);
    return true;
}

}  // namespace k7::procimpl

namespace k7::process {

bool List(std::vector<Info>* out) {
    out->clear();
    DIR* d = opendir("/proc");
    if (!d) return false;
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        // A name such as "self" parses to 0, and trailing text leaves *end set; only whole
        // positive numbers are process ids.
        if (pid <= 0 || !end || *end) continue;
        procimpl::ProcFacts f;
        // A process may end between the listing and this read; it is then left out and the listing
        // goes on.
        if (!procimpl::ReadProcFacts(static_cast<pid_t>(pid), &f) || !f.ofRoot) continue;
        Info i;
        i.pid = f.pid;
        i.parentPid = f.parentPid;
        i.threads = f.threads;
        i.exeFile = procimpl::ExeFileOf(f);
        i.program = Utf8ToWide(f.program);
        i.startTicks = f.startTicks;
        out->push_back(std::move(i));
    }
    closedir(d);
    // Oldest first. Start times are counted in coarse ticks, so two processes can share one, and
    // the id then settles the order.
    std::sort(out->begin(), out->end(), [](const Info& a, const Info& b) {
        return a.startTicks != b.startTicks ? a.startTicks < b.startTicks : a.pid < b.pid;
    });
    return true;
}

}  // namespace k7::process

namespace {

// The list is filled once, when the snapshot is made, and does not follow later changes. The
// position belongs to the object, so users of one handle share it.
class SnapshotObj : public k7::KObject {
public:
    SnapshotObj() : k7::KObject(k7::KType::Other) {}
    std::vector<k7::process::Info> list;
    size_t next = 0;
};

std::shared_ptr<SnapshotObj> snapshotOf(HANDLE h) {
    auto o = k7::LookupHandle(h);
    auto s = std::dynamic_pointer_cast<SnapshotObj>(o);
    if (!s) SetLastError(ERROR_INVALID_HANDLE);
    return s;
}

BOOL fill(HANDLE h, LPPROCESSENTRY32 e, bool first) {
    auto s = snapshotOf(h);
    if (!s) return FALSE;
    // The caller must set dwSize beforehand. A smaller structure is refused, as the memset below
    // clears the full size.
    if (!e || e->dwSize < sizeof(PROCESSENTRY32)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (first) s->next = 0;
    // The position stays at the end, so further calls keep giving ERROR_NO_MORE_FILES until
    // Process32First rewinds it.
    if (s->next >= s->list.size()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    const k7::process::Info& i = s->list[s->next++];
    DWORD size = e->dwSize;
    memset(e, 0, sizeof *e);
    e->dwSize = size;
    e->cntUsage = 1;
    e->th32ProcessID = i.pid;
    e->cntThreads = i.threads;
    e->th32ParentProcessID = i.parentPid;
    size_t n = std::min<size_t>(i.exeFile.size(), MAX_PATH - 1);
    std::copy(i.exeFile.begin(), i.exeFile.begin() + static_cast<ptrdiff_t>(n), e->szExeFile);
    e->szExeFile[n] = 0;
    return TRUE;
}

}  // namespace

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD) {
    // Other flags may be set beside TH32CS_SNAPPROCESS and are ignored. These failures give
    // INVALID_HANDLE_VALUE, not null, so callers must test for that value.
    if (!(flags & TH32CS_SNAPPROCESS)) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    auto s = std::make_shared<SnapshotObj>();
    if (!k7::process::List(&s->list)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    return k7::NewHandle(s);
}

BOOL Process32First(HANDLE h, LPPROCESSENTRY32 e) { return fill(h, e, true); }
BOOL Process32Next(HANDLE h, LPPROCESSENTRY32 e) { return fill(h, e, false); }
BOOL CloseToolhelp32Snapshot(HANDLE h) { return CloseHandle(h); }
