// Processes: CreateProcessW with fork and exec, a reaper thread per child that keeps its exit code,
// pidfds for ending and watching processes race-free, and the command-line rules of the controller.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "fileerr.h"
#include "plat/files.h"
#include "plat/process.h"
#include "plat/root.h"
#include "plat/sync.h"
#include "plat/text.h"
#include "process_internal.h"
#include "waitable.h"

// Starts, opens, ends and watches processes through handles to ProcessObj. CreateProcessW finds a
// program under the root, forks, execs and leaves a reap thread waiting for the child; OpenProcess
// shares the object of a process already known or starts a watch thread for it. Both threads
// report through finish, which stores the result under the kernel lock and wakes the waiters. The
// root, program path and command line reach the child in K7_ variables, which OwnProgramPath and
// GetCommandLineW read back.
extern char** environ;

namespace k7 {
namespace {

// A constant rather than a handle from NewHandle, so TerminateProcess, GetExitCodeProcess and
// GetProcessId test for it before they call processOf.
const HANDLE kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-3));

int pidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

int pidfdSignal(int fd, int sig) { return static_cast<int>(syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

// Serves two kinds of process. A child has no cancelFd, and its reap thread learns the exit code;
// another process has a cancelFd, and its watch thread learns only that it ended. The thread holds
// a shared_ptr, so the object and its descriptors stay valid after the last handle is closed,
// until the thread is done.
class ProcessObj : public Waitable {
public:
    ProcessObj() : Waitable(KType::Process) {}
    ~ProcessObj() override {
        if (pidfd >= 0) close(pidfd);
        if (cancelFd >= 0) close(cancelFd);
    }
    bool Signalled() const override { return ended; }
    void OnClose() override {
        // A watcher of a process that is not ours has nobody left to tell.
        if (cancelFd >= 0) {
            uint64_t one = 1;
            // Makes cancelFd readable, which wakes the poll in watch so that the thread gives up
            // its reference. A child's reaper is not stopped this way: it must go on waiting, or
            // the ended child would stay a zombie.
            ssize_t n = write(cancelFd, &one, sizeof one);
            (void)n;
        }
    }

    pid_t pid = 0;
    int pidfd = -1;
    int cancelFd = -1;  // eventfd that stops the watcher thread of a process that is not a child
    bool child = false;
    // Together with the id this tells the process from a later one that got the same id.
    uint64_t startTicks = 0;
    // Under the kernel lock:
    bool ended = false;
    // False on an ended process means that the code could not be learned; GetExitCodeProcess then
    // fails instead of reporting exitCode.
    bool codeKnown = false;
    DWORD exitCode = STILL_ACTIVE;
    bool terminated = false;  // TerminateProcess of this process sent the kill
    DWORD termCode = 0;
};

// Live process objects by id, so OpenProcess of a child gets the object that knows its exit code.
std::mutex& tableMu() {
    static std::mutex* m = new std::mutex;
    return *m;
}
// The references are weak, so the table keeps no object alive and an entry may outlast its object.
std::map<pid_t, std::weak_ptr<ProcessObj>>& table() {
    static auto* t = new std::map<pid_t, std::weak_ptr<ProcessObj>>;
    return *t;
}

// Null both for an unknown id and for an object that is gone. The object found may belong to a
// process that has already ended, so the caller has to check ended.
std::shared_ptr<ProcessObj> findLive(pid_t pid) {
    std::lock_guard<std::mutex> l(tableMu());
    auto& t = table();
    auto it = t.find(pid);
    return it == t.end() ? nullptr : it->second.lock();
}

void enter(const std::shared_ptr<ProcessObj>& p) {
    std::lock_guard<std::mutex> l(tableMu());
    auto& t = table();
    // Sweeping out dead entries on each insertion keeps the table from growing with every process
    // ever started. An entry for a reused id is simply overwritten.
    for (auto it = t.begin(); it != t.end();) {
        if (it->second.expired()) it = t.erase(it);
        else ++it;
    }
    t[p->pid] = p;
}

// A detached thread that owns its share of the process object.
bool startThread(void (*fn)(std::shared_ptr<ProcessObj>), const std::shared_ptr<ProcessObj>& p) {
    struct Start {
        void (*fn)(std::shared_ptr<ProcessObj>);
        std::shared_ptr<ProcessObj> p;
    };
    // On the heap because the thread may first run after this function has returned. The thread's
    // unique_ptr takes it over; if no thread was created, it is still ours to delete.
    auto* st = new Start{fn, p};
    pthread_t th;
    auto body = [](void* arg) -> void* {
        std::unique_ptr<Start> s(static_cast<Start*>(arg));
        s->fn(std::move(s->p));
        return nullptr;
    };
    if (pthread_create(&th, nullptr, body, st) != 0) {
        delete st;
        return false;
    }
    pthread_detach(th);
    return true;
}

// Last step of reap and watch. When the code is unknown but this object sent the kill, termCode
// takes its place: watch knows no code, yet after TerminateProcess(h, 7) the result is 7. The
// fields are set and the waiters woken under one lock, so a woken waiter finds ended already true.
void finish(ProcessObj& p, bool known, DWORD code) {
    std::lock_guard<std::mutex> l(KernelLock());
    p.ended = true;
    if (p.terminated && !known) {
        known = true;
        code = p.termCode;
    }
    p.codeKnown = known;
    p.exitCode = known ? code : 0;
    p.WakeWaiters();
}

void reap(std::shared_ptr<ProcessObj> p) {
    siginfo_t si;
    for (;;) {
        memset(&si, 0, sizeof si);
        // This also removes the zombie, so from here on the id may be given to another process.
        if (waitid(P_PID, static_cast<id_t>(p->pid), &si, WEXITED) == 0) break;
        if (errno != EINTR) {
            // Somebody else reaped it (SIGCHLD ignored, or a wait for any child): the code is lost.
            finish(*p, false, 0);
            return;
        }
    }
    DWORD code;
    if (si.si_code == CLD_EXITED) {
        code = static_cast<DWORD>(si.si_status);
    } else {
        // The shell's convention: a child killed by SIGSEGV (11) ends with 139.
        code = 128u + static_cast<DWORD>(si.si_status);
        DWORD term;
        bool ours;
        {
            std::lock_guard<std::mutex> l(KernelLock());
            ours = p->terminated;
            term = p->termCode;
        }
        // TerminateProcess sends SIGKILL, so only that signal lets a requested code replace 137. A
        // code found by TakeTermCode for this id and start time is used first, but one set through
        // this object overrides it.
        if (si.si_status == SIGKILL) {
            DWORD other;
            if (procimpl::TakeTermCode(p->pid, p->startTicks, &other)) code = other;
            if (ours) code = term;
        }
    }
    finish(*p, true, code);
}

// A process that is not our child cannot be waited for, but its pidfd becomes readable when it
// ends.
void watch(std::shared_ptr<ProcessObj> p) {
    pollfd fds[2] = {{p->pidfd, POLLIN, 0}, {p->cancelFd, POLLIN, 0}};
    for (;;) {
        int n = poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        // The cancel is tested first: when both descriptors are ready, the thread leaves without
        // calling finish, as no handle is left to wait on.
        if (n < 0 || (fds[1].revents & POLLIN)) return;
        if (fds[0].revents) break;
    }
    finish(*p, false, 0);
}

std::shared_ptr<ProcessObj> processOf(HANDLE h) { return LookupAs<ProcessObj>(h, KType::Process); }

// ---- program files ----

std::vector<std::u16string> programVariants(const std::u16string& last) {
    // The name as given comes first. "run.exe" then tries run, "run" then tries run.exe, and
    // "run.sh" has no second form. The length test keeps a bare ".exe" from producing an empty
    // name.
    std::vector<std::u16string> v{last};
    if (procimpl::EndsWithNoCase(last, u".exe") && last.size() > 4) {
        v.push_back(last.substr(0, last.size() - 4));
    } else if (last.find(u'.') == std::u16string::npos) {
        v.push_back(last + u".exe");
    }
    return v;
}

// ELF or "#!" script; gives the file the execute bits it lacks (the controller has none).
DWORD checkProgram(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ErrnoToFileError(errno);
    unsigned char head[4] = {0, 0, 0, 0};
    ssize_t n = read(fd, head, sizeof head);
    struct stat st;
    bool statted = fstat(fd, &st) == 0;
    close(fd);
    bool elf = n == 4 && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F';
    bool script = n >= 2 && head[0] == '#' && head[1] == '!';
    if (!elf && !script) return ERROR_BAD_EXE_FORMAT;
    if (!statted) return ERROR_ACCESS_DENIED;
    // Each read bit is copied to the execute bit two places below: 0644 becomes 0755, 0640 becomes
    // 0750. This is applied only when no execute bit is set at all, and the mask in the chmod call
    // drops the file type bits.
    mode_t want = st.st_mode | ((st.st_mode & 0444) >> 2);
    if ((st.st_mode & 0111) == 0 && chmod(path.c_str(), want & 07777) != 0) return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

// Splits off the first word of a command line (the program when no name is given).
std::u16string firstWord(const std::u16string& line, std::u16string* rest) {
    // Quotes here only enclose, and backslashes are ordinary characters, unlike in
    // SplitCommandLine. The line "\My App\run.exe" -v, with its quotes, gives \My App\run.exe and
    // the rest -v; a missing end quote takes everything to the end.
    size_t i = 0;
    while (i < line.size() && (line[i] == u' ' || line[i] == u'\t')) i++;
    std::u16string w;
    if (i < line.size() && line[i] == u'"') {
        size_t e = line.find(u'"', i + 1);
        if (e == std::u16string::npos) e = line.size();
        w = line.substr(i + 1, e - i - 1);
        i = e < line.size() ? e + 1 : e;
    } else {
        while (i < line.size() && line[i] != u' ' && line[i] != u'\t') w.push_back(line[i++]);
    }
    while (i < line.size() && (line[i] == u' ' || line[i] == u'\t')) i++;
    *rest = line.substr(i);
    return w;
}

// Runs in the child between fork and exec, so it uses neither the heap nor stdio. The digits come
// out backwards, 305 as 5, 0, 3, and are then reversed into place. The target needs room for up to
// 20 digits and the zero.
void writeDigits(char* at, unsigned long v) {
    char tmp[24];
    int n = 0;
    do {
        tmp[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v && n < 20);
    for (int i = 0; i < n; i++) at[i] = tmp[n - 1 - i];
    at[n] = 0;
}

bool isEnvName(const char* entry, const char* name) {
    size_t n = strlen(name);
    // Testing for the equals sign keeps K7_PROGRAM from matching the entry of K7_PROGRAM_PID.
    return strncmp(entry, name, n) == 0 && entry[n] == '=';
}

}  // namespace

namespace procimpl {

// Blanks separate words except inside quotes, and quotes may open and close in the middle of a
// word. An empty pair of quotes yields an empty word, and an unclosed quote runs to the end of the
// line.
std::vector<std::u16string> SplitCommandLine(const std::u16string& s) {
    std::vector<std::u16string> out;
    size_t i = 0, n = s.size();
    for (;;) {
        while (i < n && (s[i] == u' ' || s[i] == u'\t')) i++;
        if (i >= n) break;
        std::u16string w;
        bool quoted = false;
        while (i < n) {
            WCHAR c = s[i];
            if ((c == u' ' || c == u'\t') && !quoted) break;
            if (c == u'\\') {
                size_t k = 0;
                while (i < n && s[i] == u'\\') {
                    k++;
                    i++;
                }
                if (i < n && s[i] == u'"') {
                    // Backslashes are special only in front of a quote, where each pair stands for
                    // one. Three and a quote give one backslash and a literal quote; two and a
                    // quote give one backslash, and the quote is left for the next round to open
                    // or close a section.
                    w.append(k / 2, u'\\');
                    if (k % 2) {
                        w.push_back(u'"');
                        i++;
                    }
                } else {
                    w.append(k, u'\\');
                }
            } else if (c == u'"') {
                // Two quotes inside a quoted section stand for one and leave the section open:
                // "a""b" gives a"b.
                if (quoted && i + 1 < n && s[i + 1] == u'"') {
                    w.push_back(u'"');
                    i += 2;
                } else {
                    quoted = !quoted;
                    i++;
                }
            } else {
                w.push_back(c);
                i++;
            }
        }
        out.push_back(std::move(w));
    }
    return out;
}

// The inverse of SplitCommandLine for one word.
std::u16string QuoteArgument(const std::u16string& a) {
    // Backslashes alone need no quoting, as they are special only before a quote. An empty word
    // does need it, or it would vanish when the line is split.
    if (!a.empty() && a.find_first_of(u" \t\"") == std::u16string::npos) return a;
    std::u16string r = u"\"";
    size_t bs = 0;
    for (WCHAR c : a) {
        if (c == u'\\') {
            bs++;
            continue;
        }
        // Backslashes ahead of a quote are doubled, and one more escapes the quote itself: one
        // backslash and a quote become three and a quote. Before any other character they stay as
        // they are.
        if (c == u'"') r.append(bs * 2 + 1, u'\\');
        else r.append(bs, u'\\');
        bs = 0;
        r.push_back(c);
    }
    // The closing quote follows these, so they are doubled to keep it from being read as a literal
    // one.
    r.append(bs * 2, u'\\');
    r.push_back(u'"');
    return r;
}

bool EndsWithNoCase(const std::u16string& s, const std::u16string& suffix) {
    if (s.size() < suffix.size()) return false;
    return _wcsicmp(s.c_str() + s.size() - suffix.size(), suffix.c_str()) == 0;
}

// Returns the Linux path of the first regular file that matches, or an empty string. A name that
// starts with a separator is looked up in its own directory only; others are tried under \Windows
// and then under the root, so bin\run means \Windows\bin\run before \bin\run. All variants are
// tried in one directory before the next.
std::string FindInRoot(const std::u16string& name, std::vector<std::u16string> (*variants)(const std::u16string&)) {
    if (name.empty()) return {};
    size_t sep = name.find_last_of(u"\\/");
    std::u16string dir = sep == std::u16string::npos ? std::u16string() : name.substr(0, sep + 1);
    std::u16string last = sep == std::u16string::npos ? name : name.substr(sep + 1);
    if (last.empty()) return {};
    std::vector<std::u16string> dirs;
    if (name[0] == u'\\' || name[0] == u'/') dirs.push_back(dir);
    else dirs = {u"\\Windows\\" + dir, u"\\" + dir};
    for (const auto& d : dirs)
        for (const auto& v : variants(last)) {
            std::u16string p = d + v;
            std::string linux = MapPath(p.c_str());
            struct stat st;
            if (stat(linux.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return linux;
        }
    return {};
}

std::u16string ControllerPathOf(const std::string& linuxPath) {
    const std::string& root = Root();
    // The separator after the root must be there: with root /opt/k7, /opt/k7/bin/run gives
    // \bin\run, while /opt/k7x/run shares the prefix but is outside.
    if (linuxPath.size() <= root.size() + 1 || linuxPath.compare(0, root.size(), root) != 0 ||
        linuxPath[root.size()] != '/')
        return {};
    std::u16string r = Utf8ToWide(linuxPath.substr(root.size()));
    for (WCHAR& c : r)
        if (c == u'/') c = u'\\';
    return r;
}

const std::u16string& OwnProgramPath() {
    static const std::u16string* p = [] {
        const char* prog = getenv("K7_PROGRAM");
        const char* pid = getenv("K7_PROGRAM_PID");
        // The variables are inherited by whatever this program starts by other means. Comparing
        // the stored id with our own keeps such a process from taking its parent's path for its
        // own.
        bool ours = prog && pid && strtoul(pid, nullptr, 10) == static_cast<unsigned long>(getpid());
        return new std::u16string(ours ? Utf8ToWide(prog) : std::u16string());
    }();
    return *p;
}

}  // namespace procimpl
}  // namespace k7

using namespace k7;

// Returns after the exec has succeeded or failed, so a program that cannot be run is reported here
// and not as an exit code. The unnamed parameters, among them flags, environment and directory,
// have no effect.
BOOL CreateProcessW(LPCWSTR appName, LPWSTR cmdLine, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD,
                    LPVOID, LPCWSTR, LPSTARTUPINFOW, LPPROCESS_INFORMATION info) {
    std::u16string params = cmdLine ? std::u16string(cmdLine) : std::u16string();
    std::u16string program;
    if (appName && *appName) program = appName;
    else program = firstWord(std::u16string(params), &params);
    if (program.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string path = procimpl::FindInRoot(program, programVariants);
    if (path.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    if (DWORD e = checkProgram(path)) {
        SetLastError(e);
        return FALSE;
    }

    // Everything the child needs is made before the fork: after it only async-signal-safe calls.
    std::vector<std::string> args{path};
    for (const auto& w : procimpl::SplitCommandLine(params)) args.push_back(WideToUtf8(w));
    std::vector<std::string> envs;
    for (char** e = environ; e && *e; e++) {
        // Our own values are left out because the new ones are appended below, and getenv in the
        // child would find the older entry first.
        if (isEnvName(*e, "K7_ROOT") || isEnvName(*e, "K7_PROGRAM") || isEnvName(*e, "K7_PROGRAM_PID") ||
            isEnvName(*e, "K7_CMDLINE"))
            continue;
        envs.emplace_back(*e);
    }
    const std::string root = Root();
    envs.push_back("K7_ROOT=" + root);
    envs.push_back("K7_PROGRAM=" + WideToUtf8(procimpl::ControllerPathOf(path)));
    envs.push_back("K7_CMDLINE=" + WideToUtf8(params));
    const char kPidVar[] = "K7_PROGRAM_PID=";
    // The child's id is not known until after the fork, so space is reserved for the child to fill
    // in. This entry has to stay the last one, as pidDigits is taken from envs.back().
    envs.push_back(std::string(kPidVar) + std::string(24, '0'));
    std::vector<char*> argv, envp;
    // These point into the strings of args and envs, so neither vector may change from here until
    // the exec.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* pidDigits = envs.back().data() + sizeof kPidVar - 1;

    int errPipe[2];
    // Close-on-exec turns the pipe into a success signal: a working exec closes the child's end
    // and the parent reads nothing, while a failed one leaves the child to send its errno.
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        SetLastError(ERROR_TOO_MANY_OPEN_FILES);
        return FALSE;
    }
    pid_t pid = fork();
    if (pid < 0) {
        close(errPipe[0]);
        close(errPipe[1]);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    if (pid == 0) {
        // The signal mask and ignored signals survive an exec, so without this reset the new
        // program would inherit those of the calling thread and process.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl;
        memset(&dfl, 0, sizeof dfl);
        dfl.sa_handler = SIG_DFL;
        for (int s = 1; s < NSIG; s++)
            if (s != SIGKILL && s != SIGSTOP) sigaction(s, &dfl, nullptr);
        // The controller hands no handles to a new process.
        syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
        writeDigits(pidDigits, static_cast<unsigned long>(getpid()));
        int err = 0;
        if (chdir(root.c_str()) != 0) err = errno;
        if (!err) {
            execve(path.c_str(), argv.data(), envp.data());
            err = errno;
        }
        // Still possible here because the descriptors were only marked close-on-exec, not closed.
        ssize_t n = write(errPipe[1], &err, sizeof err);
        (void)n;
        // Unlike exit, this neither runs the parent's exit handlers nor flushes its copied stdio
        // buffers a second time.
        _exit(127);
    }
    // While the parent held this end open, the read below would never see the end of the pipe.
    close(errPipe[1]);
    int childErr = 0;
    ssize_t got;
    do got = read(errPipe[0], &childErr, sizeof childErr);
    while (got < 0 && errno == EINTR);
    close(errPipe[0]);
    // A whole int means that chdir or execve failed. No reaper exists yet, so the child is
    // collected here.
    if (got == static_cast<ssize_t>(sizeof childErr)) {
        int st;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        SetLastError(childErr == ENOEXEC ? ERROR_BAD_EXE_FORMAT : ErrnoToFileError(childErr));
        return FALSE;
    }

    auto p = std::make_shared<ProcessObj>();
    p->pid = pid;
    p->child = true;
    p->pidfd = pidfdOpen(pid);  // the id cannot be reused before the reaper has waited
    p->startTicks = procimpl::StartTicksOf(pid);
    if (!startThread(reap, p)) {
        // Without a reaper nobody would learn that it ended: it does not run at all.
        kill(pid, SIGKILL);  // not reaped yet, so the id is still this child's
        int st;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    enter(p);
    HANDLE hp = NewHandle(p);
    if (info) {
        info->hProcess = hp;
        // There is no separate thread object: this is a second handle to the process, and the
        // caller has to close both.
        info->hThread = DupHandle(hp);
        info->dwProcessId = static_cast<DWORD>(pid);
        info->dwThreadId = static_cast<DWORD>(pid);
    } else {
        // Nobody could close this handle later. The reaper keeps its own reference and still
        // collects the child.
        CloseHandle(hp);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

HANDLE OpenProcess(DWORD, BOOL, DWORD processId) {
    pid_t pid = static_cast<pid_t>(processId);
    if (pid <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    int fd = pidfdOpen(pid);
    procimpl::ProcFacts f;
    // Looked at after the pidfd is open, so the facts are of the process the pidfd names.
    pollfd pf{fd, POLLIN, 0};
    // A readable pidfd means that the process has already ended, which facts read from a remaining
    // zombie would not necessarily show.
    if (fd < 0 || !procimpl::ReadProcFacts(pid, &f) || !f.ofRoot || poll(&pf, 1, 0) > 0) {
        if (fd >= 0) close(fd);
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (auto p = findLive(pid)) {
        bool ended;
        {
            std::lock_guard<std::mutex> l(KernelLock());
            ended = p->ended;
        }
        // The pidfd has just shown a running process, so an object marked as ended can belong to
        // an earlier holder of the id. A new object then takes its place in the table.
        if (!ended) {
            close(fd);
            return NewHandle(p);
        }
    }
    auto p = std::make_shared<ProcessObj>();
    p->pid = pid;
    // From here the object owns the descriptor, and the error returns below rely on its destructor
    // to close it.
    p->pidfd = fd;
    p->startTicks = f.startTicks;
    p->cancelFd = eventfd(0, EFD_CLOEXEC);
    if (p->cancelFd < 0) {
        SetLastError(ERROR_TOO_MANY_OPEN_FILES);
        return nullptr;
    }
    if (!startThread(watch, p)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    enter(p);
    return NewHandle(p);
}

BOOL TerminateProcess(HANDLE h, UINT exitCode) {
    if (h == kCurrentProcess) {
        // _exit does not flush stdio, so buffered output would be lost without this.
        fflush(nullptr);
        _exit(static_cast<int>(exitCode));
    }
    auto p = processOf(h);
    if (!p) return FALSE;
    if (p->pid == getpid()) {
        fflush(nullptr);
        _exit(static_cast<int>(exitCode));
    }
    {
        std::lock_guard<std::mutex> l(KernelLock());
        if (p->ended) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        // Set before the signal goes out, because the reaper may read these fields as soon as the
        // process dies; set later, the result could be 137 instead of exitCode. A failed signal
        // takes the mark back below.
        p->terminated = true;
        p->termCode = exitCode;
    }
    // Also done before the kill, and under the same id and start time that reap passes to
    // TakeTermCode.
    if (!p->child) procimpl::RecordTermCode(p->pid, p->startTicks, exitCode);
    int rc = p->pidfd >= 0 ? pidfdSignal(p->pidfd, SIGKILL) : kill(p->pid, SIGKILL);
    // ESRCH means that the process is already gone, which is the state asked for, so it counts as
    // success.
    if (rc != 0 && errno != ESRCH) {
        std::lock_guard<std::mutex> l(KernelLock());
        p->terminated = false;
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return TRUE;
}

BOOL GetExitCodeProcess(HANDLE h, LPDWORD exitCode) {
    if (!exitCode) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (h == kCurrentProcess) {
        *exitCode = STILL_ACTIVE;
        return TRUE;
    }
    auto p = processOf(h);
    if (!p) return FALSE;
    std::lock_guard<std::mutex> l(KernelLock());
    if (!p->ended) {
        *exitCode = STILL_ACTIVE;
        return TRUE;
    }
    // Ended, but neither a wait nor a TerminateProcess through this object supplied a code, so the
    // call fails rather than return a made-up value.
    if (!p->codeKnown) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    *exitCode = p->exitCode;
    return TRUE;
}

HANDLE GetCurrentProcess() { return kCurrentProcess; }

DWORD GetProcessId(HANDLE h) {
    if (h == kCurrentProcess) return static_cast<DWORD>(getpid());
    auto p = processOf(h);
    return p ? static_cast<DWORD>(p->pid) : 0;
}

LPWSTR GetCommandLineW() {
    // Built on the first call and then kept, so the returned pointer stays valid and later calls
    // give the same buffer.
    static std::u16string* line = [] {
        auto* s = new std::u16string;
        const char* cmd = getenv("K7_CMDLINE");
        if (!procimpl::OwnProgramPath().empty() && cmd) {
            *s = Utf8ToWide(cmd);
            return s;
        }
        // Started from Linux: the arguments as they came.
        int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
        std::string all;
        if (fd >= 0) {
            char buf[4096];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
            close(fd);
        }
        size_t at = all.find('\0');
        bool first = true;
        // The arguments are separated by zero bytes, and starting behind the first zero skips the
        // program name. The arguments run, -a and b c give -a "b c"; the size test stops at the
        // final zero.
        while (at != std::string::npos && at + 1 < all.size()) {
            size_t e = all.find('\0', at + 1);
            std::string a = all.substr(at + 1, e == std::string::npos ? std::string::npos : e - at - 1);
            if (!first) s->push_back(u' ');
            first = false;
            *s += procimpl::QuoteArgument(Utf8ToWide(a));
            at = e;
        }
        return s;
    }();
    return line->data();
}

// TRUE says that SIGTERM was sent or the process was already gone, not that it has ended: it may
// handle or ignore the signal. terminated stays unset, so a child that dies of it reports 128 + 15
// = 143.
BOOL k7::process::AskToEnd(HANDLE h) {
    auto p = processOf(h);
    if (!p) return FALSE;
    {
        std::lock_guard<std::mutex> l(KernelLock());
        if (p->ended) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
    }
    int rc = p->pidfd >= 0 ? pidfdSignal(p->pidfd, SIGTERM) : kill(p->pid, SIGTERM);
    if (rc != 0 && errno != ESRCH) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return TRUE;
}
