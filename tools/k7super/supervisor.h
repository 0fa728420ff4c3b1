// The supervisor of one device root: boots the controller (registry from flash, run/ cleared),
// starts the programs that HKEY_LOCAL_MACHINE\Init lists ("Launch00" to "Launch99", text values
// naming a program; "DependNN" values are not looked at), and boots again when any process of the
// root has requested a reboot (a line in run/reboot: the requester ends with
// k7::reboot::kExitStatus). A reboot ends every program of the controller at once, then boots;
// warm and cold boots do the same (k7::BootRoot). A program that ends by itself is logged and not
// restarted. Stop() ends the programs politely (then for good after kStopGraceMs) and Run returns.
#pragma once

#include <string>
#include <vector>

#include "plat/types.h"

namespace k7super {

// Lines of the supervisor, with a time stamp, to standard error and to log/k7super.log of the root.
class Log {
public:
    void Line(const char16_t* fmt, ...);
};

class Supervisor {
public:
    static constexpr DWORD kPollMs = 100;
    static constexpr DWORD kStopGraceMs = 3000;

    explicit Supervisor(Log& log);
    ~Supervisor();
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    // Boots and supervises until the stop event is set; 0 then.
    int Run(HANDLE stopEvent);

private:
    struct Program {
        int slot;                 // NN of LaunchNN
        std::u16string name;      // as the registry gives it
        HANDLE process = nullptr;
        DWORD pid = 0;
    };

    void Boot(const char16_t* kind, bool cold);
    void StartAll();
    // Ends every program of the controller (also those the programs started), politely or at once.
    void StopAll(bool polite);
    void ReapEnded();
    // The reboot requests recorded since the boot: true when there is one, cold when any is cold.
    bool RebootRequested(bool* cold);

    Log& log_;
    std::vector<Program> programs_;
    DWORD rebootSeen_ = 0;  // bytes of run/reboot that the last boot found
};

}  // namespace k7super
