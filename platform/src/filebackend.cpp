/*
 * Gives the file calls positioned I/O through one of two back ends: a POSIX one, and one that
 * injects failures and acts out a power loss. Both open through openFd and move data with preadAll
 * and pwriteAll. The faulty one keeps a State shared by its files under a single mutex, with an
 * Image per path holding the present content and the part that would survive; Crash puts the
 * surviving part back on disk. SetFileBackend chooses what CurrentFileBackend returns, and POSIX
 * is the default.
 */
#include "plat/filebackend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>

#include "fileerr.h"

namespace k7 {
namespace {

// Best effort, with no result for the caller. The folder of "/d/a" is "/d", that of "/a" is "/",
// and a bare name belongs to ".".
void fsyncDirOf(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// Opens `path` as the back ends need it. With `create` and not `exclusive`, an O_EXCL attempt comes
// first so that `created` tells whether this call made the file.
int openFd(const std::string& path, bool writable, bool create, bool truncate, bool exclusive, bool dsync,
           bool* created, DWORD* err) {
    // Truncating needs write access, so `truncate` alone already asks for O_RDWR. A writable file
    // is opened for reading as well, which readWhole depends on in the faulty back end.
    int base = O_CLOEXEC | ((writable || truncate) ? O_RDWR : O_RDONLY) | (dsync ? O_DSYNC : 0);
    *created = false;
    // Another process may create or delete the file between the two opens below; the limit keeps
    // such a race from looping forever.
    for (int attempt = 0; attempt < 8; attempt++) {
        if (create) {
            int fd = open(path.c_str(), base | O_CREAT | O_EXCL, 0666);
            if (fd >= 0) {
                *created = true;
                return fd;
            }
            // EEXIST without `exclusive` is the one error that goes on to the plain open; the
            // others end the call.
            if (errno != EEXIST || exclusive) {
                *err = ErrnoToFileError(errno);
                return -1;
            }
        }
        // No O_CREAT here, so this finds only a file that is already there, and `created` rightly
        // stays false.
        int fd = open(path.c_str(), base | (truncate ? O_TRUNC : 0));
        if (fd >= 0) return fd;
        // Removed between the two attempts: try creating it again.
        if (errno != ENOENT || !create) {
            *err = ErrnoToFileError(errno);
            return -1;
        }
    }
    *err = ERROR_SHARING_VIOLATION;
    return -1;
}

// Repeats short reads until `n` bytes are in or the file ends, so a short count means end of file:
// 10 bytes asked with 6 left gives 6. An error gives -1 even when some bytes had already arrived.
int64_t preadAll(int fd, uint64_t off, void* buf, size_t n, DWORD* err) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = pread(fd, static_cast<char*>(buf) + done, n - done, static_cast<off_t>(off + done));
        if (r < 0) {
            if (errno == EINTR) continue;
            *err = ErrnoToFileError(errno, ERROR_READ_FAULT);
            return -1;
        }
        if (r == 0) break;
        done += static_cast<size_t>(r);
    }
    return static_cast<int64_t>(done);
}

// A short count with `err` set when some bytes went out before the failure.
int64_t pwriteAll(int fd, uint64_t off, const void* buf, size_t n, DWORD* err) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = pwrite(fd, static_cast<const char*>(buf) + done, n - done, static_cast<off_t>(off + done));
        if (r < 0) {
            if (errno == EINTR) continue;
            *err = ErrnoToFileError(errno, ERROR_WRITE_FAULT);
            return done ? static_cast<int64_t>(done) : -1;
        }
        // A write that takes nothing would repeat forever, so it is reported as a full disk.
        if (r == 0) {
            *err = ERROR_DISK_FULL;
            return done ? static_cast<int64_t>(done) : -1;
        }
        done += static_cast<size_t>(r);
    }
    return static_cast<int64_t>(done);
}

int64_t fdSize(int fd, DWORD* err) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        *err = ErrnoToFileError(errno);
        return -1;
    }
    return st.st_size;
}

bool readWhole(int fd, std::string* out) {
    DWORD err = 0;
    int64_t size = fdSize(fd, &err);
    if (size < 0) return false;
    out->resize(static_cast<size_t>(size));
    int64_t got = preadAll(fd, 0, out->data(), out->size(), &err);
    if (got < 0) return false;
    // The file may have shrunk since its size was taken, so the string is cut to what was really
    // read. An empty file gives an empty string and true.
    out->resize(static_cast<size_t>(got));
    return true;
}

// ---- POSIX ----

class PosixFile : public BackendFile {
public:
    PosixFile(int fd, bool writeThrough, std::string unsyncedName)
        : fd_(fd), writeThrough_(writeThrough), unsyncedName_(std::move(unsyncedName)) {}
    // The object owns the descriptor; copying is deleted because two copies would close it twice.
    // Closing flushes nothing, so unsynced content can still be lost afterwards.
    ~PosixFile() override { close(fd_); }
    PosixFile(const PosixFile&) = delete;
    PosixFile& operator=(const PosixFile&) = delete;

    int64_t Read(uint64_t off, void* buf, size_t n, DWORD* err) override { return preadAll(fd_, off, buf, n, err); }
    int64_t Write(uint64_t off, const void* buf, size_t n, DWORD* err) override {
        return pwriteAll(fd_, off, buf, n, err);
    }
    bool Sync(DWORD* err) override {
        if (fdatasync(fd_) != 0) {
            *err = ErrnoToFileError(errno, ERROR_WRITE_FAULT);
            return false;
        }
        // The content is safe only once the new name is as well.
        if (!unsyncedName_.empty()) {
            fsyncDirOf(unsyncedName_);
            // Later calls then flush the content alone.
            unsyncedName_.clear();
        }
        return true;
    }
    bool Truncate(uint64_t size, DWORD* err) override {
        if (ftruncate(fd_, static_cast<off_t>(size)) != 0) {
            *err = ErrnoToFileError(errno, ERROR_WRITE_FAULT);
            return false;
        }
        // O_DSYNC does not cover a size change.
        if (writeThrough_ && fdatasync(fd_) != 0) {
            *err = ErrnoToFileError(errno, ERROR_WRITE_FAULT);
            return false;
        }
        return true;
    }
    int64_t Size(DWORD* err) override { return fdSize(fd_, err); }
    int Fd() const override { return fd_; }

private:
    int fd_;
    bool writeThrough_;
    std::string unsyncedName_;  // path of a file we created whose folder entry is not yet synced
};

class PosixBackend : public FileBackend {
public:
    std::unique_ptr<BackendFile> Open(const std::string& path, bool writable, bool create, bool truncate,
                                      bool writeThrough, DWORD* err) override {
        return open(path, writable, create, truncate, false, writeThrough, err);
    }
    // Goes through O_EXCL, which makes the check and the creation one step: an existing path gives
    // ERROR_FILE_EXISTS and is left untouched.
    std::unique_ptr<BackendFile> Create(const std::string& path, bool writable, bool writeThrough,
                                        DWORD* err) override {
        return open(path, writable, true, false, true, writeThrough, err);
    }

private:
    static std::unique_ptr<BackendFile> open(const std::string& path, bool writable, bool create, bool truncate,
                                             bool exclusive, bool writeThrough, DWORD* err) {
        bool created = false;
        int fd = openFd(path, writable, create, truncate, exclusive, writeThrough, &created, err);
        if (fd < 0) return nullptr;
        // O_DSYNC covers writes, not the creation or truncation done by the open itself, so these
        // are flushed here before the caller gets the file.
        if (writeThrough) {
            if (created) fsyncDirOf(path);
            else if (truncate) fdatasync(fd);
        }
        // Without write-through, a file made here carries its path along, so that its first Sync
        // flushes the folder entry too.
        return std::make_unique<PosixFile>(fd, writeThrough, created && !writeThrough ? path : std::string());
    }
};

// Null stands for the POSIX back end.
std::atomic<FileBackend*> g_backend{nullptr};

}  // namespace

std::unique_ptr<BackendFile> FileBackend::Create(const std::string& path, bool writable, bool writeThrough,
                                                 DWORD* err) {
    struct stat st;
    // lstat does not follow links, so even a link whose target is missing counts as an existing
    // file.
    if (lstat(path.c_str(), &st) == 0) {
        *err = ERROR_FILE_EXISTS;
        return nullptr;
    }
    return Open(path, writable, true, false, writeThrough, err);
}

FileBackend* PosixFileBackend() {
    static PosixBackend* b = new PosixBackend;  // never destroyed: files may be used from static destructors
    return b;
}

// Only the pointer is kept, so the caller must keep the back end alive while it is in use; null
// brings the POSIX one back. Files already open stay with the back end that opened them.
void SetFileBackend(FileBackend* backend) { g_backend.store(backend); }

FileBackend* CurrentFileBackend() {
    FileBackend* b = g_backend.load();
    return b ? b : PosixFileBackend();
}

// ---- fault injection ----

namespace {

// One file as the back end knows it: what is on disk now (as far as its own calls made it) and
// what a power loss would leave.
struct Image {
    // Device and inode tell whether the path still leads to the same file or to one that has
    // replaced it.
    dev_t dev = 0;
    ino_t ino = 0;
    std::string current;
    std::string durable;

    // A write beyond the end fills the gap with zeros, as the file system does: 3 bytes at offset
    // 5 in a 2-byte string give 8 bytes, with offsets 2 to 4 zero.
    static void put(std::string* s, uint64_t off, const void* data, size_t n) {
        if (s->size() < off + n) s->resize(static_cast<size_t>(off + n), '\0');
        s->replace(static_cast<size_t>(off), n, static_cast<const char*>(data), n);
    }
    // Content that differs from what our own calls left was changed by other means (a test
    // writing its fixture, a copy): it counts as settled.
    void adopt(std::string disk) {
        // Equal content means nobody else wrote, so `durable` must stay as it is; otherwise
        // unflushed bytes would count as settled merely because the file was opened again.
        if (disk == current) return;
        current = disk;
        durable = std::move(disk);
    }
};

}  // namespace

struct FaultyFileBackend::State {
    struct Rule {
        uint64_t n = 0;  // 0: none
        bool sticky = false;
        // Calls are numbered from 1. With n = 3 only the third call fails, or the third and all
        // later ones when sticky.
        bool hits(uint64_t k) const { return n && (k == n || (sticky && k > n)); }
    };

    std::mutex mu;
    // Calls that a rule makes fail are counted too; calls refused after a power loss are not.
    // Truncations count as writes.
    uint64_t reads = 0, writes = 0, flushes = 0;
    Rule readRule, writeRule, flushRule;
    uint64_t lossAt = 0;  // 0: none
    int64_t torn = -1;
    bool lost = false;
    // Handles opened on one path share its Image, and the shared pointer keeps it alive for them
    // after Crash has removed the entry.
    std::map<std::string, std::shared_ptr<Image>> images;
};

namespace {

using State = FaultyFileBackend::State;

// Shares the State with the back end, so an open file remains usable after the back end object is
// gone. The one mutex puts the operations of all files in a single order, which gives "the Nth
// write" a clear meaning.
class FaultyFile : public BackendFile {
public:
    FaultyFile(std::shared_ptr<State> st, std::shared_ptr<Image> img, int fd, bool writeThrough)
        : st_(std::move(st)), img_(std::move(img)), fd_(fd), writeThrough_(writeThrough) {}
    ~FaultyFile() override { close(fd_); }
    FaultyFile(const FaultyFile&) = delete;
    FaultyFile& operator=(const FaultyFile&) = delete;

    int64_t Read(uint64_t off, void* buf, size_t n, DWORD* err) override {
        std::lock_guard<std::mutex> l(st_->mu);
        // Comes before the counter, so that refused calls do not shift the numbering.
        if (down(err)) return -1;
        if (st_->readRule.hits(++st_->reads)) {
            *err = ERROR_READ_FAULT;
            return -1;
        }
        return preadAll(fd_, off, buf, n, err);
    }

    int64_t Write(uint64_t off, const void* buf, size_t n, DWORD* err) override {
        std::lock_guard<std::mutex> l(st_->mu);
        if (down(err)) return -1;
        uint64_t k = ++st_->writes;
        if (st_->writeRule.hits(k)) {
            *err = ERROR_WRITE_FAULT;
            return -1;
        }
        // The real file gets all the bytes whether or not they would survive; only the Image keeps
        // the difference until Crash applies it.
        int64_t put = pwriteAll(fd_, off, buf, n, err);
        if (put <= 0) return put;
        size_t durable = static_cast<size_t>(put);
        // The write that triggers the loss still reports success, and later calls fail. With 512
        // bytes written and torn = 100, only the first 100 can become durable; torn = -1 keeps
        // them all. A write that failed above never gets here, so it triggers no loss.
        if (k == st_->lossAt) {
            st_->lost = true;
            if (st_->torn >= 0 && static_cast<uint64_t>(st_->torn) < durable) durable = static_cast<size_t>(st_->torn);
        }
        Image::put(&img_->current, off, buf, static_cast<size_t>(put));
        // Without write-through the bytes stay in `current` alone until a Sync copies them over.
        if (writeThrough_) Image::put(&img_->durable, off, buf, durable);
        return put;
    }

    bool Sync(DWORD* err) override {
        std::lock_guard<std::mutex> l(st_->mu);
        if (down(err)) return false;
        if (st_->flushRule.hits(++st_->flushes)) {
            *err = ERROR_WRITE_FAULT;
            return false;
        }
        // Takes the whole Image, so writes made through other handles that share it become durable
        // as well.
        img_->durable = img_->current;
        return true;
    }

    bool Truncate(uint64_t size, DWORD* err) override {
        std::lock_guard<std::mutex> l(st_->mu);
        if (down(err)) return false;
        // Uses the same numbering as Write, so a failure or loss planned for write N can fall on a
        // truncation.
        uint64_t k = ++st_->writes;
        if (st_->writeRule.hits(k)) {
            *err = ERROR_WRITE_FAULT;
            return false;
        }
        if (ftruncate(fd_, static_cast<off_t>(size)) != 0) {
            *err = ErrnoToFileError(errno, ERROR_WRITE_FAULT);
            return false;
        }
        // A size change is metadata: it survives, with zeros where the data was never flushed.
        img_->current.resize(static_cast<size_t>(size), '\0');
        // Growing works the same way: with 4 durable bytes out of 10 written, a cut to 8 leaves
        // those 4 followed by 4 zeros.
        img_->durable.resize(static_cast<size_t>(size), '\0');
        if (k == st_->lossAt) st_->lost = true;
        return true;
    }

    int64_t Size(DWORD* err) override {
        std::lock_guard<std::mutex> l(st_->mu);
        if (down(err)) return -1;
        return fdSize(fd_, err);
    }

    int Fd() const override { return fd_; }

private:
    // The caller must hold the State's mutex.
    bool down(DWORD* err) const {
        if (!st_->lost) return false;
        *err = ERROR_GEN_FAILURE;
        return true;
    }

    std::shared_ptr<State> st_;
    std::shared_ptr<Image> img_;
    int fd_;
    bool writeThrough_;
};

std::unique_ptr<BackendFile> openFaulty(const std::shared_ptr<State>& st, const std::string& path, bool writable,
                                        bool create, bool truncate, bool exclusive, bool writeThrough,
                                        DWORD* err) {
    std::lock_guard<std::mutex> l(st->mu);
    if (st->lost) {
        *err = ERROR_GEN_FAILURE;
        return nullptr;
    }
    bool created = false;
    // O_DSYNC is left out on purpose: write-through is modelled in the Image, and the flag goes
    // only to FaultyFile.
    int fd = openFd(path, writable, create, truncate, exclusive, false, &created, err);
    if (fd < 0) return nullptr;
    struct stat sb;
    if (fstat(fd, &sb) != 0) {
        *err = ErrnoToFileError(errno);
        close(fd);
        return nullptr;
    }
    std::string disk;
    // A file just created is empty, so there is nothing to read. After a truncating open the
    // content read is empty too.
    if (!created && !readWhole(fd, &disk)) {
        *err = ERROR_READ_FAULT;
        close(fd);
        return nullptr;
    }
    // A reference into the map: the first use of a path makes a null entry, which is why `!img` is
    // tested before its fields.
    std::shared_ptr<Image>& img = st->images[path];
    // A file made now may reuse the inode number of one deleted since: it is new all the same.
    if (!img || created || img->dev != sb.st_dev || img->ino != sb.st_ino) {
        // First touch of this file: what is on disk now counts as durable.
        img = std::make_shared<Image>();
        img->dev = sb.st_dev;
        img->ino = sb.st_ino;
        img->durable = img->current = std::move(disk);
    } else if (truncate) {
        // A truncation is metadata: committed at once.
        img->current.clear();
        img->durable.clear();
    } else {
        img->adopt(std::move(disk));
    }
    return std::make_unique<FaultyFile>(st, img, fd, writeThrough);
}

// Rewrites the file in place instead of renaming a new one over it, so the inode stays the same
// and still matches the Image.
void writeBack(const std::string& path, const std::string& content) {
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    struct stat sb;
    bool chmodded = false;
    if (fd < 0 && errno == EACCES && stat(path.c_str(), &sb) == 0) {
        // A read-only file (when not running as root): lift the bit for the rewrite only.
        chmod(path.c_str(), sb.st_mode | S_IWUSR);
        chmodded = true;
        fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    }
    if (fd >= 0) {
        DWORD err = 0;
        pwriteAll(fd, 0, content.data(), content.size(), &err);
        close(fd);
    }
    // `sb` is filled only on the path that sets `chmodded`.
    if (chmodded) chmod(path.c_str(), sb.st_mode);
}

}  // namespace

FaultyFileBackend::FaultyFileBackend() : st_(std::make_shared<State>()) {}
FaultyFileBackend::~FaultyFileBackend() = default;

// `n` counts from the start or the last Reset, not from this call: after 5 writes, n = 6 fails the
// next one. A new rule replaces the former one for that operation.
void FaultyFileBackend::FailNth(Op op, uint64_t n, bool sticky) {
    std::lock_guard<std::mutex> l(st_->mu);
    State::Rule& r = op == Op::Read ? st_->readRule : op == Op::Write ? st_->writeRule : st_->flushRule;
    r.n = n;
    r.sticky = sticky;
}

// `n` is compared with the running write count, as in FailNth, so a number already passed has no
// effect.
void FaultyFileBackend::PowerLossAfterWrite(uint64_t n, int64_t tornBytes) {
    std::lock_guard<std::mutex> l(st_->mu);
    st_->lossAt = n;
    st_->torn = tornBytes;
}

bool FaultyFileBackend::PowerLost() const {
    std::lock_guard<std::mutex> l(st_->mu);
    return st_->lost;
}

// Puts each tracked file back to its durable content and then lifts the loss, so that files can be
// opened again. The counters and failure rules stay as they are; Reset clears those.
void FaultyFileBackend::Crash() {
    std::lock_guard<std::mutex> l(st_->mu);
    for (auto it = st_->images.begin(); it != st_->images.end();) {
        struct stat sb;
        if (lstat(it->first.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_dev != it->second->dev ||
            sb.st_ino != it->second->ino) {
            // Deleted or replaced since: nothing of ours is there any more.
            it = st_->images.erase(it);
            continue;
        }
        Image& im = *it->second;
        std::string disk;
        int fd = open(it->first.c_str(), O_RDONLY | O_CLOEXEC);
        bool read = fd >= 0 && readWhole(fd, &disk);
        if (fd >= 0) close(fd);
        // A change made by other means since the last open is settled first, so that the rewrite
        // does not undo it.
        if (read) im.adopt(std::move(disk));
        if (im.durable != im.current) writeBack(it->first, im.durable);
        // Handles still open share this Image and go on from the restored content.
        im.current = im.durable;
        ++it;
    }
    st_->lost = false;
    st_->lossAt = 0;
    st_->torn = -1;
}

// Clears counters, rules and the loss but keeps the images, so unflushed content can still vanish
// in a later Crash.
void FaultyFileBackend::Reset() {
    std::lock_guard<std::mutex> l(st_->mu);
    st_->reads = st_->writes = st_->flushes = 0;
    st_->readRule = st_->writeRule = st_->flushRule = State::Rule{};
    st_->lossAt = 0;
    st_->torn = -1;
    st_->lost = false;
}

uint64_t FaultyFileBackend::Reads() const {
    std::lock_guard<std::mutex> l(st_->mu);
    return st_->reads;
}

uint64_t FaultyFileBackend::Writes() const {
    std::lock_guard<std::mutex> l(st_->mu);
    return st_->writes;
}

uint64_t FaultyFileBackend::Flushes() const {
    std::lock_guard<std::mutex> l(st_->mu);
    return st_->flushes;
}

std::unique_ptr<BackendFile> FaultyFileBackend::Open(const std::string& path, bool writable, bool create,
                                                     bool truncate, bool writeThrough, DWORD* err) {
    return openFaulty(st_, path, writable, create, truncate, false, writeThrough, err);
}

std::unique_ptr<BackendFile> FaultyFileBackend::Create(const std::string& path, bool writable, bool writeThrough,
                                                       DWORD* err) {
    return openFaulty(st_, path, writable, true, false, true, writeThrough, err);
}

}  // namespace k7
