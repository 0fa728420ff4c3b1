// "boot -w" and "boot -c": reboot warm or cold.
#include "commands.h"
#include "reboot.h"

namespace k7shell {

int CmdBoot(CSession&, const char* rest) {
    for (const char* p = rest; *p;) {
        if (*p == '-' || *p == '/') {
            char option = p[1];
            if (!option) break;
            if (option == 'c') Reboot(kColdBoot);
            if (option == 'w') Reboot(kWarmBoot);
            // Back here the reboot did not happen; the scan goes on behind the option.
            p += 2;
            if (*p) ++p;
            continue;
        }
        ++p;
    }
    return 0;
}

}  // namespace k7shell
