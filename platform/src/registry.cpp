/*
 * Implements the Reg* calls over a key tree held in memory and mirrored in the text file
 * Registry/live.reg. A call that works on a key's contents makes a Session, which takes the locks,
 * and resolve() finds the key after Load() has refreshed the tree from the file. Calls that change
 * the tree end in Commit(), which writes the file before success is returned, so processes sharing
 * the root see each other's changes. Key handles hold a path, not a pointer, and are looked up
 * afresh. Boot() rebuilds the live file from the saved or default copy; SaveToFlash() goes the
 * other way.
 */
#include "plat/registry.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "durable_file.h"
#include "handles.h"
#include "plat/debug.h"
#include "plat/root.h"
#include "plat/text.h"
#include "registry_format.h"

namespace k7 {
namespace {

constexpr size_t kMaxKeyNameLen = 255;
constexpr size_t kMaxValueNameLen = 16383;

// Identity of the live file as last read or written. A difference in one field makes Load() parse
// again; inode and ctime help to catch a rewrite that keeps size and mtime.
struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    long mtimeSec = 0, mtimeNsec = 0, ctimeSec = 0, ctimeNsec = 0;
    bool operator==(const Stamp&) const = default;
};

Stamp stampOf(const struct stat& st) {
    Stamp s;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtimeSec = st.st_mtim.tv_sec;
    s.mtimeNsec = st.st_mtim.tv_nsec;
    s.ctimeSec = st.st_ctim.tv_sec;
    s.ctimeNsec = st.st_ctim.tv_nsec;
    return s;
}

// The process's copy of the live registry of the current root. Every call takes the mutex (threads)
// and an exclusive flock on Registry/.lock (processes), then re-reads the file if it changed.
struct Store {
    std::mutex mu;
    std::string root;
    reg::Tree tree;
    bool loaded = false;
    bool damaged = false;  // the file had lines that could not be read
    Stamp stamp;
    int lockFd = -1;
    pid_t lockPid = 0;
};

Store& store() {
    // Not destroyed at exit, so registry calls made while static objects are torn down still find
    // it.
    static Store* s = new Store;
    return *s;
}

std::string livePath() { return RootFile("Registry/live.reg"); }
std::string savedPath() { return RootFile("Registry/saved.reg"); }
std::string defaultPath() { return RootFile("Registry/default.reg"); }

// Live registry := saved copy, else default, else empty. Called with the lock held.
bool bootLocked(Store& s) {
    std::string data;
    DWORD err = 0;
    // The default is read only when the saved copy cannot be. If both fail, the live file starts
    // empty.
    if (!ReadWholeFile(savedPath(), &data, &err) && !ReadWholeFile(defaultPath(), &data, &err)) data.clear();
    // The tree in memory no longer stands for the file, so the next Load() has to parse it.
    s.loaded = false;
    return WriteFileDurably(livePath(), data, &err);
}

// Holds the registry of the current root for one call.
class Session {
public:
    // s_ is declared before lock_, so the reference is set before its mutex is taken. The mutex is
    // not recursive: a thread that holds a Session must not make a second one.
    Session() : s_(store()), lock_(s_.mu) {
        const std::string& root = Root();
        if (s_.root != root) {
            s_.root = root;
            s_.loaded = false;
            // This descriptor locks the former root's file and would not keep out users of the new
            // root.
            if (s_.lockFd >= 0) close(s_.lockFd);
            s_.lockFd = -1;
        }
        // A forked child shares the parent's open lock file and with it the lock: take its own.
        if (s_.lockFd < 0 || s_.lockPid != getpid()) {
            // Closing drops only this process's reference. An unlock here would release the lock
            // the parent may be holding.
            if (s_.lockFd >= 0) close(s_.lockFd);
            s_.lockFd = open(RootFile("Registry/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            s_.lockPid = getpid();
        }
        if (s_.lockFd < 0) {
            err_ = ERROR_ACCESS_DENIED;
            return;
        }
        // Waits for other processes without a time limit; a signal that interrupts the wait just
        // starts it again.
        while (flock(s_.lockFd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                err_ = ERROR_ACCESS_DENIED;
                return;
            }
        }
        locked_ = true;
    }
    ~Session() {
        // Runs before lock_ is destroyed, so the file lock goes first and the mutex after it. The
        // descriptor stays open for the next call.
        if (locked_) flock(s_.lockFd, LOCK_UN);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Brings the tree up to date with the live file (booting when there is none).
    DWORD Load() {
        if (!locked_) return err_;
        struct stat st;
        std::string live = livePath();
        if (stat(live.c_str(), &st) != 0) {
            if (!bootLocked(s_)) return ERROR_CANTWRITE;
            if (stat(live.c_str(), &st) != 0) return ERROR_CANTREAD;
        }
        // The stamp is taken before the text is read, so a file changed in between no longer
        // matches it and is read again on the next call.
        Stamp now = stampOf(st);
        if (s_.loaded && now == s_.stamp) return ERROR_SUCCESS;
        std::string text;
        DWORD err = 0;
        if (!ReadWholeFile(live, &text, &err)) return ERROR_CANTREAD;
        std::vector<std::string> problems;
        reg::Parse(text, &s_.tree, &problems);
        for (const std::string& p : problems) {
            std::u16string w = Utf8ToWide("Registry: live.reg " + p + " (line left out)");
            NKDbgPrintfW(u"%s\r\n", w.c_str());
        }
        s_.damaged = !problems.empty();
        s_.stamp = now;
        s_.loaded = true;
        return ERROR_SUCCESS;
    }

    // Writes the tree back as the new live file.
    DWORD Commit() {
        std::string live = livePath();
        DWORD err = 0;
        if (s_.damaged) {
            // Keep what could not be read for a person to repair, before it is rewritten.
            std::string old;
            if (ReadWholeFile(live, &old, &err) && !WriteFileDurably(live + ".bad", old, &err)) {
                s_.loaded = false;
                return ERROR_CANTWRITE;
            }
            s_.damaged = false;
        }
        if (!WriteFileDurably(live, reg::Serialize(s_.tree), &err)) {
            // The tree holds a change that did not reach the file; clearing loaded sends the next
            // Load() back to the file.
            s_.loaded = false;
            return ERROR_CANTWRITE;
        }
        struct stat st;
        // Remembering the new stamp keeps the next Load() from parsing what was just written.
        if (stat(live.c_str(), &st) == 0) s_.stamp = stampOf(st);
        else s_.loaded = false;
        return ERROR_SUCCESS;
    }

    bool locked() const { return locked_; }
    DWORD error() const { return err_; }
    reg::Tree& tree() { return s_.tree; }
    Store& state() { return s_; }

private:
    Store& s_;
    std::lock_guard<std::mutex> lock_;
    bool locked_ = false;
    DWORD err_ = ERROR_SUCCESS;
};

// An opened key names its key by root and path; a key deleted meanwhile is then not found.
class RegKeyObj : public KObject {
public:
    RegKeyObj() : KObject(KType::Other) {}
    int root = 0;
    std::vector<std::u16string> path;
};

struct KeyRef {
    int root = 0;
    std::vector<std::u16string> path;
    bool predefined = false;
};

bool refOf(HKEY key, KeyRef* ref) {
    uintptr_t v = reinterpret_cast<uintptr_t>(key);
    // The predefined roots are fixed numbers, not handles to look up: 0x80000002 gives index 2,
    // kLocalMachine, with an empty path.
    if (v >= 0x80000000u && v <= 0x80000003u) {
        static const int kMap[4] = {reg::kClassesRoot, reg::kCurrentUser, reg::kLocalMachine, reg::kUsers};
        ref->root = kMap[v - 0x80000000u];
        ref->path.clear();
        ref->predefined = true;
        return true;
    }
    auto obj = std::dynamic_pointer_cast<RegKeyObj>(LookupHandle(key));
    if (!obj) return false;
    ref->root = obj->root;
    ref->path = obj->path;
    ref->predefined = false;
    return true;
}

// Key names split at backslashes; empty parts (a leading backslash) are ignored.
bool splitPath(LPCWSTR sub, std::vector<std::u16string>* parts) {
    parts->clear();
    if (!sub) return true;
    std::u16string cur;
    for (const WCHAR* p = sub;; p++) {
        // The terminator is handled like a separator, so the last part is stored too:
        // "\Software\\App" gives "Software" and "App". A null or empty name gives no parts, which
        // stands for the key itself.
        if (*p == u'\\' || *p == 0) {
            if (!cur.empty()) {
                if (cur.size() > kMaxKeyNameLen) return false;
                parts->push_back(cur);
            }
            cur.clear();
            if (*p == 0) break;
        } else {
            // the text form keeps one key per line: no control characters in names
            if (*p < 0x20) return false;
            cur.push_back(*p);
        }
    }
    return true;
}

reg::Key* findKey(reg::Tree& t, int root, const std::vector<std::u16string>& path) {
    reg::Key* k = &t.roots[root];
    for (const auto& p : path) {
        k = k->FindSub(p);
        if (!k) return nullptr;
    }
    return k;
}

std::u16string valueName(LPCWSTR name) { return name ? std::u16string(name) : std::u16string(); }

HKEY newKeyHandle(int root, std::vector<std::u16string> path) {
    auto obj = std::make_shared<RegKeyObj>();
    obj->root = root;
    obj->path = std::move(path);
    return reinterpret_cast<HKEY>(NewHandle(obj));
}

// The key behind a handle in the current tree, or an error.
LONG resolve(Session& s, HKEY key, reg::Key** out, KeyRef* ref = nullptr) {
    KeyRef r;
    if (!refOf(key, &r)) return ERROR_INVALID_HANDLE;
    // Load() may rebuild the tree, so it has to run before findKey. The pointer found is good only
    // while the caller's Session lives.
    LONG e = static_cast<LONG>(s.Load());
    if (e != ERROR_SUCCESS) return e;
    *out = findKey(s.tree(), r.root, r.path);
    // The handle is valid, but its path leads nowhere now, as after the key was deleted.
    if (!*out) return ERROR_BADKEY;
    if (ref) *ref = std::move(r);
    return ERROR_SUCCESS;
}

// Copies value data with the size rules of the query calls.
LONG copyData(const reg::Value& v, LPDWORD type, LPBYTE data, LPDWORD size) {
    if (type) *type = v.type;
    DWORD need = static_cast<DWORD>(v.data.size());
    if (!size) return data ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
    if (!data) {
        *size = need;
        return ERROR_SUCCESS;
    }
    // With 8 bytes stored and *size at 4, nothing is copied, *size becomes 8 and the caller can
    // retry. The type has been given by then.
    if (*size < need) {
        *size = need;
        return ERROR_MORE_DATA;
    }
    // An empty vector may have a null data(), which memcpy must not be given.
    if (need) memcpy(data, v.data.data(), need);
    *size = need;
    return ERROR_SUCCESS;
}

// Copies a name into a caller's buffer of *len characters (terminator included).
LONG copyName(const std::u16string& n, LPWSTR name, LPDWORD len) {
    if (!name || !len) return ERROR_INVALID_PARAMETER;
    // The length counts the terminator going in but not coming out: "Run" needs *len of at least
    // 4, and success sets it to 3. Too small a buffer gets the needed 4 back.
    if (*len < n.size() + 1) {
        *len = static_cast<DWORD>(n.size() + 1);
        return ERROR_MORE_DATA;
    }
    memcpy(name, n.data(), n.size() * sizeof(WCHAR));
    name[n.size()] = 0;
    *len = static_cast<DWORD>(n.size());
    return ERROR_SUCCESS;
}

}  // namespace
}  // namespace k7

using k7::reg::Key;
using k7::reg::Value;

LONG RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, REGSAM, PHKEY result) {
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    std::vector<std::u16string> parts;
    // RegCreateKeyExW refuses the same names, so such a key is reported as not found rather than
    // as a bad parameter.
    if (!k7::splitPath(subKey, &parts)) return ERROR_FILE_NOT_FOUND;
    k7::Session s;
    Key* base;
    k7::KeyRef ref;
    LONG e = k7::resolve(s, key, &base, &ref);
    if (e != ERROR_SUCCESS) return e;
    Key* k = base;
    for (const auto& p : parts) {
        k = k->FindSub(p);
        if (!k) return ERROR_FILE_NOT_FOUND;
    }
    // ref.path holds the base key's path; with the parts added it is complete from the root, so
    // the new handle does not need the base handle to stay open.
    ref.path.insert(ref.path.end(), parts.begin(), parts.end());
    *result = k7::newKeyHandle(ref.root, std::move(ref.path));
    return ERROR_SUCCESS;
}

LONG RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD, LPWSTR, DWORD, REGSAM, LPSECURITY_ATTRIBUTES, PHKEY result,
                     LPDWORD disposition) {
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    std::vector<std::u16string> parts;
    if (!k7::splitPath(subKey, &parts)) return ERROR_INVALID_PARAMETER;
    k7::Session s;
    Key* k;
    k7::KeyRef ref;
    LONG e = k7::resolve(s, key, &k, &ref);
    if (e != ERROR_SUCCESS) return e;
    bool created = false;
    for (const auto& p : parts) {
        Key* sub = k->FindSub(p);
        if (!sub) {
            // Missing parents are made on the way down, and one Commit() after the loop writes
            // them together.
            sub = k->AddSub(p);
            created = true;
        }
        k = sub;
    }
    if (created) {
        e = static_cast<LONG>(s.Commit());
        if (e != ERROR_SUCCESS) return e;
    }
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    ref.path.insert(ref.path.end(), parts.begin(), parts.end());
    *result = k7::newKeyHandle(ref.root, std::move(ref.path));
    return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
    k7::KeyRef ref;
    if (!k7::refOf(key, &ref)) return ERROR_INVALID_HANDLE;
    if (ref.predefined) return ERROR_SUCCESS;
    return CloseHandle(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LONG RegDeleteKeyW(HKEY key, LPCWSTR subKey) {
    std::vector<std::u16string> parts;
    // An empty name would mean the key itself; refused, as a slip there would wipe a whole subtree.
    if (!k7::splitPath(subKey, &parts)) return ERROR_FILE_NOT_FOUND;
    if (parts.empty()) return ERROR_INVALID_PARAMETER;
    k7::Session s;
    Key* k;
    LONG e = k7::resolve(s, key, &k);
    if (e != ERROR_SUCCESS) return e;
    // Stops one part early, at the parent of the key to remove: for "A\B\C" k ends at "B".
    for (size_t i = 0; i + 1 < parts.size(); i++) {
        k = k->FindSub(parts[i]);
        if (!k) return ERROR_FILE_NOT_FOUND;
    }
    if (!k->RemoveSub(parts.back())) return ERROR_FILE_NOT_FOUND;
    return static_cast<LONG>(s.Commit());
}

LONG RegQueryValueExW(HKEY key, LPCWSTR name, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD size) {
    k7::Session s;
    Key* k;
    LONG e = k7::resolve(s, key, &k);
    if (e != ERROR_SUCCESS) return e;
    // A null name means the same as an empty one, the key's unnamed value.
    Value* v = k->FindValue(k7::valueName(name));
    if (!v) return ERROR_FILE_NOT_FOUND;
    return k7::copyData(*v, type, data, size);
}

LONG RegSetValueExW(HKEY key, LPCWSTR name, DWORD, DWORD type, const BYTE* data, DWORD size) {
    if (!data && size) return ERROR_INVALID_PARAMETER;
    std::u16string n = k7::valueName(name);
    if (n.size() > k7::kMaxValueNameLen) return ERROR_INVALID_PARAMETER;
    std::vector<uint8_t> bytes(data, data + (data ? size : 0));
    k7::reg::NormaliseData(type, &bytes);
    k7::Session s;
    Key* k;
    LONG e = k7::resolve(s, key, &k);
    if (e != ERROR_SUCCESS) return e;
    // An existing value keeps its place and stored name; a new one goes to the end, so
    // RegEnumValueW lists it last.
    if (Value* v = k->FindValue(n)) {
        v->type = type;
        v->data = std::move(bytes);
    } else {
        Value nv;
        nv.name = std::move(n);
        nv.type = type;
        nv.data = std::move(bytes);
        k->values.push_back(std::move(nv));
    }
    return static_cast<LONG>(s.Commit());
}

LONG RegDeleteValueW(HKEY key, LPCWSTR name) {
    k7::Session s;
    Key* k;
    LONG e = k7::resolve(s, key, &k);
    if (e != ERROR_SUCCESS) return e;
    if (!k->RemoveValue(k7::valueName(name))) return ERROR_FILE_NOT_FOUND;
    return static_cast<LONG>(s.Commit());
}

LONG RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLen, LPDWORD, LPWSTR cls, LPDWORD clsLen,
                   void* lastWrite) {
    k7::Session s;
    Key* k;
    LONG e = k7::resolve(s, key, &k);
    if (e != ERROR_SUCCESS) return e;
    if (index >= k->subkeys.size()) return ERROR_NO_MORE_ITEMS;
    e = k7::copyName(k->subkeys[index]->name, name, nameLen);
    if (e != ERROR_SUCCESS) return e;
    if (cls && clsLen && *clsLen) cls[0] = 0;
    // Key classes are not kept, so the caller sees an empty one.
    if (clsLen) *clsLen = 0;
    if (lastWrite) memset(lastWrite, 0, 8);  // key times are not kept
    return ERROR_SUCCESS;
}

LONG RegEnumValueW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLen, LPDWORD, LPDWORD type, LPBYTE data,
                   LPDWORD dataLen) {
    k7::Session s;
    Key* k;
    LONG e = k7::resolve(s, key, &k);
    if (e != ERROR_SUCCESS) return e;
    if (index >= k->values.size()) return ERROR_NO_MORE_ITEMS;
    const Value& v = k->values[index];
    // The name goes first: if its buffer is too small, type and data are left untouched. A data
    // buffer that is too small fails after the name has been copied.
    e = k7::copyName(v.name, name, nameLen);
    if (e != ERROR_SUCCESS) return e;
    return k7::copyData(v, type, data, dataLen);
}

LONG RegQueryInfoKeyW(HKEY key, LPWSTR cls, LPDWORD clsLen, LPDWORD, LPDWORD subKeys, LPDWORD maxSubKeyLen,
                      LPDWORD maxClassLen, LPDWORD values, LPDWORD maxValueNameLen, LPDWORD maxValueLen,
                      LPDWORD securityDescriptor, void* lastWrite) {
    k7::Session s;
    Key* k;
    LONG e = k7::resolve(s, key, &k);
    if (e != ERROR_SUCCESS) return e;
    DWORD maxSub = 0, maxName = 0, maxData = 0;
    // Name lengths are in characters without the terminator: subkeys "Run" and "Software" give 8,
    // and RegEnumKeyExW then needs a buffer of 9.
    for (const auto& sk : k->subkeys) maxSub = std::max(maxSub, static_cast<DWORD>(sk->name.size()));
    for (const auto& v : k->values) {
        maxName = std::max(maxName, static_cast<DWORD>(v.name.size()));
        maxData = std::max(maxData, static_cast<DWORD>(v.data.size()));
    }
    if (cls && clsLen && *clsLen) cls[0] = 0;
    if (clsLen) *clsLen = 0;
    if (subKeys) *subKeys = static_cast<DWORD>(k->subkeys.size());
    if (maxSubKeyLen) *maxSubKeyLen = maxSub;
    if (maxClassLen) *maxClassLen = 0;
    if (values) *values = static_cast<DWORD>(k->values.size());
    if (maxValueNameLen) *maxValueNameLen = maxName;
    if (maxValueLen) *maxValueLen = maxData;
    if (securityDescriptor) *securityDescriptor = 0;
    if (lastWrite) memset(lastWrite, 0, 8);
    return ERROR_SUCCESS;
}

LONG RegFlushKey(HKEY key) {
    k7::Session s;
    Key* k;
    LONG e = k7::resolve(s, key, &k);
    if (e != ERROR_SUCCESS) return e;
    // Every change is already written through; flush once more for callers that rely on this call.
    std::string live = k7::livePath();
    int fd = open(live.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ERROR_CANTWRITE;
    bool ok = fsync(fd) == 0;
    close(fd);
    // Syncing a file does not cover its entry in the folder, so the folder is synced as well.
    if (!ok || !k7::SyncFolderOf(live)) return ERROR_CANTWRITE;
    return ERROR_SUCCESS;
}

namespace k7::registry {

bool Boot() {
    Session s;
    if (!s.locked()) {
        SetLastError(s.error());
        return false;
    }
    // Unlike Load(), this replaces a live file that already exists, so changes not saved to flash
    // are lost.
    if (!bootLocked(s.state())) {
        SetLastError(ERROR_CANTWRITE);
        return false;
    }
    return true;
}

bool SaveToFlash() {
    Session s;
    // Load() also reports a failed lock, and it makes a live file when there is none, so the read
    // below has a source.
    DWORD e = s.Load();
    std::string data;
    // Copies the file's bytes, not the tree, so lines the parser left out reach the saved copy
    // too.
    if (e == ERROR_SUCCESS && !ReadWholeFile(livePath(), &data, &e)) e = ERROR_CANTREAD;
    if (e == ERROR_SUCCESS && !WriteFileDurably(savedPath(), data, &e)) e = ERROR_CANTWRITE;
    if (e != ERROR_SUCCESS) {
        SetLastError(e);
        return false;
    }
    return true;
}

bool DeleteFromFlash() {
    Session s;
    if (!s.locked()) {
        SetLastError(s.error());
        return false;
    }
    // Only the saved copy goes. The live registry stays as it is until the next Boot(), which then
    // turns to the default.
    std::string saved = savedPath();
    if (unlink(saved.c_str()) != 0) {
        // No saved copy is the state asked for, so it counts as success.
        if (errno == ENOENT) return true;
        SetLastError(ErrnoToError(errno));
        return false;
    }
    if (!SyncFolderOf(saved)) {
        SetLastError(ERROR_WRITE_FAULT);
        return false;
    }
    return true;
}

// Takes no lock, so the answer can be out of date by the time the caller uses it.
bool HasSavedCopy() {
    struct stat st;
    return stat(savedPath().c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace k7::registry
