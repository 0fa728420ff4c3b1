/*
 * Keeps named memory in files that several processes map at once, with flock deciding who may set
 * a file up. Opening takes the exclusive lock on the kind's .lock file, then probes the region's
 * own file: winning an exclusive lock there means it is unused and gets rebuilt, otherwise it is
 * joined as it stands. Either way the region ends up with a shared lock that lasts until its
 * destructor closes the descriptor.
 */
#include "shm.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "plat/root.h"
#include "plat/text.h"

namespace k7 {

std::string ObjectFileName(const std::u16string& name) {
    std::string utf = WideToUtf8(name);
    std::string r;
    // Bytes are taken unsigned so that those from 0x80 up print as two hex digits. '%' and '.' are
    // escaped as well: "a.b" becomes "a%2Eb", so no object name can land on ".lock".
    for (unsigned char c : utf) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
            r.push_back(static_cast<char>(c));
        } else {
            char b[4];
            snprintf(b, sizeof b, "%%%02X", c);
            r += b;
        }
    }
    if (r.empty()) r = "%00";
    constexpr size_t kMaxName = 200;  // well below the 255 bytes of a Linux file name
    if (r.size() > kMaxName) {
        uint64_t h = 1469598103934665603ull;  // FNV-1a
        for (unsigned char c : r) {
            h ^= c;
            h *= 1099511628211ull;
        }
        char tail[24];
        snprintf(tail, sizeof tail, "~%016llx", static_cast<unsigned long long>(h));
        // 183 kept characters, '~' and 16 hex digits make exactly 200. Escaping never yields '~',
        // so a shortened name cannot equal one that fitted.
        r = r.substr(0, kMaxName - 17) + tail;
    }
    return r;
}

namespace {
void lockFile(int fd, int op) {
    while (flock(fd, op) != 0 && errno == EINTR) {
    }
}
}  // namespace

std::unique_ptr<SharedRegion> SharedRegion::Open(const std::string& kind, const std::u16string& name, size_t size,
                                                 bool* existed, DWORD* err) {
    return Open(kind, name, size, existed, err, nullptr);
}

std::unique_ptr<SharedRegion> SharedRegion::Open(const std::string& kind, const std::u16string& name, size_t size,
                                                 bool* existed, DWORD* err, const std::function<void(void*)>& init) {
    std::string dir = RootFile("run/" + kind + "/x");
    dir.resize(dir.size() - 2);
    std::string lockPath = dir + "/.lock";
    int lk = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lk < 0) {
        *err = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    lockFile(lk, LOCK_EX);  // creation and first use are serialised per kind
    std::string path = dir + "/" + ObjectFileName(name);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        *err = ERROR_ACCESS_DENIED;
        close(lk);
        return nullptr;
    }
    // The lock belongs to this open of the file, not to the process, so a second Open of the same
    // region within one process also counts as existing.
    bool fresh = flock(fd, LOCK_EX | LOCK_NB) == 0;
    struct stat sb;
    fstat(fd, &sb);
    size_t have = static_cast<size_t>(sb.st_size);
    if (fresh) {
        // Cutting to zero first drops what earlier users left; the regrown file then reads as
        // zeros.
        if (ftruncate(fd, 0) != 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
            *err = ERROR_DISK_FULL;
            close(fd);
            close(lk);
            return nullptr;
        }
        have = size;
    } else if (have < size) {
        // an existing region keeps its size; a larger request cannot be served
        *err = ERROR_INVALID_PARAMETER;
        close(fd);
        close(lk);
        return nullptr;
    }
    // Still under the kind's lock, so nobody else can take the region for fresh meanwhile.
    lockFile(fd, LOCK_SH);
    // The whole file is mapped, not just the request: asking for 100 bytes of a 4096-byte region
    // gives a size() of 4096.
    void* p = mmap(nullptr, have, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        *err = ERROR_NOT_ENOUGH_MEMORY;
        close(fd);
        close(lk);
        return nullptr;
    }
    if (fresh && init) init(p);
    close(lk);
    std::unique_ptr<SharedRegion> r(new SharedRegion);
    r->fd_ = fd;
    r->data_ = p;
    r->size_ = have;
    r->id_ = (static_cast<uint64_t>(sb.st_dev) << 40) ^ static_cast<uint64_t>(sb.st_ino);
    *existed = !fresh;
    return r;
}

// The mapping goes before the descriptor. Closing gives up the shared lock, after which another
// opener may truncate the file, and touching pages past its end would raise SIGBUS.
SharedRegion::~SharedRegion() {
    if (data_) munmap(data_, size_);
    if (fd_ >= 0) close(fd_);
}

}  // namespace k7
