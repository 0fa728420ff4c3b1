// End-to-end helpers for the shell: the k7shell program as a process of its own on a scratch root,
// and a TCP client of port 4212 (command channel or data channel). The test binary enters a
// private network namespace before it starts any of them.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "plat/process.h"
#include "plat/registry.h"
#include "testutil.h"

namespace k7shelltest {

inline uint64_t nowMs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_nsec) / 1000000;
}

inline std::string hostName() {
    char h[256] = {};
    gethostname(h, sizeof h - 1);
    return h;
}

// Ends every process of the current root but this one (programs that a shell started outlive it).
inline void endRootProcesses() {
    std::vector<k7::process::Info> list;
    if (!k7::process::List(&list)) return;
    for (const auto& p : list) {
        if (p.pid == static_cast<DWORD>(getpid())) continue;
        if (HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, p.pid)) {
            TerminateProcess(h, 9);
            CloseHandle(h);
        }
    }
}

#ifdef K7SHELL_PATH
// The k7shell program on a root, with extra environment ("K7_CLOCK_SCALE=10").
class ShellProcess {
public:
    explicit ShellProcess(const std::string& root, std::vector<std::string> env = {}) {
        pid_ = fork();
        if (pid_ == 0) {
            setenv("K7_ROOT", root.c_str(), 1);
            for (const auto& e : env) putenv(strdup(e.c_str()));
            execl(K7SHELL_PATH, "k7shell", static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~ShellProcess() {
        if (pid_ > 0 && !done_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        endRootProcesses();
    }
    ShellProcess(const ShellProcess&) = delete;
    ShellProcess& operator=(const ShellProcess&) = delete;

    pid_t pid() const { return pid_; }
    // The exit status once the process ended within `ms`, else -1.
    int WaitExit(int ms) {
        if (done_) return status_;
        for (uint64_t end = nowMs() + static_cast<uint64_t>(ms); nowMs() < end || ms == 0;) {
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                done_ = true;
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return status_;
            }
            if (ms == 0) break;
            usleep(10000);
        }
        return -1;
    }
    bool Running() { return WaitExit(0) == -1; }

private:
    pid_t pid_ = -1;
    bool done_ = false;
    int status_ = -1;
};
#endif

inline bool endsWith(const std::string& s, const std::string& e) {
    return s.size() >= e.size() && s.compare(s.size() - e.size(), e.size(), e) == 0;
}

class Client {
public:
    Client() = default;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client() { Close(); }

    // Connects (retrying while the shell starts) to addr:4212.
    bool Connect(const char* addr = "127.0.0.1", int ms = 10000) {
        for (uint64_t end = nowMs() + static_cast<uint64_t>(ms); nowMs() < end; usleep(20000)) {
            fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(4212);
            inet_pton(AF_INET, addr, &a.sin_addr);
            if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
            close(fd_);
            fd_ = -1;
        }
        return false;
    }
    void Close() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    void Send(const std::string& text) {
        ASSERT_EQ(send(fd_, text.data(), text.size(), MSG_NOSIGNAL), (ssize_t)text.size());
    }
    // Reads until `done(buffer)` or the time is up; everything that was read.
    template <class Pred>
    std::string ReadUntil(Pred done, int ms = 5000) {
        fillUntil(done, ms);
        std::string out;
        out.swap(pending_);
        return out;
    }
    std::string ReadFor(int ms) {
        return ReadUntil([](const std::string&) { return false; }, ms);
    }
    // Exactly n bytes (fewer when the time is up or the connection closed); the rest stays.
    std::string Take(size_t n, int ms = 5000) {
        fillUntil([n](const std::string& b) { return b.size() >= n; }, ms);
        std::string out = pending_.substr(0, n);
        pending_.erase(0, out.size());
        return out;
    }
    // One line with its CR LF (what came when the time is up); the rest stays.
    std::string TakeLine(int ms = 5000) {
        fillUntil([](const std::string& b) { return b.find("\r\n") != std::string::npos; }, ms);
        size_t e = pending_.find("\r\n");
        return Take(e == std::string::npos ? pending_.size() : e + 2, 0);
    }
    std::string Banner() {
        return ReadUntil([](const std::string& b) {
            size_t c = b.find("Connected to: ");
            return c != std::string::npos && b.find("\r\n", c) != std::string::npos;
        });
    }
    // One command line; the answer up to its final "ok\r\n" or "???\r\n".
    std::string Cmd(const std::string& line, int ms = 5000) {
        Send(line + "\r\n");
        return Answer(ms);
    }
    std::string Answer(int ms = 5000) {
        return ReadUntil([](const std::string& b) { return endsWith(b, "ok\r\n") || endsWith(b, "???\r\n"); }, ms);
    }
    // True when the shell closed the connection within `ms`.
    bool ClosedWithin(int ms) {
        fillUntil([](const std::string&) { return false; }, ms);
        return closed_;
    }

private:
    template <class Pred>
    void fillUntil(Pred done, int ms) {
        uint64_t end = nowMs() + static_cast<uint64_t>(ms);
        while (!done(pending_) && !closed_) {
            int64_t left = static_cast<int64_t>(end) - static_cast<int64_t>(nowMs());
            if (left <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
            char buf[4096];
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                closed_ = true;
                break;
            }
            pending_.append(buf, static_cast<size_t>(n));
        }
    }

    int fd_ = -1;
    std::string pending_;
    bool closed_ = false;
};

inline void setNumber(const WCHAR* key, const WCHAR* name, DWORD v) {
    HKEY k;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
    RegCloseKey(k);
}

inline void setText(const WCHAR* key, const WCHAR* name, const std::u16string& value) {
    HKEY k;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(k);
}

inline std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The shell's debug output (dbgout, identification K7Shell).
inline std::string shellLog(const k7test::ScratchRoot& root) {
    std::string all;
    if (DIR* d = opendir(root.at("log").c_str())) {
        while (dirent* e = readdir(d))
            if (strncmp(e->d_name, "dbgout", 6) == 0) all += readFile(root.at("log/") + e->d_name);
        closedir(d);
    }
    return all;
}

inline size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// Waits until `pred()` holds, at most `ms`.
template <class Pred>
bool waitFor(Pred pred, int ms = 10000) {
    for (uint64_t end = nowMs() + static_cast<uint64_t>(ms); !pred(); usleep(10000))
        if (nowMs() >= end) return false;
    return true;
}

// A link in the root to a file of the build ("Windows/upper.dll" -> the sample plug-in).
inline void linkInto(const k7test::ScratchRoot& root, const std::string& rel, const std::string& target) {
    std::filesystem::create_directories(std::filesystem::path(root.at(rel)).parent_path());
    std::filesystem::create_symlink(target, root.at(rel));
}

}  // namespace k7shelltest
