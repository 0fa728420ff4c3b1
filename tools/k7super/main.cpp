// k7super: runs one controller (a device root) on Linux. Usage: k7super [--root <folder>]
// The root is K7_ROOT unless --root names one. SIGTERM or SIGINT stops the programs and ends it.
#include <signal.h>

#include <cstdio>
#include <cstring>

#include "plat/process.h"
#include "plat/root.h"
#include "plat/sync.h"
#include "supervisor.h"

namespace {

sigset_t g_stopSignals;

DWORD waitForStopSignal(LPVOID stopEvent) {
    int sig = 0;
    while (sigwait(&g_stopSignals, &sig) != 0) {
    }
    SetEvent(static_cast<HANDLE>(stopEvent));
    return 0;
}

int usage() {
    fprintf(stderr, "usage: k7super [--root <folder>]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--root") == 0 && i + 1 < argc) k7::SetRoot(argv[++i]);
        else if (strncmp(argv[i], "--root=", 7) == 0 && argv[i][7]) k7::SetRoot(argv[i] + 7);
        else return usage();
    }
    // Blocked before any thread exists, so only the signal thread takes them; programs that the
    // supervisor starts get their signals back at their defaults.
    sigemptyset(&g_stopSignals);
    sigaddset(&g_stopSignals, SIGTERM);
    sigaddset(&g_stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &g_stopSignals, nullptr);

    k7super::Log log;
    if (!k7::process::ClaimSupervisor()) {
        log.Line(u"another supervisor runs for %S (error %u)", k7::Root().c_str(), static_cast<unsigned>(GetLastError()));
        return 1;
    }
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE th = CreateThread(nullptr, 0, waitForStopSignal, stop, 0, nullptr);
    if (!stop || !th) {
        log.Line(u"cannot set up the stop signal");
        return 1;
    }
    k7super::Supervisor s(log);
    return s.Run(stop);
}
