/*
 * Watches the processes named in sys.ini from a thread of its own and reboots the controller when
 * one disappears. The thread loads the names once, then takes a snapshot per round and lets Round
 * compare the two. A process counts as missing only after it has been seen at least once, so one
 * that starts late or never does not cause a reboot. The thread ends when nothing is to be watched
 * or the shell's running flag is cleared.
 */
#include "processwatch.h"

#include <cstdlib>
#include <memory>
#include <new>

#include "commands.h"
#include "getsetting.h"
#include "k7utils.h"
#include "plat/reboot.h"
#include "plat/sync.h"
#include "plat/text.h"
#include "processes.h"
#include "shell.h"

namespace k7shell {
namespace {

constexpr DWORD kDefaultRoundMs = 2000;
// A snapshot that failed is tried again after this pause.
constexpr DWORD kSnapshotRetryMs = 100;

// "5" gives 5000 ms; text without a leading number, zero and negative values give the default of
// 2000 ms.
DWORD roundMs(const char* timeout) {
    long seconds = strtol(timeout, nullptr, 10);
    if (seconds <= 0) return kDefaultRoundMs;
    if (seconds > 86400) seconds = 86400;  // a day per round at most: the product stays in range
    return static_cast<DWORD>(seconds) * 1000;
}

struct WatchArgs {
    WCHAR folder[MAX_PATH];
};

DWORD WatchThread(LPVOID arg) {
    std::unique_ptr<WatchArgs> a(static_cast<WatchArgs*>(arg));
    CProcessWatch watch;
    if (!watch.Load(a->folder)) return 0;
    std::vector<PROCESSENTRY32> running;
    while (Shell().running.load()) {
        while (!TakeSnapshot(&running)) {
            if (!Shell().running.load()) return 0;
            Sleep(kSnapshotRetryMs);
        }
        if (CWatched* gone = watch.Round(running)) {
            // Either zone bit is enough for Dbg, and the error bit is in the default mask, so this
            // message appears without any setting.
            Dbg(kZoneWatch | kZoneError, "ProcessWatch: Process %S not found! Restart!!\r\n", gone->name);
            DWORD returned = 0;
            KernelIoControl(IOCTL_HAL_REBOOT, nullptr, 0, nullptr, 0, &returned);
        }
        // The running flag is looked at again only after this pause, so the thread may outlast a
        // stop by a full round.
        Sleep(watch.RoundMs());
    }
    return 0;
}

}  // namespace

bool CProcessWatch::Load(const WCHAR* flashFolder) {
    char ini[MAX_PATH];
    k7::Format(ini, sizeof ini, "%S\\sys.ini", flashFolder);
    char value[kSettingMax + 1];
    mRoundMs = GetSetting(value, ini, "Watcher", "Timeout") ? roundMs(value) : kDefaultRoundMs;
    Dbg(kZoneWatch, "ProcessWatch: Timout: %d ms\r\n", static_cast<int>(mRoundMs));

    for (int n = 1; n <= 99; ++n) {
        char key[16];
        k7::Format(key, sizeof key, "Process%02d", n);
        if (!GetSetting(value, ini, "Watcher", key)) continue;
        auto* w = new (std::nothrow) CWatched;
        if (!w) {
            Dbg(kZoneWatch | kZoneError, "ProcessWatch: No free space! %d. %s will be skipped!\r\n", n, value);
            continue;
        }
        char word[kSettingMax + 1];
        FirstWord(value, word, sizeof word);
        c2t(w->name, word, MAX_PATH);
        LONG before = mList.GetCount();
        mList.AddTail(w);
        // The unchanged count is the sign that the list did not take the entry, which then still
        // belongs to this function.
        if (mList.GetCount() == before) {
            Dbg(kZoneWatch | kZoneError, "ProcessWatch: No free space! %d. %s will be skipped!\r\n", n, value);
            delete w;
            continue;
        }
        Dbg(kZoneWatch, "ProcessWatch: Look at Process %d. %S\r\n", n, w->name);
    }
    if (mList.GetCount() == 0) {
        Dbg(kZoneWatch, "ProcessWatch: No processes found, stop watching!\r\n");
        return false;
    }
    return true;
}

CWatched* CProcessWatch::Round(const std::vector<PROCESSENTRY32>& running) {
    mList.Lock();
    const LONG count = mList.GetCount();
    for (const auto& e : running) {
        for (LONG i = 0; i < count; ++i) {
            auto* w = static_cast<CWatched*>(mList.GetAt(i));
            if (_wcsicmp(w->name, e.szExeFile) == 0) {
                // One running instance is enough. The search stops at the first entry of that
                // name.
                w->seenSinceStart = w->seenThisRound = 1;
                break;
            }
        }
    }
    CWatched* gone = nullptr;
    for (LONG i = 0; i < count; ++i) {
        auto* w = static_cast<CWatched*>(mList.GetAt(i));
        // Never seen is 0 and 0, seen now is 1 and 1: both are equal, and the round mark is
        // cleared for the next pass. Seen earlier but not now is 1 and 0, which is gone. Those
        // marks stay, so the process is reported again each round until it returns.
        if (w->seenSinceStart == w->seenThisRound)
            w->seenThisRound = 0;
        else if (!gone)
            gone = w;
    }
    mList.Unlock();
    return gone;
}

bool StartProcessWatch(const WCHAR* flashFolder) {
    // On the heap because the thread reads it after this function has returned. The thread takes
    // ownership; only when it cannot be created is the copy deleted here.
    auto* a = new WatchArgs;
    k7::FormatW(a->folder, MAX_PATH, u"%s", flashFolder);
    HANDLE t = CreateThread(nullptr, 0, WatchThread, a, 0, nullptr);
    if (!t) {
        delete a;
        return false;
    }
    CloseHandle(t);
    return true;
}

}  // namespace k7shell
