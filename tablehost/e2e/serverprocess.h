// tablehost as a child process on a scratch root, for the end-to-end tests of the serial link and
// the application tables.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

inline uint64_t NowMs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class ServerProcess {
public:
    // env: further variables for the child (name, value).
    ServerProcess(const std::string& root, const std::vector<std::pair<std::string, std::string>>& env = {}) {
        fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            setenv("K7_ROOT", root.c_str(), 1);
            for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
            execl(TABLEHOST_PATH, "tablehost", static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~ServerProcess() {
        if (pid_ > 0 && !done_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // The exit status once the process ended within ms, else -1.
    int WaitExit(int ms) {
        for (uint64_t end = NowMs() + static_cast<uint64_t>(ms);;) {
            int st = 0;
            if (!done_ && waitpid(pid_, &st, WNOHANG) == pid_) {
                done_ = true;
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            if (done_ || NowMs() >= end) return done_ ? status_ : -1;
            usleep(10000);
        }
    }

    // Still running?
    bool Alive() { return WaitExit(0) < 0; }

private:
    pid_t pid_ = -1;
    bool done_ = false;
    int status_ = -1;
};

// Waits until the file below the root contains the text.
inline bool WaitForText(const std::string& path, const std::string& text, int ms) {
    for (uint64_t end = NowMs() + static_cast<uint64_t>(ms); NowMs() < end; usleep(20000))
        if (ReadFile(path).find(text) != std::string::npos) return true;
    return false;
}

}  // namespace e2e
