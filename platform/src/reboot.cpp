// Reboot requests: one durable line in run/reboot for the supervisor, then the process ends.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

#include "plat/debug.h"
#include "plat/portio.h"
#include "plat/reboot.h"
#include "plat/root.h"

namespace k7::reboot {
namespace {

// Null means no hook. Atomic because SetHook and a request may run on different threads.
std::atomic<Hook> g_hook{nullptr};

constexpr UCHAR kCmosShutdown = 0x0F;

std::string programName() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string name = n > 0 ? std::string(buf, static_cast<size_t>(n)) : program_invocation_short_name;
    size_t slash = name.rfind('/');
    if (slash != std::string::npos) name.erase(0, slash + 1);
    // One request is one line, whatever the file is called.
    for (char& c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return name;
}

// A request that cannot be written is only logged: Request and RequestOrHook carry on to the hook
// or the exit either way.
void record(bool cold) {
    char head[64];
    snprintf(head, sizeof head, "%s cmos0f=0x%02X pid=%d program=", cold ? "cold" : "warm",
             k7::portio::ReadCmos(kCmosShutdown), static_cast<int>(getpid()));
    std::string line = head + programName() + "\n";
    NKDbgPrintfW(u"reboot request: %S\r\n", line.substr(0, line.size() - 1).c_str());
    std::string path = RootFile("run/reboot");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // One write of the whole line, so lines of several processes never mix.
    bool ok = fd >= 0 && write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && fdatasync(fd) == 0;
    if (fd >= 0) close(fd);
    if (!ok) NKDbgPrintfW(u"reboot: cannot record the request in %S\r\n", path.c_str());
}

[[noreturn]] void end() {
    // _exit does not flush buffered output, so the streams are flushed first. Static destructors
    // and atexit handlers do not run.
    fflush(nullptr);
    _exit(kExitStatus);
}

}  // namespace

// Does not return to its caller: even when the hook comes back, end() follows.
void Request(bool cold) {
    record(cold);
    if (Hook h = g_hook.load()) h(cold);
    end();
}

void RequestOrHook(bool cold) {
    record(cold);
    // With a hook set the caller gets control back once the hook returns; without one the process
    // ends here.
    if (Hook h = g_hook.load()) {
        h(cold);
        return;
    }
    end();
}

void SetHook(Hook hook) { g_hook = hook; }

}  // namespace k7::reboot

BOOL KernelIoControl(DWORD code, LPVOID, DWORD, LPVOID, DWORD, LPDWORD returned) {
    if (returned) *returned = 0;
    if (code != IOCTL_HAL_REBOOT) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    // The caller sees TRUE only when a hook is set, as the process otherwise ends inside this
    // call.
    k7::reboot::RequestOrHook(false);
    return TRUE;
}
