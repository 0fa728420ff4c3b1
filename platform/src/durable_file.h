// Small whole-file writes that survive a crash: the content goes to a temporary file beside the
// target, is flushed, renamed over the target, and the folder is flushed. A reader sees either the
// old or the new content, never a mix. Internal to platform/ (registry, device stand-ins).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "plat/types.h"

namespace k7 {

inline DWORD ErrnoToError(int e) {
    switch (e) {
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EROFS: return ERROR_ACCESS_DENIED;
        case ENOSPC:
        case EDQUOT: return ERROR_DISK_FULL;
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        default: return ERROR_GEN_FAILURE;
    }
}

// Flushes the folder that holds `path`, so a rename or unlink in it is durable.
inline bool SyncFolderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

inline bool WriteFileDurably(const std::string& path, const std::string& data, DWORD* err) {
    std::string tmp = path + ".tmpXXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        *err = ErrnoToError(errno);
        return false;
    }
    fchmod(fd, 0644);
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *err = ErrnoToError(n < 0 ? errno : ENOSPC);
            close(fd);
            unlink(tmp.c_str());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    if (fsync(fd) != 0) {
        *err = ErrnoToError(errno);
        close(fd);
        unlink(tmp.c_str());
        return false;
    }
    close(fd);
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        *err = ErrnoToError(errno);
        unlink(tmp.c_str());
        return false;
    }
    if (!SyncFolderOf(path)) {
        *err = ERROR_WRITE_FAULT;
        return false;
    }
    return true;
}

// Whole content of a file; false when it cannot be read (err set; ERROR_FILE_NOT_FOUND if missing).
inline bool ReadWholeFile(const std::string& path, std::string* out, DWORD* err) {
    out->clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *err = ErrnoToError(errno);
        return false;
    }
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *err = ErrnoToError(errno);
            close(fd);
            return false;
        }
        if (n == 0) break;
        out->append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

}  // namespace k7
