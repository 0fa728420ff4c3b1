// Modules on dlopen: one handle per loaded shared object with a load count, lookups limited to the
// library's own exports as on the controller.
#include "plat/modules.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "handles.h"
#include "plat/debug.h"
#include "plat/root.h"
#include "plat/text.h"
#include "process_internal.h"

namespace k7 {
namespace {

// Loads shared objects, gives each one handle and resolves names in them. LoadLibraryW finds a
// file under the root, checks that it is ELF and adds or recounts an entry in a process-wide list;
// FreeLibrary counts down and closes the handle at zero, and OnClose holds the matching dlclose.
// The program itself is a separate main module, made when first asked for and left alone by
// FreeLibrary. One mutex guards the list and the main module.
class ModuleObj : public KObject {
public:
    ModuleObj() : KObject(KType::Module) {}
    void OnClose() override {
        if (dl && !main) dlclose(dl);
        // A shared_ptr can keep the object beyond its handle; the cleared pointer makes lookup
        // answer ERROR_INVALID_HANDLE instead of using a closed library.
        dl = nullptr;
    }
    void* dl = nullptr;
    bool main = false;
    std::string linuxPath;
    std::string loadedName;  // the path the loader knows it by (for the export check)
    dev_t dev = 0;
    ino_t ino = 0;
};

struct Loaded {
    HANDLE h;
    std::shared_ptr<ModuleObj> m;
    int count;
};

struct Modules {
    std::mutex mu;
    std::vector<Loaded> list;
    HANDLE mainHandle = nullptr;
    std::shared_ptr<ModuleObj> mainModule;
};

Modules& modules() {
    static Modules* m = new Modules;
    return *m;
}

// The order is the order of preference, as FindInRoot takes the first file that exists.
// "motor.dll" gives motor.dll, libmotor.so, motor.so; "motor" gives the same three and then motor;
// "motor.so" gives just itself.
std::vector<std::u16string> libraryVariants(const std::u16string& last) {
    std::u16string stem;
    if (procimpl::EndsWithNoCase(last, u".dll")) stem = last.substr(0, last.size() - 4);
    else if (last.find(u'.') == std::u16string::npos) stem = last;
    else return {last};
    std::vector<std::u16string> v{stem + u".dll", u"lib" + stem + u".so", stem + u".so"};
    if (stem == last) v.push_back(last);
    return v;
}

// Modules lock held.
HANDLE mainHandleLocked(Modules& ms) {
    if (!ms.mainHandle) {
        ms.mainModule = std::make_shared<ModuleObj>();
        ms.mainModule->main = true;
        ms.mainModule->dl = dlopen(nullptr, RTLD_NOW);
        ms.mainHandle = NewHandle(ms.mainModule);
    }
    return ms.mainHandle;
}

// A null handle stands for the program itself, so looking up a name with it searches the main
// module.
std::shared_ptr<ModuleObj> moduleOf(HMODULE h) {
    Modules& ms = modules();
    {
        std::lock_guard<std::mutex> l(ms.mu);
        if (!h) h = mainHandleLocked(ms);
    }
    return LookupAs<ModuleObj>(h, KType::Module);
}

bool isElf(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    unsigned char head[4] = {0, 0, 0, 0};
    ssize_t n = read(fd, head, sizeof head);
    close(fd);
    return n == 4 && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F';
}

FARPROC lookup(HMODULE h, const std::string& name) {
    auto m = moduleOf(h);
    if (!m) return nullptr;
    if (!m->dl) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    dlerror();
    void* sym = dlsym(m->dl, name.c_str());
    if (sym && !m->main) {
        // dlsym also searches the libraries this one uses; the controller finds only its exports.
        Dl_info di;
        if (!dladdr(sym, &di) || !di.dli_fname || m->loadedName != di.dli_fname) sym = nullptr;
    }
    if (!sym) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    FARPROC f;
    static_assert(sizeof f == sizeof sym);
    // Copying the bytes avoids a cast from an object pointer to a function pointer; the assertion
    // above makes sure that both have the same size.
    memcpy(&f, &sym, sizeof f);
    return f;
}

}  // namespace
}  // namespace k7

using namespace k7;

HMODULE LoadLibraryW(LPCWSTR name) {
    if (!name || !*name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string path = procimpl::FindInRoot(name, libraryVariants);
    if (path.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // Tested before dlopen, whose failures are reported as ERROR_MOD_NOT_FOUND, so that a file of
    // the wrong kind gets its own error.
    if (!isElf(path)) {
        SetLastError(ERROR_BAD_EXE_FORMAT);
        return nullptr;
    }
    Modules& ms = modules();
    std::lock_guard<std::mutex> l(ms.mu);
    void* dl = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!dl) {
        const char* why = dlerror();
        NKDbgPrintfW(u"LoadLibrary %S: %S\r\n", path.c_str(), why ? why : "?");
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // dlopen returns the same pointer for an object that is already loaded, even when reached by
    // another path, so comparing pointers finds its entry.
    for (Loaded& e : ms.list)
        if (e.m->dl == dl) {
            dlclose(dl);  // the loader counts too; one reference per entry is enough
            e.count++;
            return e.h;
        }
    auto m = std::make_shared<ModuleObj>();
    m->dl = dl;
    m->linuxPath = path;
    link_map* lm = nullptr;
    // l_name is the loader's own spelling of the path, the one dladdr gives back in dli_fname.
    // lookup compares the two as strings, so a differently spelled path would make it reject the
    // library's own exports.
    if (dlinfo(dl, RTLD_DI_LINKMAP, &lm) == 0 && lm && lm->l_name) m->loadedName = lm->l_name;
    else m->loadedName = path;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        // Device and inode identify the file whatever name leads to it; GetModuleHandleW matches
        // on this pair.
        m->dev = st.st_dev;
        m->ino = st.st_ino;
    }
    HANDLE h = NewHandle(m);
    ms.list.push_back({h, m, 1});
    return h;
}

BOOL FreeLibrary(HMODULE h) {
    Modules& ms = modules();
    HANDLE drop = nullptr;
    {
        std::lock_guard<std::mutex> l(ms.mu);
        // The program cannot be unloaded, so this succeeds without counting anything.
        if (h && h == ms.mainHandle) return TRUE;
        auto it = std::find_if(ms.list.begin(), ms.list.end(), [&](const Loaded& e) { return e.h == h; });
        if (it == ms.list.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        if (--it->count == 0) {
            drop = it->h;
            ms.list.erase(it);
        }
    }
    // Closed after the lock is released: dlclose can run the library's destructors, and one that
    // calls back into these functions would block on the mutex.
    if (drop) CloseHandle(drop);
    return TRUE;
}

FARPROC GetProcAddressW(HMODULE h, LPCWSTR name) {
    // Small values are ordinals, which shared objects do not have.
    if (reinterpret_cast<uintptr_t>(name) < 0x10000) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return lookup(h, WideToUtf8(name));
}

FARPROC GetProcAddress(HMODULE h, LPCSTR name) {
    if (reinterpret_cast<uintptr_t>(name) < 0x10000) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return lookup(h, name);
}

// Neither loads a library nor raises its count, so the handle returned here is not to be balanced
// with FreeLibrary.
HMODULE GetModuleHandleW(LPCWSTR name) {
    Modules& ms = modules();
    if (!name) {
        std::lock_guard<std::mutex> l(ms.mu);
        return mainHandleLocked(ms);
    }
    std::string path = procimpl::FindInRoot(name, libraryVariants);
    struct stat st;
    if (!path.empty() && stat(path.c_str(), &st) == 0) {
        std::lock_guard<std::mutex> l(ms.mu);
        for (const Loaded& e : ms.list)
            if (e.m->dev == st.st_dev && e.m->ino == st.st_ino) return e.h;
    }
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

DWORD GetModuleFileNameW(HMODULE h, LPWSTR buffer, DWORD size) {
    auto m = moduleOf(h);
    if (!m) return 0;
    std::u16string path;
    if (m->main) {
        path = procimpl::OwnProgramPath();
        // Empty when the process was not started by CreateProcessW. The executable's link then
        // gives the path, in controller form if it lies under the root and as the Linux path
        // otherwise.
        if (path.empty()) {
            char exe[4096];
            ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
            std::string e = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string();
            path = procimpl::ControllerPathOf(e);
            if (path.empty()) path = Utf8ToWide(e);
        }
    } else {
        path = procimpl::ControllerPathOf(m->linuxPath);
        if (path.empty()) path = Utf8ToWide(m->linuxPath);
    }
    if (!buffer || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // Equal sizes do not fit either, as the terminator needs a place. A path of 10 characters with
    // size 10 stores 9 and a zero and returns 10; with size 11 it fits, and the result 10 leaves
    // out the terminator.
    if (path.size() >= size) {
        std::copy(path.begin(), path.begin() + (size - 1), buffer);
        buffer[size - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::copy(path.begin(), path.end(), buffer);
    buffer[path.size()] = 0;
    return static_cast<DWORD>(path.size());
}
