// The process watch: programs named in the flash folder's sys.ini (section "Watcher", keys
// Process01-Process99) are looked for in every round; once a program has been seen, a round that
// no longer finds it reboots the controller. A program that never ran causes nothing.
#pragma once

#include <vector>

#include "clist.h"
#include "plat/process.h"

namespace k7shell {

struct CWatched : CyaObj {
    WCHAR name[MAX_PATH] = {};
    uint8_t seenSinceStart = 0;
    uint8_t seenThisRound = 0;
};

class CProcessWatch {
public:
    CProcessWatch() = default;
    ~CProcessWatch() { mList.DeleteAll(); }
    CProcessWatch(const CProcessWatch&) = delete;
    CProcessWatch& operator=(const CProcessWatch&) = delete;

    // Reads "Timeout" and the watched names from "<flashFolder>\sys.ini"; false when nothing is to
    // be watched.
    bool Load(const WCHAR* flashFolder);
    DWORD RoundMs() const { return mRoundMs; }
    LONG Count() { return mList.GetCount(); }

    // One round over the running processes: the watched entry that was seen before and is gone now,
    // else null.
    CWatched* Round(const std::vector<PROCESSENTRY32>& running);

private:
    CList mList;
    DWORD mRoundMs = 2000;
};

// Starts the watch thread (it ends at once when nothing is watched, or when the shell ends).
bool StartProcessWatch(const WCHAR* flashFolder);

}  // namespace k7shell
