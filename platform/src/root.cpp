/*
 * Keeps one process-wide root directory and turns controller paths into Linux paths below it. The
 * path and the key derived from it sit in a single state object behind one mutex and change
 * together. The first use settles the root from K7_ROOT or the current directory unless SetRoot
 * came earlier, and a later SetRoot replaces it. MapPath and RootFile both start from Root, the
 * first matching names without regard to case, the second joining them as given.
 */
#include "plat/root.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include "plat/text.h"

namespace k7 {
namespace {

struct RootState {
    std::mutex mu;
    std::string root;
    std::string key;
    bool set = false;
};

// The state is allocated once and not destroyed, so references returned from it stay valid while
// static objects are torn down at exit.
RootState& state() {
    static RootState* s = new RootState;
    return *s;
}

std::string normalize(const std::string& p) {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(p, ec);
    std::string r = abs.lexically_normal().string();
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    return r;
}

void makeKey(RootState& s) {
    // FNV-1a of the root's path: short, stable, different for different roots.
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s.root) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char buf[24];
    snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    s.key = buf;
}

// The caller holds s.mu. An empty K7_ROOT counts as unset, and since normalize makes the path
// absolute, a later change of the working directory does not move the root.
void ensureRoot(RootState& s) {
    if (s.set) return;
    const char* env = getenv("K7_ROOT");
    std::string r = env && *env ? env : ".";
    s.root = normalize(r);
    std::error_code ec;
    std::filesystem::create_directories(s.root, ec);
    makeKey(s);
    s.set = true;
}

// Finds a directory entry of `dir` equal to `name` without regard to case.
bool findNoCase(const std::string& dir, const std::u16string& name, std::string* found) {
    DIR* d = opendir(dir.c_str());
    if (!d) return false;
    bool ok = false;
    while (dirent* e = readdir(d)) {
        std::u16string n = Utf8ToWide(e->d_name);
        if (n.size() != name.size()) continue;
        bool eq = true;
        for (size_t i = 0; i < n.size() && eq; i++) eq = towlower16(n[i]) == towlower16(name[i]);
        if (eq) {
            *found = e->d_name;
            ok = true;
            break;
        }
    }
    closedir(d);
    return ok;
}

}  // namespace

const std::string& Root() {
    RootState& s = state();
    std::lock_guard<std::mutex> l(s.mu);
    ensureRoot(s);
    return s.root;
}

void SetRoot(const std::string& linuxPath) {
    RootState& s = state();
    std::lock_guard<std::mutex> l(s.mu);
    s.root = normalize(linuxPath);
    std::error_code ec;
    std::filesystem::create_directories(s.root, ec);
    makeKey(s);
    s.set = true;
}

const std::string& RootKey() {
    RootState& s = state();
    std::lock_guard<std::mutex> l(s.mu);
    ensureRoot(s);
    return s.key;
}

// Each component is tried by its exact name first, then without case. Once one is missing, the
// rest is appended as written, so a path still to be created maps too: with Data on disk but no
// New in it, \data\New\a.txt becomes the root plus /Data/New/a.txt.
std::string MapPath(const WCHAR* controllerPath) {
    std::string cur = Root();
    if (!controllerPath) return cur;
    // Split into components on both separators; resolve "." and "..", never above the root.
    std::vector<std::u16string> parts;
    std::u16string comp;
    auto flush = [&]() {
        if (comp.empty() || comp == u".") {
        } else if (comp == u"..") {
            if (!parts.empty()) parts.pop_back();
        } else {
            parts.push_back(comp);
        }
        comp.clear();
    };
    for (const WCHAR* p = controllerPath; *p; p++) {
        if (*p == u'\\' || *p == u'/') flush();
        else comp.push_back(*p);
    }
    // The last component has no separator after it, so it is flushed here.
    flush();
    bool exists = true;
    for (const auto& c : parts) {
        std::string utf = WideToUtf8(c);
        if (exists) {
            std::string candidate = cur + "/" + utf;
            struct stat st;
            if (lstat(candidate.c_str(), &st) == 0) {
                cur = candidate;
                continue;
            }
            std::string found;
            if (findNoCase(cur, c, &found)) {
                cur += "/" + found;
                continue;
            }
            exists = false;
        }
        cur += "/" + utf;
    }
    return cur;
}

std::string MapPath(const char* controllerPath) {
    std::u16string w = Widen(controllerPath ? controllerPath : "");
    return MapPath(w.c_str());
}

// Creates the parent directories but not the file itself.
std::string RootFile(const std::string& rel) {
    std::string p = Root() + "/" + rel;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path(), ec);
    return p;
}

}  // namespace k7
