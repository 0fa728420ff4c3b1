// A program for the process tests, started through CreateProcessW. Its parameters are words:
//   out=<controller path>  append what this process received to that file (one "key=value" a line)
//   exit=<n>               end with exit code n (default 0)
//   ms=<n>                 wait n ms before ending
//   wait                   wait until ended from outside
//   reboot-once=<path>     unless the file exists: create it and request a warm reboot (after ms)
//   spawn=<path>           start this program again with "wait out=<path>", note its id, wait for it
//                          and note its exit code
// Every other word is only recorded. Started without parameters (as the supervisor starts programs),
// it takes blank-separated words from the file \out\<its file name>.args when there is one.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "plat/os.h"

namespace {

std::string outPath;

void note(const std::string& line) {
    if (outPath.empty()) return;
    FILE* f = fopen(outPath.c_str(), "a");
    if (!f) return;
    fprintf(f, "%s\n", line.c_str());
    fclose(f);
}

bool take(const char* arg, const char* key, std::string* v) {
    size_t n = strlen(key);
    if (strncmp(arg, key, n) != 0) return false;
    *v = arg + n;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    WCHAR self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::vector<std::string> words;
    std::vector<char*> fromFile{argv[0]};
    if (argc == 1) {
        std::string me = k7::WideToUtf8(self);
        std::ifstream f(k7::MapPath(("\\out\\" + me.substr(me.find_last_of("\\/") + 1) + ".args").c_str()));
        std::string w;
        while (f >> w) words.push_back(w);
        for (auto& x : words) fromFile.push_back(x.data());
        fromFile.push_back(nullptr);
        argc = static_cast<int>(fromFile.size()) - 1;
        argv = fromFile.data();
    }
    int code = 0;
    DWORD ms = 0;
    bool wait = false;
    std::string rebootFlag, spawnOut;
    for (int i = 1; i < argc; i++) {
        std::string v;
        if (take(argv[i], "out=", &v)) outPath = k7::MapPath(v.c_str());
        else if (take(argv[i], "exit=", &v)) code = atoi(v.c_str());
        else if (take(argv[i], "ms=", &v)) ms = static_cast<DWORD>(atoi(v.c_str()));
        else if (take(argv[i], "reboot-once=", &v)) rebootFlag = v;
        else if (take(argv[i], "spawn=", &v)) spawnOut = v;
        else if (strcmp(argv[i], "wait") == 0) wait = true;
    }
    note("pid=" + std::to_string(getpid()));
    note("root=" + k7::Root());
    note("module=" + k7::WideToUtf8(self));
    note("cmdline=" + k7::WideToUtf8(GetCommandLineW()));
    note("argc=" + std::to_string(argc - 1));
    for (int i = 1; i < argc; i++) note("arg=" + std::string(argv[i]));
    note("end");

    if (ms) Sleep(ms);
    if (!rebootFlag.empty() && GetFileAttributesW(k7::Widen(rebootFlag).c_str()) == INVALID_FILE_ATTRIBUTES) {
        HANDLE f = CreateFileW(k7::Widen(rebootFlag).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
        KernelIoControl(IOCTL_HAL_REBOOT, nullptr, 0, nullptr, 0, nullptr);
    }
    if (!spawnOut.empty()) {
        std::u16string params = u"wait out=" + k7::Widen(spawnOut);
        PROCESS_INFORMATION pi;
        if (!CreateProcessW(self, params.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi)) {
            note("spawn-error=" + std::to_string(GetLastError()));
            return 1;
        }
        note("spawned=" + std::to_string(pi.dwProcessId));
        WaitForSingleObject(pi.hProcess, INFINITE);
        DWORD ec = 0;
        GetExitCodeProcess(pi.hProcess, &ec);
        note("child-exit=" + std::to_string(ec));
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    while (wait) pause();
    return code;
}
