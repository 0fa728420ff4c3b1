// Test helpers: a fresh device root per test, and running a function in a child process.
#pragma once

#include <functional>
#include <string>

namespace k7test {

// A new empty folder under the build tree's scratch area (K7_TEST_TMP, else /tmp), made the device
// root of this process. Removed again by the destructor unless K7_KEEP_TMP is set.
class ScratchRoot {
public:
    explicit ScratchRoot(const std::string& tag = "root");
    ~ScratchRoot();
    ScratchRoot(const ScratchRoot&) = delete;
    ScratchRoot& operator=(const ScratchRoot&) = delete;
    const std::string& path() const { return path_; }
    // Linux path of a file below the root.
    std::string at(const std::string& rel) const { return path_ + "/" + rel; }
    void write(const std::string& rel, const std::string& content) const;
    std::string read(const std::string& rel) const;
    bool exists(const std::string& rel) const;

private:
    std::string path_;
};

// A new empty folder (not a root).
std::string MakeTempDir(const std::string& tag);
void RemoveTree(const std::string& path);

// Runs fn in a forked child and returns its exit status (fn's result), or -1 if it died by a signal.
// The child ends with _exit, so no test framework state is touched twice.
int RunInChild(const std::function<int()>& fn);

}  // namespace k7test
