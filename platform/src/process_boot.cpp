// A boot of the controller: the registry comes up from flash and the RAM state of the previous boot,
// which lives under run/, is gone.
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

}  // namespace k7
