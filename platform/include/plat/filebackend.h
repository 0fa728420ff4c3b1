// The file back end: where file content goes. The normal one is POSIX; tests select a
// fault-injecting one (in the spirit of a crash-test file layer) that fails the n-th read, write or
// flush, or simulates a power loss after the n-th write, so that a test can reopen files as they
// would be found after a crash. Only files opened through CreateFileW use the back end.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "plat/types.h"

namespace k7 {

// One open file of a back end. Offsets are absolute; results are byte counts or -1 with `err` set
// to an error code of plat/types.h.
class BackendFile {
public:
    virtual ~BackendFile() = default;
    virtual int64_t Read(uint64_t off, void* buf, size_t n, DWORD* err) = 0;
    virtual int64_t Write(uint64_t off, const void* buf, size_t n, DWORD* err) = 0;
    virtual bool Sync(DWORD* err) = 0;
    virtual bool Truncate(uint64_t size, DWORD* err) = 0;
    virtual int64_t Size(DWORD* err) = 0;
    // The Linux file descriptor (file times, locks); -1 when there is none.
    virtual int Fd() const = 0;
};

class FileBackend {
public:
    virtual ~FileBackend() = default;
    // Opens a Linux path. create: make it when missing; truncate: cut an existing one to 0;
    // writeThrough: every write is durable when it returns. Null with `err` set on failure.
    virtual std::unique_ptr<BackendFile> Open(const std::string& path, bool writable, bool create,
                                              bool truncate, bool writeThrough, DWORD* err) = 0;
    // Creates a file that must not exist yet, atomically (ERROR_FILE_EXISTS when it does), so that
    // of two processes creating one name only one succeeds. This default is not atomic; the back
    // ends of the platform override it.
    virtual std::unique_ptr<BackendFile> Create(const std::string& path, bool writable, bool writeThrough,
                                                DWORD* err);
};

// The POSIX back end (the default). Write-through opens with O_DSYNC and also makes a truncation
// and the creation of the file's name durable; Sync is fdatasync (and, once, an fsync of the folder
// of a file it created).
FileBackend* PosixFileBackend();
// The back end used from now on by CreateFileW (null restores the default). Files already open
// keep theirs. Not for use while other threads open files.
void SetFileBackend(FileBackend* backend);
FileBackend* CurrentFileBackend();

// Fault-injecting back end for tests. Counts reads, writes and flushes (Sync) over all files it
// opened, from 1; Truncate (SetEndOfFile) counts as a write, so faults can hit it too. A failing
// call does nothing and fails with ERROR_READ_FAULT (reads) or ERROR_WRITE_FAULT (writes, flushes).
//
// Durability is simulated, not paid for: the data goes to the real file at once (without O_DSYNC
// or fdatasync, so thousands of crash cycles stay fast), and the back end keeps, per file it
// touched, the image a power loss would leave:
//  - a file's content when the back end first opens it counts as durable;
//  - Sync makes the whole current content durable (as fdatasync does, whichever handle wrote it);
//  - a write-through write is durable when it returns;
//  - metadata is durable at once: a file created exists after a crash (empty unless synced), and
//    a truncation (at open or by Truncate) and a size set by Truncate stay, as a journaling file
//    system commits them while unflushed data is lost;
//  - files deleted, renamed or replaced (CopyFileW, MoveFileW) after the back end touched them are
//    left as they are, and content changed by other means (a test writing its fixture) counts as
//    durable once the back end sees it, at the next open or at Crash.
class FaultyFileBackend : public FileBackend {
public:
    FaultyFileBackend();
    ~FaultyFileBackend() override;
    FaultyFileBackend(const FaultyFileBackend&) = delete;
    FaultyFileBackend& operator=(const FaultyFileBackend&) = delete;

    enum class Op { Read, Write, Flush };
    // The n-th operation of that kind fails (and, with `sticky`, every later one as well).
    void FailNth(Op op, uint64_t n, bool sticky = false);
    // Power is lost right after the n-th write: that write reaches the disk only with its first
    // `tornBytes` bytes (all of it when tornBytes < 0) if it was a write-through write, nothing of
    // what was not flushed survives, and every later operation fails with ERROR_GEN_FAILURE.
    void PowerLossAfterWrite(uint64_t n, int64_t tornBytes = -1);
    // True once the simulated power loss has happened.
    bool PowerLost() const;
    // Puts every file this back end touched into the state a power loss would have left (the
    // flushed content, plus torn write-through data), and turns the power on again (a power loss
    // still pending is dropped; failure rules and counters stay). Files must be closed first.
    // Also usable without an injected loss: "pull the plug now".
    void Crash();
    // Forgets all injected faults and counters and turns the power on (the durable state is
    // kept, so a later Crash still drops what was not flushed).
    void Reset();

    uint64_t Reads() const;
    uint64_t Writes() const;
    uint64_t Flushes() const;

    std::unique_ptr<BackendFile> Open(const std::string& path, bool writable, bool create, bool truncate,
                                      bool writeThrough, DWORD* err) override;
    std::unique_ptr<BackendFile> Create(const std::string& path, bool writable, bool writeThrough,
                                        DWORD* err) override;

    struct State;

private:
    std::shared_ptr<State> st_;
};

}  // namespace k7
