/*
 * Offers the Windows-style file, folder and search calls on top of Linux. Names are checked and
 * mapped to a path first, and failures are turned into Windows error codes kept as the last error.
 * Open files do their I/O through the current back end, with the position kept in the handle's
 * object under its mutex; deleting, moving, copying and listing go straight to the system. Calls
 * that change a folder flush it afterwards. A search takes its whole listing at the start, and
 * FindNextFileW walks through that copy.
 */
#include "plat/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "device_handles.h"
#include "fileerr.h"
#include "handles.h"
#include "plat/filebackend.h"
#include "plat/root.h"
#include "plat/text.h"

namespace k7 {
namespace {

class FileObj : public KObject {
public:
    FileObj(std::unique_ptr<BackendFile> f, bool r, bool w)
        : KObject(KType::File), file(std::move(f)), canRead(r), canWrite(w) {}
    // Waits for a call that is still using the file, then drops it. A call that looked the handle
    // up earlier finds `file` null and gives ERROR_INVALID_HANDLE.
    void OnClose() override {
        std::lock_guard<std::mutex> l(mu);
        file.reset();
    }
    std::mutex mu;  // position and file, for calls on one handle from several threads
    std::unique_ptr<BackendFile> file;
    uint64_t pos = 0;
    // The access asked for at opening, checked on each call. The descriptor cannot stand in for
    // it, since a file opened for writing only is open for reading too.
    const bool canRead, canWrite;
};

struct FoundEntry {
    std::u16string name;
    DWORD attributes;
    uint64_t size;
    FILETIME creation, access, write;
};

// Holds the complete sorted listing from FindFirstFileW; `next` is the index of the entry to hand
// out next. Files made or deleted later do not change it.
class FindObj : public KObject {
public:
    FindObj() : KObject(KType::FindFile) {}
    std::mutex mu;
    std::vector<FoundEntry> entries;
    size_t next = 0;
};

BOOL fail(DWORD err) {
    SetLastError(err);
    return FALSE;
}

HANDLE failHandle(DWORD err) {
    SetLastError(err);
    return INVALID_HANDLE_VALUE;
}

// Characters the controller's file system refuses in names; * and ? only as search wildcards.
bool validName(LPCWSTR name, bool wildLast) {
    // Stays null when there is no separator, and then the whole name is the last part. With
    // `wildLast`, "logs\*.txt" passes while "lo*\a.txt" does not.
    const WCHAR* lastSep = nullptr;
    for (const WCHAR* p = name; *p; p++)
        if (*p == u'\\' || *p == u'/') lastSep = p;
    for (const WCHAR* p = name; *p; p++) {
        WCHAR c = *p;
        // A colon is refused at any place, so a drive prefix such as "C:" makes the name invalid.
        if (c < 0x20 || c == u'<' || c == u'>' || c == u':' || c == u'"' || c == u'|') return false;
        if ((c == u'*' || c == u'?') && !(wildLast && p > lastSep)) return false;
    }
    return true;
}

// Maps a name given by a caller; false (last error set) for a null, empty or invalid one.
bool mapName(LPCWSTR name, std::string* path) {
    if (!name) return fail(ERROR_INVALID_PARAMETER);
    if (!*name) return fail(ERROR_PATH_NOT_FOUND);
    if (!validName(name, false)) return fail(ERROR_INVALID_NAME);
    *path = MapPath(name);
    return true;
}

// "/d/a" gives "/d"; "/a" and a name without a slash both give "/".
std::string parentOf(const std::string& p) {
    size_t slash = p.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : p.substr(0, slash);
}

std::string lastOf(const std::string& p) {
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The error for a name that is not there: its folder missing or the file alone.
DWORD missingError(const std::string& path) {
    struct stat st;
    return stat(parentOf(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? ERROR_FILE_NOT_FOUND
                                                                          : ERROR_PATH_NOT_FOUND;
}

// Only ENOENT needs a second look, because it does not tell a missing file from a missing folder.
DWORD statError(const std::string& path, int e) { return e == ENOENT ? missingError(path) : ErrnoToFileError(e); }

// Best effort: the change in the folder has already been made, so a failed flush does not fail the
// call.
void syncDir(const std::string& dir) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// The owner's write bit alone decides; those of group and others are not looked at.
bool readOnlyMode(mode_t m) { return !(m & S_IWUSR); }

DWORD attributesOf(mode_t m) {
    DWORD a = 0;
    if (S_ISDIR(m)) a |= FILE_ATTRIBUTE_DIRECTORY;
    if (readOnlyMode(m)) a |= FILE_ATTRIBUTE_READONLY;
    // NORMAL is reported only when no other attribute applies: a writable folder gives DIRECTORY
    // alone, a writable file gives NORMAL.
    return a ? a : FILE_ATTRIBUTE_NORMAL;
}

FILETIME fileTime(const struct statx_timestamp& t) { return MakeFileTime(UnixToFileTime(t.tv_sec, t.tv_nsec)); }

// Linux keeps no creation time everywhere; where the file system has a birth time it is used,
// else the last write time stands in.
void timesOf(const struct statx& sx, FILETIME* creation, FILETIME* access, FILETIME* write) {
    // stx_mask tells which fields the file system really filled in.
    if (creation) *creation = fileTime((sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime);
    if (access) *access = fileTime(sx.stx_atime);
    if (write) *write = fileTime(sx.stx_mtime);
}

// The birth time is not part of the basic set and has to be asked for by itself.
constexpr unsigned kStatxMask = STATX_BASIC_STATS | STATX_BTIME;

// Wildcard match of a name, without regard to case.
bool wildMatch(const WCHAR* p, const WCHAR* pe, const WCHAR* n, const WCHAR* ne) {
    // `star` is the pattern position after the latest *, `resume` the place in the name where that
    // * stops. On a mismatch the * takes in one more character and matching restarts there: "*ab"
    // on "aab" fails at the second a, restarts from it and matches. Going back to the latest * is
    // enough; earlier ones need no retry.
    const WCHAR* star = nullptr;
    const WCHAR* resume = nullptr;
    while (n < ne) {
        if (p < pe && (*p == u'?' || (*p != u'*' && towlower16(*p) == towlower16(*n)))) {
            p++;
            n++;
        } else if (p < pe && *p == u'*') {
            star = ++p;
            resume = n;
        } else if (star) {
            p = star;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pe && *p == u'*') p++;
    // The name is used up, so only stars may be left over in the pattern: "a*" matches "a", "a?"
    // does not.
    return p == pe;
}

bool nameMatches(const std::u16string& pat, const std::u16string& name) {
    const WCHAR* pb = pat.data();
    const WCHAR* nb = name.data();
    // "foo.*" fails on "foo" here, as the name has no dot, and matches below once the pattern is
    // cut to "foo".
    if (wildMatch(pb, pb + pat.size(), nb, nb + name.size())) return true;
    // As on the controller, a trailing ".*" also matches names without an extension ("*.*" = all).
    if (pat.size() >= 2 && pat.compare(pat.size() - 2, 2, u".*") == 0)
        return wildMatch(pb, pb + pat.size() - 2, nb, nb + name.size());
    return false;
}

void fillFindData(const FoundEntry& e, WIN32_FIND_DATAW* d) {
    memset(d, 0, sizeof *d);
    d->dwFileAttributes = e.attributes;
    d->ftCreationTime = e.creation;
    d->ftLastAccessTime = e.access;
    d->ftLastWriteTime = e.write;
    // A size of 5 GiB (0x140000000) becomes high part 1 and low part 0x40000000.
    d->nFileSizeHigh = static_cast<DWORD>(e.size >> 32);
    d->nFileSizeLow = static_cast<DWORD>(e.size);
    // Leaves room for the closing zero in a buffer of MAX_PATH units.
    size_t n = std::min(e.name.size(), static_cast<size_t>(MAX_PATH - 1));
    std::copy(e.name.begin(), e.name.begin() + static_cast<ptrdiff_t>(n), d->cFileName);
    d->cFileName[n] = 0;
}

std::shared_ptr<FileObj> lookupFile(HANDLE h) { return LookupAs<FileObj>(h, KType::File); }

}  // namespace
}  // namespace k7

using k7::fail;
using k7::failHandle;

HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition,
                   DWORD flagsAndAttributes, HANDLE templateFile) {
    (void)share;
    (void)sa;
    (void)templateFile;
    if (!name) return failHandle(ERROR_INVALID_PARAMETER);
    std::string dev;
    // Devices come first: the name check, the mapping and the disposition rules below apply to
    // files alone.
    if (k7::ParseDeviceName(name, &dev)) {
        HANDLE h = k7::OpenDeviceHandle(dev, access);
        return h ? h : INVALID_HANDLE_VALUE;
    }
    std::string path;
    if (!k7::mapName(name, &path)) return INVALID_HANDLE_VALUE;
    if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) return failHandle(ERROR_INVALID_PARAMETER);
    // Only the generic bits count. With neither set the file still opens, and its size and times
    // can be read, but ReadFile and WriteFile are refused.
    const bool rd = access & GENERIC_READ;
    const bool wr = access & GENERIC_WRITE;
    const bool wt = flagsAndAttributes & FILE_FLAG_WRITE_THROUGH;
    const bool truncates = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
    // Only TRUNCATE_EXISTING asks for write access here; CREATE_ALWAYS may empty a file for a
    // caller that did not request it.
    if (disposition == TRUNCATE_EXISTING && !wr) return failHandle(ERROR_ACCESS_DENIED);

    struct stat st;
    // These checks choose the exact error code. The file can still appear or vanish afterwards,
    // which the loop below deals with.
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return failHandle(ERROR_ACCESS_DENIED);
        if (disposition == CREATE_NEW) return failHandle(ERROR_FILE_EXISTS);
        // We may run as root, which the mode bits do not stop.
        if (k7::readOnlyMode(st.st_mode) && (wr || truncates)) return failHandle(ERROR_ACCESS_DENIED);
    } else if (errno != ENOENT) {
        return failHandle(k7::ErrnoToFileError(errno));
    } else if (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING) {
        return failHandle(k7::missingError(path));
    }

    k7::FileBackend* be = k7::CurrentFileBackend();
    std::unique_ptr<k7::BackendFile> f;
    DWORD err = ERROR_SUCCESS;
    bool existed = false;
    // Trying Create before Open shows whether this call made the file, which decides the read-only
    // attribute and the last error further down. If others keep adding and removing the file, it
    // gives up after eight rounds.
    for (int attempt = 0; attempt < 8 && !f; attempt++) {
        existed = false;
        if (disposition == CREATE_NEW) {
            f = be->Create(path, wr, wt, &err);
            break;
        }
        if (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) {
            f = be->Create(path, wr, wt, &err);
            // ERROR_FILE_EXISTS is the one failure that leads on to opening the present file.
            if (f || err != ERROR_FILE_EXISTS) break;
        }
        existed = true;
        f = be->Open(path, wr, false, truncates, wt, &err);
        // Removed between the two calls: create it after all.
        if (f || err != ERROR_FILE_NOT_FOUND || disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING)
            break;
    }
    if (!f) {
        // The back end reports a missing folder as a missing file too, so the two are told apart
        // here.
        if (err == ERROR_FILE_NOT_FOUND) err = k7::missingError(path);
        return failHandle(err);
    }
    // Done after the opening, so this handle can still write the new file while later opens for
    // writing are refused. An existing file keeps its mode.
    if (!existed && (flagsAndAttributes & FILE_ATTRIBUTE_READONLY) && stat(path.c_str(), &st) == 0)
        chmod(path.c_str(), st.st_mode & ~(S_IWUSR | S_IWGRP | S_IWOTH));
    HANDLE h = k7::NewHandle(std::make_shared<k7::FileObj>(std::move(f), rd, wr));
    bool reportExisting = existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS);
    // Set on success as well: with CREATE_ALWAYS and OPEN_ALWAYS the caller learns only from this
    // that the file was already there.
    SetLastError(reportExisting ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

BOOL ReadFile(HANDLE h, LPVOID buf, DWORD toRead, LPDWORD read, LPOVERLAPPED ov) {
    (void)ov;
    // Cleared first, so that a failed call does not leave an old count behind.
    if (read) *read = 0;
    auto o = k7::LookupHandle(h);
    if (!o) return FALSE;
    if (!buf && toRead) return fail(ERROR_INVALID_PARAMETER);
    if (o->type() == k7::KType::Device) {
        auto d = std::static_pointer_cast<k7::DeviceHandleObj>(o);
        DWORD got = 0, err = ERROR_SUCCESS;
        bool ok = d->instance->Read(buf, toRead, &got, &err);
        if (read) *read = got;
        return ok ? TRUE : fail(err);
    }
    if (o->type() != k7::KType::File) return fail(ERROR_INVALID_HANDLE);
    auto f = std::static_pointer_cast<k7::FileObj>(o);
    // Held across the read and the move of the position, so that two threads on one handle get
    // consecutive parts and not the same one twice.
    std::lock_guard<std::mutex> l(f->mu);
    if (!f->file) return fail(ERROR_INVALID_HANDLE);
    if (!f->canRead) return fail(ERROR_ACCESS_DENIED);
    // Comes after the access check: an empty read through a handle without read access still
    // fails.
    if (toRead == 0) return TRUE;
    DWORD err = ERROR_SUCCESS;
    int64_t got = f->file->Read(f->pos, buf, toRead, &err);
    // The end of the file is no error: `got` is 0, and the call returns TRUE with a count of 0.
    if (got < 0) return fail(err);
    f->pos += static_cast<uint64_t>(got);
    if (read) *read = static_cast<DWORD>(got);
    return TRUE;
}

BOOL WriteFile(HANDLE h, LPCVOID buf, DWORD toWrite, LPDWORD written, LPOVERLAPPED ov) {
    (void)ov;
    if (written) *written = 0;
    auto o = k7::LookupHandle(h);
    if (!o) return FALSE;
    if (!buf && toWrite) return fail(ERROR_INVALID_PARAMETER);
    if (o->type() == k7::KType::Device) {
        auto d = std::static_pointer_cast<k7::DeviceHandleObj>(o);
        DWORD put = 0, err = ERROR_SUCCESS;
        bool ok = d->instance->Write(buf, toWrite, &put, &err);
        if (written) *written = put;
        return ok ? TRUE : fail(err);
    }
    if (o->type() != k7::KType::File) return fail(ERROR_INVALID_HANDLE);
    auto f = std::static_pointer_cast<k7::FileObj>(o);
    std::lock_guard<std::mutex> l(f->mu);
    if (!f->file) return fail(ERROR_INVALID_HANDLE);
    if (!f->canWrite) return fail(ERROR_ACCESS_DENIED);
    if (toWrite == 0) return TRUE;
    DWORD err = ERROR_SUCCESS;
    int64_t put = f->file->Write(f->pos, buf, toWrite, &err);
    if (put < 0) return fail(err);
    // Position and count move by what was really written, even if the call then fails: 1000 of
    // 4096 bytes before the disk fills gives a count of 1000, FALSE and ERROR_DISK_FULL.
    f->pos += static_cast<uint64_t>(put);
    if (written) *written = static_cast<DWORD>(put);
    return put == static_cast<int64_t>(toWrite) ? TRUE : fail(err ? err : ERROR_DISK_FULL);
}

DWORD SetFilePointer(HANDLE h, LONG distance, PLONG distanceHigh, DWORD method) {
    auto f = k7::lookupFile(h);
    if (!f) return INVALID_SET_FILE_POINTER;
    // With a high part the low half is taken as unsigned: distance -1 with high 0 means
    // 4294967295, and -1 with high -1 means -1. Without one, `distance` is a plain signed number.
    int64_t dist = distanceHigh ? static_cast<int64_t>((static_cast<uint64_t>(static_cast<DWORD>(*distanceHigh)) << 32) |
                                                       static_cast<DWORD>(distance))
                                : static_cast<int64_t>(distance);
    std::lock_guard<std::mutex> l(f->mu);
    if (!f->file) {
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_SET_FILE_POINTER;
    }
    int64_t base;
    DWORD err = ERROR_SUCCESS;
    switch (method) {
    case FILE_BEGIN: base = 0; break;
    case FILE_CURRENT: base = static_cast<int64_t>(f->pos); break;
    case FILE_END:
        // Asked from the back end each time, since the size may have changed through other
        // handles.
        base = f->file->Size(&err);
        if (base < 0) {
            SetLastError(err);
            return INVALID_SET_FILE_POINTER;
        }
        break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return INVALID_SET_FILE_POINTER;
    }
    int64_t pos;
    // Adding first and testing afterwards would be undefined behaviour for signed values, so the
    // builtin reports the overflow.
    if (__builtin_add_overflow(base, dist, &pos)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    if (pos < 0) {
        SetLastError(ERROR_NEGATIVE_SEEK);
        return INVALID_SET_FILE_POINTER;
    }
    // Without a high part the caller can take only a 32-bit position.
    if (!distanceHigh && pos > static_cast<int64_t>(0xFFFFFFFFu)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    // The position changes only here, so a failed call leaves it where it was. It may lie beyond
    // the end; the file itself is not changed by that.
    f->pos = static_cast<uint64_t>(pos);
    // Position 5368709120 gives high part 1 and returns 0x40000000.
    if (distanceHigh) *distanceHigh = static_cast<LONG>(static_cast<uint64_t>(pos) >> 32);
    // A position whose low part is 0xFFFFFFFF is told apart from a failure by the last error.
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(pos);
}

BOOL SetEndOfFile(HANDLE h) {
    auto f = k7::lookupFile(h);
    if (!f) return FALSE;
    std::lock_guard<std::mutex> l(f->mu);
    if (!f->file) return fail(ERROR_INVALID_HANDLE);
    if (!f->canWrite) return fail(ERROR_ACCESS_DENIED);
    DWORD err = ERROR_SUCCESS;
    // Cuts or extends the file to the current position, which itself stays the same.
    return f->file->Truncate(f->pos, &err) ? TRUE : fail(err);
}

BOOL FlushFileBuffers(HANDLE h) {
    auto o = k7::LookupHandle(h);
    if (!o) return FALSE;
    // Devices write through; there is nothing buffered to push out.
    if (o->type() == k7::KType::Device) return TRUE;
    if (o->type() != k7::KType::File) return fail(ERROR_INVALID_HANDLE);
    auto f = std::static_pointer_cast<k7::FileObj>(o);
    std::lock_guard<std::mutex> l(f->mu);
    if (!f->file) return fail(ERROR_INVALID_HANDLE);
    // A handle opened only for reading cannot flush.
    if (!f->canWrite) return fail(ERROR_ACCESS_DENIED);
    DWORD err = ERROR_SUCCESS;
    return f->file->Sync(&err) ? TRUE : fail(err);
}

DWORD GetFileSize(HANDLE h, LPDWORD sizeHigh) {
    auto f = k7::lookupFile(h);
    if (!f) return INVALID_FILE_SIZE;
    std::lock_guard<std::mutex> l(f->mu);
    // Preset for a file already closed; Size replaces it when it fails itself.
    DWORD err = ERROR_INVALID_HANDLE;
    int64_t size = f->file ? f->file->Size(&err) : -1;
    if (size < 0) {
        SetLastError(err);
        return INVALID_FILE_SIZE;
    }
    if (sizeHigh) *sizeHigh = static_cast<DWORD>(static_cast<uint64_t>(size) >> 32);
    // A size whose low half is 0xFFFFFFFF looks like INVALID_FILE_SIZE, so the caller needs the
    // cleared error to tell them apart.
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(size);
}

BOOL GetFileTime(HANDLE h, FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite) {
    auto f = k7::lookupFile(h);
    if (!f) return FALSE;
    std::lock_guard<std::mutex> l(f->mu);
    if (!f->file) return fail(ERROR_INVALID_HANDLE);
    int fd = f->file->Fd();
    // A negative descriptor means the back end has no real file to ask.
    if (fd < 0) return fail(ERROR_NOT_SUPPORTED);
    struct statx sx;
    // The empty path with AT_EMPTY_PATH asks about the descriptor itself, so the answer is right
    // even if the file has been renamed or deleted since.
    if (statx(fd, "", AT_EMPTY_PATH, k7::kStatxMask, &sx) != 0) return fail(k7::ErrnoToFileError(errno));
    k7::timesOf(sx, creation, lastAccess, lastWrite);
    return TRUE;
}

BOOL SetFileTime(HANDLE h, const FILETIME* creation, const FILETIME* lastAccess, const FILETIME* lastWrite) {
    (void)creation;  // Linux cannot set a birth time
    auto f = k7::lookupFile(h);
    if (!f) return FALSE;
    std::lock_guard<std::mutex> l(f->mu);
    if (!f->file) return fail(ERROR_INVALID_HANDLE);
    if (!f->canWrite) return fail(ERROR_ACCESS_DENIED);
    int fd = f->file->Fd();
    if (fd < 0) return fail(ERROR_NOT_SUPPORTED);
    struct timespec ts[2];
    // futimens expects the access time first and the modification time second.
    const FILETIME* src[2] = {lastAccess, lastWrite};
    for (int i = 0; i < 2; i++) {
        if (!src[i]) {
            ts[i].tv_sec = 0;
            // A null pointer from the caller means that this time stays as it is.
            ts[i].tv_nsec = UTIME_OMIT;
            continue;
        }
        int64_t sec;
        long nsec;
        k7::FileTimeToUnix(k7::FileTimeValue(*src[i]), &sec, &nsec);
        ts[i].tv_sec = static_cast<time_t>(sec);
        ts[i].tv_nsec = nsec;
    }
    return futimens(fd, ts) == 0 ? TRUE : fail(k7::ErrnoToFileError(errno));
}

BOOL DeleteFileW(LPCWSTR name) {
    std::string path;
    if (!k7::mapName(name, &path)) return FALSE;
    struct stat st;
    // lstat looks at a link itself, and unlink removes the link and not its target.
    if (lstat(path.c_str(), &st) != 0) return fail(k7::statError(path, errno));
    if (S_ISDIR(st.st_mode)) return fail(ERROR_ACCESS_DENIED);
    // Linux goes by the folder's permissions when deleting, so the file's read-only state has to
    // be checked here.
    if (S_ISREG(st.st_mode) && k7::readOnlyMode(st.st_mode)) return fail(ERROR_ACCESS_DENIED);
    if (unlink(path.c_str()) != 0) return fail(k7::ErrnoToFileError(errno));
    k7::syncDir(k7::parentOf(path));
    return TRUE;
}

BOOL CopyFileW(LPCWSTR from, LPCWSTR to, BOOL failIfExists) {
    std::string src, dst;
    if (!k7::mapName(from, &src) || !k7::mapName(to, &dst)) return FALSE;
    struct stat ss, ds;
    if (stat(src.c_str(), &ss) != 0) return fail(k7::statError(src, errno));
    if (S_ISDIR(ss.st_mode)) return fail(ERROR_ACCESS_DENIED);
    if (stat(dst.c_str(), &ds) == 0) {
        if (S_ISDIR(ds.st_mode)) return fail(ERROR_ACCESS_DENIED);
        if (failIfExists) return fail(ERROR_FILE_EXISTS);
        // The same device and inode mean one file reached by two names, for instance through a
        // hard link.
        if (ds.st_dev == ss.st_dev && ds.st_ino == ss.st_ino) return fail(ERROR_SHARING_VIOLATION);
        if (k7::readOnlyMode(ds.st_mode)) return fail(ERROR_ACCESS_DENIED);
    } else if (errno != ENOENT) {
        return fail(k7::ErrnoToFileError(errno));
    } else {
        struct stat ps;
        std::string parent = k7::parentOf(dst);
        // Tested before the copying starts, so that a missing target folder gets its own error
        // code.
        if (stat(parent.c_str(), &ps) != 0 || !S_ISDIR(ps.st_mode)) return fail(ERROR_PATH_NOT_FOUND);
    }

    int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return fail(k7::ErrnoToFileError(errno));
    // The copy goes to a temporary name in the target's folder and is renamed when it is complete
    // and on the medium: the target is never seen half written, not even after a power loss.
    std::string tmp = k7::parentOf(dst) + "/.k7copy-XXXXXX";
    int out = mkstemp(tmp.data());
    if (out < 0) {
        DWORD e = k7::ErrnoToFileError(errno);
        close(in);
        return fail(e);
    }
    DWORD err = ERROR_SUCCESS;
    std::vector<char> buf(64 * 1024);
    for (;;) {
        ssize_t n = read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            err = k7::ErrnoToFileError(errno, ERROR_READ_FAULT);
            break;
        }
        if (n == 0) break;
        size_t done = 0;
        // A write may take only part of the block: 40000 of 65536 bytes leave 25536 for the next
        // round.
        while (done < static_cast<size_t>(n) && !err) {
            ssize_t w = write(out, buf.data() + done, static_cast<size_t>(n) - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) err = w < 0 ? k7::ErrnoToFileError(errno, ERROR_WRITE_FAULT) : ERROR_DISK_FULL;
            else done += static_cast<size_t>(w);
        }
        if (err) break;
    }
    close(in);
    if (!err) {
        // Attributes and the last write time travel with the copy.
        struct timespec ts[2] = {ss.st_atim, ss.st_mtim};
        // mkstemp makes the file with mode 0600, so the source's mode has to be set. The times
        // come after the last write, which would change them again, and before fsync, which
        // flushes them too.
        fchmod(out, ss.st_mode & 07777);
        futimens(out, ts);
        if (fsync(out) != 0) err = k7::ErrnoToFileError(errno, ERROR_WRITE_FAULT);
    }
    close(out);
    if (!err) {
        // The check at the top may be out of date by now. RENAME_NOREPLACE refuses a target that
        // appeared during the copy, while plain rename replaces it in one step.
        int r = failIfExists ? renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE)
                             : rename(tmp.c_str(), dst.c_str());
        if (r != 0) err = errno == EEXIST ? ERROR_FILE_EXISTS : k7::ErrnoToFileError(errno);
    }
    if (err) {
        // Every failure after mkstemp ends here, so no temporary file stays behind.
        unlink(tmp.c_str());
        return fail(err);
    }
    k7::syncDir(k7::parentOf(dst));
    return TRUE;
}

BOOL MoveFileW(LPCWSTR from, LPCWSTR to) {
    std::string src, dst;
    if (!k7::mapName(from, &src) || !k7::mapName(to, &dst)) return FALSE;
    struct stat ss, ds;
    if (lstat(src.c_str(), &ss) != 0) return fail(k7::statError(src, errno));
    // The root folder itself must stay in place.
    if (src == k7::Root()) return fail(ERROR_ACCESS_DENIED);
    if (lstat(dst.c_str(), &ds) == 0) {
        if (dst != src) return fail(ERROR_ALREADY_EXISTS);
        // The target names the source itself without regard to case: a change of case only.
        std::u16string given(to);
        size_t sep = given.find_last_of(u"\\/");
        // Takes the last part as the caller typed it, because the mapped path has the spelling on
        // disk. Renaming "Log.txt" to "LOG.TXT" maps both to one path, and the new spelling then
        // makes the target.
        std::string spelled = k7::WideToUtf8(sep == std::u16string::npos ? given : given.substr(sep + 1));
        // The same spelling changes nothing, and a trailing separator leaves no name at all.
        if (spelled.empty() || spelled == k7::lastOf(src)) return fail(ERROR_ALREADY_EXISTS);
        dst = k7::parentOf(src) + "/" + spelled;
    } else if (errno != ENOENT) {
        return fail(k7::ErrnoToFileError(errno));
    }
    // Refuses, in the same step as the rename, a target that appeared after the check above.
    int r = renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE);
    if (r != 0 && errno == EINVAL) {
        // A file system without RENAME_NOREPLACE (or a folder moved into itself, which fails again).
        if (lstat(dst.c_str(), &ds) == 0) return fail(ERROR_ALREADY_EXISTS);
        r = rename(src.c_str(), dst.c_str());
    }
    if (r != 0) {
        switch (errno) {
        case EEXIST:
        case ENOTEMPTY: return fail(ERROR_ALREADY_EXISTS);
        // The source was found above, so what is missing is normally the target's folder.
        case ENOENT:
        case ENOTDIR: return fail(ERROR_PATH_NOT_FOUND);
        case EXDEV: return fail(ERROR_NOT_SAME_DEVICE);
        default: return fail(k7::ErrnoToFileError(errno));
        }
    }
    k7::syncDir(k7::parentOf(dst));
    // A move between folders changes both, and each needs its own flush.
    if (k7::parentOf(dst) != k7::parentOf(src)) k7::syncDir(k7::parentOf(src));
    return TRUE;
}

BOOL CreateDirectoryW(LPCWSTR name, LPSECURITY_ATTRIBUTES sa) {
    (void)sa;
    std::string path;
    if (!k7::mapName(name, &path)) return FALSE;
    if (mkdir(path.c_str(), 0777) != 0) {
        switch (errno) {
        case EEXIST: return fail(ERROR_ALREADY_EXISTS);
        // mkdir gives ENOENT when the parent is missing, hence the path error and not the file
        // one.
        case ENOENT:
        case ENOTDIR: return fail(ERROR_PATH_NOT_FOUND);
        default: return fail(k7::ErrnoToFileError(errno));
        }
    }
    k7::syncDir(k7::parentOf(path));
    return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR name) {
    std::string path;
    if (!k7::mapName(name, &path)) return FALSE;
    // As in MoveFileW, the root folder cannot be removed.
    if (path == k7::Root()) return fail(ERROR_ACCESS_DENIED);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return fail(k7::statError(path, errno));
    if (!S_ISDIR(st.st_mode)) return fail(ERROR_DIRECTORY);
    // rmdir may report a folder with content as EEXIST or ENOTEMPTY. The shared table turns the
    // first into ERROR_FILE_EXISTS, so it is handled here.
    if (rmdir(path.c_str()) != 0) return fail(errno == EEXIST ? ERROR_DIR_NOT_EMPTY : k7::ErrnoToFileError(errno));
    k7::syncDir(k7::parentOf(path));
    return TRUE;
}

DWORD GetFileAttributesW(LPCWSTR name) {
    std::string path;
    if (!k7::mapName(name, &path)) return INVALID_FILE_ATTRIBUTES;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        SetLastError(k7::statError(path, errno));
        return INVALID_FILE_ATTRIBUTES;
    }
    // Only the directory, read-only and normal attributes can come back.
    return k7::attributesOf(st.st_mode);
}

BOOL SetFileAttributesW(LPCWSTR name, DWORD attributes) {
    std::string path;
    if (!k7::mapName(name, &path)) return FALSE;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return fail(k7::statError(path, errno));
    mode_t m = st.st_mode & 07777;
    // Only the read-only attribute has an effect; others are accepted and ignored. Setting it
    // turns 0644 into 0444. Clearing it turns 0444 into 0666 and 0400 into 0600, since a right to
    // read shifted by one bit is the right to write.
    if (attributes & FILE_ATTRIBUTE_READONLY) m &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
    else m |= S_IWUSR | ((m & (S_IRGRP | S_IROTH)) >> 1);  // writable where readable
    return chmod(path.c_str(), m) == 0 ? TRUE : fail(k7::ErrnoToFileError(errno));
}

HANDLE FindFirstFileW(LPCWSTR pattern, WIN32_FIND_DATAW* data) {
    if (!pattern || !data) return failHandle(ERROR_INVALID_PARAMETER);
    if (!k7::validName(pattern, true)) return failHandle(ERROR_INVALID_NAME);
    std::u16string pat(pattern);
    size_t sep = pat.find_last_of(u"\\/");
    // "logs\*.txt" is split into folder "logs" and pattern "*.txt"; without a separator the folder
    // is empty.
    std::u16string folder = sep == std::u16string::npos ? std::u16string() : pat.substr(0, sep);
    std::u16string last = sep == std::u16string::npos ? pat : pat.substr(sep + 1);
    std::string dir = k7::MapPath(folder.c_str());
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return failHandle(ERROR_PATH_NOT_FOUND);
    // A pattern ending in a separator names no entry, so nothing can match.
    if (last.empty()) return failHandle(ERROR_NO_MORE_FILES);

    auto found = std::make_shared<k7::FindObj>();
    DIR* d = opendir(dir.c_str());
    if (!d) return failHandle(k7::ErrnoToFileError(errno));
    while (dirent* e = readdir(d)) {
        // The folder's own entry and its parent are left out, so "*" lists only real content.
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        std::u16string wname = k7::Utf8ToWide(e->d_name);
        // A name the caller's buffer cannot hold could not be opened by it either.
        if (wname.size() >= MAX_PATH || !k7::nameMatches(last, wname)) continue;
        std::string full = dir + "/" + e->d_name;
        struct statx sx;
        // The first call follows links. The second, which does not, lets a link with a missing
        // target be listed with its own data.
        if (statx(AT_FDCWD, full.c_str(), 0, k7::kStatxMask, &sx) != 0 &&
            statx(AT_FDCWD, full.c_str(), AT_SYMLINK_NOFOLLOW, k7::kStatxMask, &sx) != 0)
            continue;  // gone meanwhile
        k7::FoundEntry fe;
        fe.name = std::move(wname);
        fe.attributes = k7::attributesOf(sx.stx_mode);
        fe.size = S_ISDIR(sx.stx_mode) ? 0 : sx.stx_size;
        k7::timesOf(sx, &fe.creation, &fe.access, &fe.write);
        found->entries.push_back(std::move(fe));
    }
    closedir(d);
    // An existing folder without a match gives this code, while a missing folder gave
    // ERROR_PATH_NOT_FOUND above.
    if (found->entries.empty()) return failHandle(ERROR_NO_MORE_FILES);
    // Linux gives no useful order; callers and people reading listings expect names sorted.
    std::sort(found->entries.begin(), found->entries.end(), [](const k7::FoundEntry& a, const k7::FoundEntry& b) {
        return _wcsicmp(a.name.c_str(), b.name.c_str()) < 0;
    });
    k7::fillFindData(found->entries[0], data);
    // Entry 0 went out with this call, so FindNextFileW goes on with entry 1.
    found->next = 1;
    SetLastError(ERROR_SUCCESS);
    return k7::NewHandle(std::move(found));
}

BOOL FindNextFileW(HANDLE h, WIN32_FIND_DATAW* data) {
    auto f = k7::LookupAs<k7::FindObj>(h, k7::KType::FindFile);
    if (!f) return FALSE;
    if (!data) return fail(ERROR_INVALID_PARAMETER);
    // Lets two threads share one search: each call gets a different entry.
    std::lock_guard<std::mutex> l(f->mu);
    if (f->next >= f->entries.size()) return fail(ERROR_NO_MORE_FILES);
    k7::fillFindData(f->entries[f->next++], data);
    return TRUE;
}

BOOL FindClose(HANDLE h) {
    // The type is checked first, so that a file handle passed by mistake is not closed.
    if (!k7::LookupAs<k7::FindObj>(h, k7::KType::FindFile)) return FALSE;
    return CloseHandle(h);
}
