// Device table: drivers by library name, registrations of the root under run/devices/, the built-in
// list from the registry, and the handles of open devices.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <vector>

#include "device_handles.h"
#include "durable_file.h"
#include "plat/registry.h"
#include "plat/root.h"
#include "plat/text.h"

namespace k7::devices {
namespace {

// Turns a device name such as COM1 into a driver and opens handles on it. A name is looked for
// first among the registration files, then in the registry's built-in list, and last by asking the
// drivers in the table. The first two give a library name, which leads to a driver in a table that
// belongs to this process and is guarded by its mutex; the registration files are shared by the
// whole root. An opened device travels inside a handle, through which DeviceIoControl reaches it.
// A library needs its driver in the table before RegisterDevice accepts it.
struct DriverTable {
    std::mutex mu;
    bool standIns = false;
    std::vector<std::pair<std::string, std::shared_ptr<Driver>>> list;  // library name in lower case
};

// Never freed, so the table can still be used while static objects are destroyed at exit.
DriverTable& table() {
    static DriverTable* t = new DriverTable;
    return *t;
}

// "\Windows\Flash.DLL" and "flash.dll" name the same library.
std::string libraryKey(const std::string& dll) {
    size_t cut = dll.find_last_of("\\/");
    std::string r = cut == std::string::npos ? dll : dll.substr(cut + 1);
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return r;
}

// The caller holds t.mu. A known key keeps its place in the list, which matters because lookup
// asks the drivers in list order; a new key goes to the end.
void putLocked(DriverTable& t, const std::string& key, std::shared_ptr<Driver> d) {
    for (auto& e : t.list) {
        if (e.first == key) {
            e.second = std::move(d);
            return;
        }
    }
    t.list.emplace_back(key, std::move(d));
}

// The caller holds t.mu, which is not recursive, so the two Make functions must not come back to
// this table.
void ensureStandInsLocked(DriverTable& t) {
    if (t.standIns) return;
    t.standIns = true;
    putLocked(t, "flash.dll", MakeFlashDriver());
    putLocked(t, "hwdrv.dll", MakeHwDriver());
}

// The result shares ownership, so a driver stays alive for its user even if AddDriver replaces it
// meanwhile.
std::shared_ptr<Driver> byLibrary(const std::string& dll) {
    DriverTable& t = table();
    std::lock_guard<std::mutex> l(t.mu);
    ensureStandInsLocked(t);
    std::string key = libraryKey(dll);
    for (auto& e : t.list)
        if (e.first == key) return e.second;
    return nullptr;
}

// A snapshot, so that the drivers can be called without holding the table's mutex.
std::vector<std::shared_ptr<Driver>> allDrivers() {
    DriverTable& t = table();
    std::lock_guard<std::mutex> l(t.mu);
    ensureStandInsLocked(t);
    std::vector<std::shared_ptr<Driver>> r;
    for (auto& e : t.list) r.push_back(e.second);
    return r;
}

// RootFile is given a dummy file name, and the two characters "/x" are cut off again to leave the
// directory without a trailing slash.
std::string runDir(const char* sub) {
    std::string p = RootFile(std::string("run/") + sub + "/x");
    p.resize(p.size() - 2);
    return p;
}

// A registration file holds "dll=<library>", "context=<n>" and "pid=<registering process>".
bool readRegistration(const std::string& name, std::string* dll) {
    std::string text;
    DWORD err = 0;
    if (!ReadWholeFile(runDir("devices") + "/" + name, &text, &err)) return false;
    size_t p = text.find("dll=");
    if (p == std::string::npos) return false;
    // With "dll=flash.dll\n" p is 0 and e is 13, so 13 - 0 - 4 = 9 characters are taken. Without a
    // line end the rest of the text counts as the library.
    size_t e = text.find('\n', p);
    *dll = text.substr(p + 4, e == std::string::npos ? std::string::npos : e - p - 4);
    return true;
}

bool readText(HKEY k, const char16_t* name, std::string* out) {
    DWORD type = 0, size = 0;
    // The first call only asks for type and size in bytes; the second fetches the data.
    if (RegQueryValueExW(k, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
    if ((type != REG_SZ && type != REG_EXPAND_SZ) || size < 2) return false;
    std::u16string buf(size / 2 + 1, 0);
    if (RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<LPBYTE>(buf.data()), &size) != ERROR_SUCCESS)
        return false;
    // The stored size may include terminators: "flash.dll" with one is 20 bytes, so 10 units, and
    // the loop below cuts it to 9.
    buf.resize(size / 2);
    while (!buf.empty() && buf.back() == 0) buf.pop_back();
    *out = Narrow(buf);
    return true;
}

bool validPrefix(const std::string& p) {
    if (p.size() != 3) return false;
    for (char c : p)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
    return true;
}

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return s;
}

struct BuiltIn {
    std::string name;
    std::string dll;
};

// Reads the registry afresh on each call, so changes there take effect at the next lookup. An
// incomplete or invalid entry is skipped without ending the list.
std::vector<BuiltIn> builtIns() {
    std::vector<BuiltIn> r;
    HKEY list;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn", 0, KEY_READ, &list) == ERROR_SUCCESS) {
        for (DWORD i = 0;; i++) {
            WCHAR sub[256];
            // Reset on each turn, because the enumeration overwrites it with the length of the
            // name found.
            DWORD len = 256;
            LONG e = RegEnumKeyExW(list, i, sub, &len, nullptr, nullptr, nullptr, nullptr);
            // A key name too long for the buffer is passed over; the loop still moves on to the
            // next index.
            if (e == ERROR_MORE_DATA) continue;
            if (e != ERROR_SUCCESS) break;
            HKEY k;
            if (RegOpenKeyExW(list, sub, 0, KEY_READ, &k) != ERROR_SUCCESS) continue;
            std::string prefix, dll;
            DWORD index = 0, type = 0, size = sizeof index;
            // The index must be a single digit because it becomes the last character of the name:
            // prefix "com" with index 1 gives "COM1".
            bool ok = readText(k, u"Prefix", &prefix) && validPrefix(prefix) && readText(k, u"Dll", &dll) &&
                      !dll.empty() &&
                      RegQueryValueExW(k, u"Index", nullptr, &type, reinterpret_cast<LPBYTE>(&index), &size) ==
                          ERROR_SUCCESS &&
                      type == REG_DWORD && size == 4 && index <= 9;
            RegCloseKey(k);
            if (ok) r.push_back({upper(prefix) + static_cast<char>('0' + index), dll});
        }
        RegCloseKey(list);
    }
    // The defaults apply only when no valid entry was found; a single valid one in the registry
    // replaces both.
    if (r.empty()) {
        r.push_back({"FLS1", "flash.dll"});
        r.push_back({"HWD0", "hwdrv.dll"});
    }
    return r;
}

bool isBuiltIn(const std::string& name, std::string* dll) {
    for (const BuiltIn& b : builtIns()) {
        if (b.name == name) {
            if (dll) *dll = b.dll;
            return true;
        }
    }
    return false;
}

// Expects an upper-case name, since file names and built-in names are compared exactly. *err is
// written only on failure.
std::shared_ptr<Driver> lookup(const std::string& name, DWORD* err) {
    std::string dll;
    if (readRegistration(name, &dll) || isBuiltIn(name, &dll)) {
        auto d = byLibrary(dll);
        // A registered or built-in name whose library has no driver ends the search here; the
        // other drivers are not asked.
        if (!d) *err = ERROR_MOD_NOT_FOUND;
        return d;
    }
    for (auto& d : allDrivers())
        if (d->Present(name)) return d;
    *err = ERROR_DEV_NOT_EXIST;
    return nullptr;
}

// What RegisterDevice hands out: the registration's file, removed again by DeregisterDevice.
class RegistrationObj : public KObject {
public:
    // The inode number tells this registration's file from a later one under the same path.
    RegistrationObj(std::string p, ino_t i) : KObject(KType::Other), path(std::move(p)), ino(i) {}
    std::string path;
    ino_t ino;
};

void removeAll(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        unlink((dir + "/" + n).c_str());
    }
    closedir(d);
}

}  // namespace

void AddDriver(const std::string& dll, std::shared_ptr<Driver> driver) {
    DriverTable& t = table();
    std::lock_guard<std::mutex> l(t.mu);
    ensureStandInsLocked(t);
    putLocked(t, libraryKey(dll), std::move(driver));
}

std::shared_ptr<Driver> DriverFor(const std::string& name) {
    DWORD err = 0;
    return lookup(upper(name), &err);
}

// Registrations do not outlive a boot, so the names are free to be registered again.
void Boot() {
    removeAll(runDir("devices"));
    removeAll(runDir("prepared"));
}

}  // namespace k7::devices

namespace k7 {

bool ParseDeviceName(LPCWSTR path, std::string* name) {
    if (!path) return false;
    // Stops at the first terminator, so path[5] is read only when five characters precede it and a
    // short string is never overrun.
    for (int i = 0; i < 5; i++)
        if (!path[i]) return false;
    if (path[5] != 0 || path[4] != u':' || path[3] < u'0' || path[3] > u'9') return false;
    std::string n;
    for (int i = 0; i < 3; i++) {
        WCHAR c = path[i];
        if (c >= u'a' && c <= u'z') c = static_cast<WCHAR>(c - 32);
        if (c < u'A' || c > u'Z') return false;
        n.push_back(static_cast<char>(c));
    }
    n.push_back(static_cast<char>(path[3]));
    *name = n;
    return true;
}

// The handle owns the instance that the driver returns.
HANDLE OpenDeviceHandle(const std::string& name, DWORD access) {
    DWORD err = 0;
    auto drv = devices::lookup(devices::upper(name), &err);
    if (!drv) {
        SetLastError(err);
        return nullptr;
    }
    err = 0;
    auto inst = drv->Open(devices::upper(name), access, &err);
    if (!inst) {
        // A driver may fail without giving a reason; the caller still gets a nonzero error.
        SetLastError(err ? err : ERROR_GEN_FAILURE);
        return nullptr;
    }
    return NewHandle(std::make_shared<DeviceHandleObj>(std::move(inst)));
}

}  // namespace k7

BOOL DeviceIoControl(HANDLE h, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD returned,
                     void*) {
    DWORD got = 0;
    // Cleared first, so that every failure below reports zero bytes.
    if (returned) *returned = 0;
    auto obj = k7::LookupHandle(h);
    if (!obj) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (obj->type() != k7::KType::Device) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    // The static cast relies on the type check above.
    auto dev = std::static_pointer_cast<k7::DeviceHandleObj>(obj);
    DWORD err = 0;
    if (!dev->instance->IoControl(code, in, inSize, out, outSize, &got, &err)) {
        SetLastError(err ? err : ERROR_GEN_FAILURE);
        return FALSE;
    }
    if (returned) *returned = got;
    return TRUE;
}

HANDLE RegisterDevice(LPCWSTR prefix, DWORD index, LPCWSTR dll, DWORD context) {
    if (!prefix || !dll || index > 9) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string p = k7::Narrow(prefix);
    if (!k7::devices::validPrefix(p)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string name = k7::devices::upper(p) + static_cast<char>('0' + index);
    std::string lib = k7::Narrow(dll);
    // The driver must exist before the name is taken, otherwise the registration would lead lookup
    // to ERROR_MOD_NOT_FOUND.
    if (!k7::devices::byLibrary(lib)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    if (k7::devices::isBuiltIn(name, nullptr)) {
        SetLastError(ERROR_ALREADY_EXISTS);
        return nullptr;
    }
    // Written aside and linked into place: the name is taken atomically, root-wide.
    std::string dir = k7::devices::runDir("devices");
    std::string path = dir + "/" + name;
    std::string tmp = path + ".newXXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        SetLastError(k7::ErrnoToError(errno));
        return nullptr;
    }
    char body[512];
    int n = snprintf(body, sizeof body, "dll=%s\ncontext=%u\npid=%d\n", lib.c_str(), context,
                     static_cast<int>(getpid()));
    // snprintf returns the length it wanted, not what fitted: 600 becomes 511 here, so write never
    // reads past the buffer.
    size_t len = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof body - 1);
    bool wrote = write(fd, body, len) == static_cast<ssize_t>(len);
    fchmod(fd, 0644);
    struct stat st;
    // A hard link shares its inode, so the number taken from the temporary file also identifies
    // the final one.
    fstat(fd, &st);
    close(fd);
    if (!wrote) {
        unlink(tmp.c_str());
        SetLastError(ERROR_DISK_FULL);
        return nullptr;
    }
    // Unlike rename, link fails with EEXIST when the name is taken instead of replacing the file.
    int rc = link(tmp.c_str(), path.c_str());
    // Saved before unlink, which may change errno.
    int linkErr = errno;
    unlink(tmp.c_str());
    if (rc != 0) {
        SetLastError(linkErr == EEXIST ? ERROR_ALREADY_EXISTS : k7::ErrnoToError(linkErr));
        return nullptr;
    }
    return k7::NewHandle(std::make_shared<k7::devices::RegistrationObj>(path, st.st_ino));
}

// A handle of any other kind fails the cast and is left open. If the file is already gone or
// replaced, the handle is still closed and the call succeeds.
BOOL DeregisterDevice(HANDLE h) {
    auto reg = std::dynamic_pointer_cast<k7::devices::RegistrationObj>(k7::LookupHandle(h));
    if (!reg) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Only our own registration: after a boot the name may belong to somebody else.
    struct stat st;
    if (stat(reg->path.c_str(), &st) == 0 && st.st_ino == reg->ino) unlink(reg->path.c_str());
    CloseHandle(h);
    return TRUE;
}
