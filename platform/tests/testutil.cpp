/*
 * Implements scratch folders, file access below them and a runner for forked children. A
 * ScratchRoot makes its folder first and then hands it to k7::SetRoot, so it has to exist before
 * platform code resolves device paths. Its file methods go through at() to the Linux path.
 */
#include "testutil.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "plat/root.h"

namespace k7test {

std::string MakeTempDir(const std::string& tag) {
    const char* base = getenv("K7_TEST_TMP");
    std::string dir = base && *base ? base : "/tmp";
    std::filesystem::create_directories(dir);
    std::string tmpl = dir + "/" + tag + ".XXXXXX";
    std::string buf = tmpl;
    // mkdtemp replaces the six X in place, so buf must be writable and holds the final name
    // afterwards.
    if (!mkdtemp(buf.data())) abort();
    return buf;
}

void RemoveTree(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

ScratchRoot::ScratchRoot(const std::string& tag) : path_(MakeTempDir(tag)) { k7::SetRoot(path_); }

ScratchRoot::~ScratchRoot() {
    if (!getenv("K7_KEEP_TMP")) RemoveTree(path_);
}

void ScratchRoot::write(const std::string& rel, const std::string& content) const {
    std::filesystem::path p(at(rel));
    std::filesystem::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary);
    f << content;
}

std::string ScratchRoot::read(const std::string& rel) const {
    std::ifstream f(at(rel), std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool ScratchRoot::exists(const std::string& rel) const {
    struct stat st;
    // lstat does not follow links, so a dangling link counts as existing.
    return lstat(at(rel).c_str(), &st) == 0;
}

int RunInChild(const std::function<int()>& fn) {
    // Output still buffered here would be copied into the child and could appear twice.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int rc = fn();
        _exit(rc);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace k7test
