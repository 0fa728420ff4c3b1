// Runs this test program again as a fresh child process, for behaviour that a process settles once
// at its start from the environment (K7_ROOT, K7_CLOCK_SCALE, K7_DEBUG_STDERR). A fork would inherit
// what the parent already settled, so the child is started anew with exec.
//
//   K7_CHILD_CASE(ReadsRoot) { return k7::Root() == getenv("WANT") ? 0 : 1; }
//   EXPECT_EQ(k7test::RunSelf("ReadsRoot", {"K7_ROOT=/x", "WANT=/x"}), 0);
//
// The case runs before main when K7_CHILD_CASE names it, and its result is the exit status.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace k7test {

inline bool MaybeRunChildCase(const char* name, int (*fn)()) {
    const char* want = getenv("K7_CHILD_CASE");
    if (want && strcmp(want, name) == 0) {
        int rc = fn();
        fflush(nullptr);
        _exit(rc);
    }
    return false;
}

// Starts the program again with `env` (NAME=value; an empty value unsets NAME) and runs the child case
// `name`. Returns its exit status, or -1 when it died by a signal. With `output`, the child's standard
// output and standard error are collected there.
inline int RunSelf(const char* name, const std::vector<std::string>& env, std::string* output = nullptr) {
    int pipeFd[2] = {-1, -1};
    if (output && pipe(pipeFd) != 0) return -1;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        for (const std::string& e : env) {
            size_t eq = e.find('=');
            std::string key = e.substr(0, eq);
            std::string value = eq == std::string::npos ? "" : e.substr(eq + 1);
            if (value.empty()) unsetenv(key.c_str());
            else setenv(key.c_str(), value.c_str(), 1);
        }
        setenv("K7_CHILD_CASE", name, 1);
        if (output) {
            dup2(pipeFd[1], 1);
            dup2(pipeFd[1], 2);
            close(pipeFd[0]);
            close(pipeFd[1]);
        }
        char self[] = "/proc/self/exe";
        char* argv[] = {self, nullptr};
        execv(self, argv);
        _exit(127);
    }
    if (output) {
        close(pipeFd[1]);
        char buf[4096];
        ssize_t n;
        while ((n = read(pipeFd[0], buf, sizeof buf)) > 0) output->append(buf, static_cast<size_t>(n));
        close(pipeFd[0]);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace k7test

#define K7_CHILD_CASE(name)                                                                     \
    static int name##_childCase();                                                              \
    [[maybe_unused]] static const bool name##_childReg = k7test::MaybeRunChildCase(#name, &name##_childCase); \
    static int name##_childCase()
