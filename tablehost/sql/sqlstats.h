// Statement counters of the server: every statement the executor starts counts once. The counters
// of the last full second and the highest per-second count are rolled over by the periodic job
// once a second.
#pragma once

#include <atomic>

#include "plat/types.h"

namespace tabsrv {

struct StatementStats {
    std::atomic<DWORD> total{0};
    std::atomic<DWORD> currentSecond{0};
    std::atomic<DWORD> lastSecond{0};
    std::atomic<DWORD> highest{0};
};

StatementStats& Statements();

}  // namespace tabsrv
