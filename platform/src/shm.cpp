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
    return r;
}

std::unique_ptr<SharedRegion> SharedRegion::Open(const std::string& kind, const std::u16string& name, size_t size,
                                                 bool* existed, DWORD* err) {
    std::string dir = RootFile("run/" + kind + "/x");
    dir.resize(dir.size() - 2);
    std::string lockPath = dir + "/.lock";
    int lk = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lk < 0) {
        *err = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    flock(lk, LOCK_EX);  // creation and first use are serialised per kind
    std::string path = dir + "/" + ObjectFileName(name);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        *err = ERROR_ACCESS_DENIED;
        close(lk);
        return nullptr;
    }
    bool fresh = flock(fd, LOCK_EX | LOCK_NB) == 0;
    struct stat sb;
    fstat(fd, &sb);
    size_t have = static_cast<size_t>(sb.st_size);
    if (fresh) {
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
    flock(fd, LOCK_SH);
    void* p = mmap(nullptr, have, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(lk);
    if (p == MAP_FAILED) {
        *err = ERROR_NOT_ENOUGH_MEMORY;
        close(fd);
        return nullptr;
    }
    std::unique_ptr<SharedRegion> r(new SharedRegion);
    r->fd_ = fd;
    r->data_ = p;
    r->size_ = have;
    *existed = !fresh;
    return r;
}

SharedRegion::~SharedRegion() {
    if (data_) munmap(data_, size_);
    if (fd_ >= 0) close(fd_);
}

}  // namespace k7
