// A boot of the controller: the registry comes up from flash and the RAM state of the previous boot,
// which lives under run/, is gone.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

#include "plat/debug.h"
#include "plat/process.h"
#include "plat/registry.h"
#include "plat/root.h"

namespace k7 {

bool BootRoot(bool cold) {
    (void)cold;  // nothing more is reset by a cold boot yet (see plat/process.h)
    std::string run = RootFile("run/x");
    run.resize(run.size() - 2);
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(run, ec)) {
        std::error_code rm;
        std::filesystem::remove_all(e.path(), rm);
        if (rm) NKDbgPrintfW(u"boot: cannot remove %S\r\n", e.path().c_str());
    }
    if (!registry::Boot()) {
        DWORD err = GetLastError();
        NKDbgPrintfW(u"boot: cannot bring up the registry (error %u)\r\n", static_cast<unsigned>(err));
        SetLastError(err);
        return false;
    }
    return true;
}

namespace process {

bool ClaimSupervisor() {
    int fd = open(RootFile("dev/supervisor.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        SetLastError(ERROR_ALREADY_EXISTS);
        return false;
    }
    return true;  // the descriptor stays open, and with it the lock, until the process ends
}

}  // namespace process
}  // namespace k7
