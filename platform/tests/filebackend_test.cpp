/*
 * Runs the Win32-style file calls over a fault-injecting back end and checks what each call
 * reports and what remains on disk. The fixture installs that back end for the length of a test,
 * so CreateFileW, WriteFile, FlushFileBuffers and the rest go through it to files in a scratch
 * folder. A test arms a failure or a power loss, issues the calls, then often uses Crash() to put
 * the files back to their durable state before reading them. Arming has to follow Reset(), because
 * Reset() forgets armed faults as well as counters.
 */
#include "plat/filebackend.h"

#include <gtest/gtest.h>

#include <string>

#include "plat/files.h"
#include "testutil.h"

namespace {

using Op = k7::FaultyFileBackend::Op;
const DWORD RW = GENERIC_READ | GENERIC_WRITE;

// writeThrough decides when data becomes durable: on return from the write if true, only after a
// successful flush if false.
HANDLE Open(const WCHAR* name, DWORD disposition, bool writeThrough) {
    return CreateFileW(name, RW, FILE_SHARE_READ, nullptr, disposition,
                       writeThrough ? FILE_FLAG_WRITE_THROUGH : 0, nullptr);
}

// Returns the result of WriteFile alone, so it can be compared with the TRUE and FALSE entries of
// the case tables. What was really stored is checked by reading the file.
BOOL Put(HANDLE h, const std::string& s) {
    DWORD n = 0;
    return WriteFile(h, s.data(), static_cast<DWORD>(s.size()), &n, nullptr);
}

// The global back end points at the member fb. TearDown runs before members are destroyed, so the
// pointer is reset while fb still exists.
class FaultyBackendTest : public ::testing::Test {
protected:
    void SetUp() override { k7::SetFileBackend(&fb); }
    void TearDown() override { k7::SetFileBackend(nullptr); }

    k7test::ScratchRoot root{"faulty"};
    k7::FaultyFileBackend fb;
};

// Uses no fixture, since the fixture would already have replaced the default. Passing null
// restores the POSIX back end, which must happen before the local fb goes out of scope.
TEST(FileBackend, DefaultIsPosix) {
    EXPECT_EQ(k7::PosixFileBackend(), k7::CurrentFileBackend());
    k7::FaultyFileBackend fb;
    k7::SetFileBackend(&fb);
    EXPECT_EQ(&fb, k7::CurrentFileBackend());
    k7::SetFileBackend(nullptr);
    EXPECT_EQ(k7::PosixFileBackend(), k7::CurrentFileBackend());
}

TEST_F(FaultyBackendTest, CallsReachTheBackEnd) {
    HANDLE h = Open(u"\\f", CREATE_NEW, false);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    EXPECT_TRUE(Put(h, "abc"));
    EXPECT_TRUE(Put(h, ""));  // nothing to write: no call
    EXPECT_TRUE(FlushFileBuffers(h));
    // The position is 3 after the write, so this cuts at the existing end and the size stays 3. It
    // still counts as a write.
    EXPECT_TRUE(SetEndOfFile(h));
    // Without the rewind the read would start at the end and return 0 bytes.
    SetFilePointer(h, 0, nullptr, FILE_BEGIN);
    char buf[8];
    DWORD n = 0;
    EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(3u, n);
    EXPECT_EQ(3u, GetFileSize(h, nullptr));
    CloseHandle(h);
    EXPECT_EQ(2u, fb.Writes());  // the write and SetEndOfFile
    EXPECT_EQ(1u, fb.Flushes());
    EXPECT_EQ(1u, fb.Reads());
    fb.Reset();
    EXPECT_EQ(0u, fb.Writes() + fb.Flushes() + fb.Reads());
}

TEST_F(FaultyBackendTest, FailingWriteChangesNothing) {
    // The n-th write fails; with sticky, the later ones fail too. For n 2 without sticky, AA moves
    // the position to 2, BB fails there, and CC lands at 2, giving AACC. With sticky, CC fails as
    // well and the old "se" remains.
    struct Case {
        uint64_t n;
        bool sticky;
        BOOL results[3];
        const char* content;
    } cases[] = {
        {2, false, {TRUE, FALSE, TRUE}, "AACC"},  // the position did not move for the failed write
        {2, true, {TRUE, FALSE, FALSE}, "AAse"},
        {1, false, {FALSE, TRUE, TRUE}, "BBCC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "n " << c.n << " sticky " << c.sticky);
        root.write("f", "base");
        fb.Reset();
        fb.FailNth(Op::Write, c.n, c.sticky);
        HANDLE h = Open(u"\\f", OPEN_EXISTING, true);
        ASSERT_NE(INVALID_HANDLE_VALUE, h);
        const char* parts[] = {"AA", "BB", "CC"};
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(c.results[i], Put(h, parts[i])) << i;
            if (!c.results[i]) {
                EXPECT_EQ(ERROR_WRITE_FAULT, GetLastError());
            }
        }
        CloseHandle(h);
        EXPECT_EQ(c.content, root.read("f"));
    }
    // A failing SetEndOfFile leaves the size.
    fb.Reset();
    fb.FailNth(Op::Write, 1);
    HANDLE h = Open(u"\\f", OPEN_EXISTING, true);
    // The position is 0 in a file of 4 bytes, so a successful call would have cut it to nothing.
    // The size of 4 below shows that it did not happen.
    EXPECT_FALSE(SetEndOfFile(h));
    EXPECT_EQ(ERROR_WRITE_FAULT, GetLastError());
    EXPECT_EQ(4u, GetFileSize(h, nullptr));
    CloseHandle(h);
}

TEST_F(FaultyBackendTest, FailingReadAndFlush) {
    root.write("f", "base");
    fb.FailNth(Op::Read, 1);
    HANDLE h = Open(u"\\f", OPEN_EXISTING, false);
    char buf[8] = "xxxxxxx";
    // Preset to a wrong value, to show that a failed read sets the count to 0 while the buffer
    // stays untouched.
    DWORD n = 9;
    EXPECT_FALSE(ReadFile(h, buf, 4, &n, nullptr));
    EXPECT_EQ(ERROR_READ_FAULT, GetLastError());
    EXPECT_EQ(0u, n);
    EXPECT_EQ(std::string("xxxxxxx"), buf);
    EXPECT_TRUE(ReadFile(h, buf, 4, &n, nullptr));  // from the same position
    EXPECT_EQ("base", std::string(buf, n));

    // A failed flush makes nothing durable; the next one does.
    fb.FailNth(Op::Flush, 1);
    // The read left the position at 4; without the rewind "new!" would be appended instead of
    // replacing "base".
    SetFilePointer(h, 0, nullptr, FILE_BEGIN);
    EXPECT_TRUE(Put(h, "new!"));
    EXPECT_FALSE(FlushFileBuffers(h));
    EXPECT_EQ(ERROR_WRITE_FAULT, GetLastError());
    CloseHandle(h);
    fb.Crash();
    EXPECT_EQ("base", root.read("f"));

    h = Open(u"\\f", OPEN_EXISTING, false);
    EXPECT_TRUE(Put(h, "new!"));
    EXPECT_TRUE(FlushFileBuffers(h));
    CloseHandle(h);
    fb.Crash();
    EXPECT_EQ("new!", root.read("f"));
}

TEST_F(FaultyBackendTest, PowerLossAfterNthWrite) {
    // torn is how many bytes of the last write-through write survive: -1 means all, and a number
    // above its length also means all. It does not rescue unflushed data: in the last case torn is
    // 2, yet only the flushed 1111 survives.
    struct Case {
        bool writeThrough;
        int64_t torn;
        bool flushFirst;
        const char* survives;
    } cases[] = {
        {true, -1, false, "112222ghij"},
        {true, 1, false, "1121efghij"},  // only the first byte of the second write
        {true, 0, false, "1111efghij"},
        {true, 100, false, "112222ghij"},
        {false, -1, false, "abcdefghij"},  // nothing was flushed
        {false, 2, true, "1111efghij"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "wt " << c.writeThrough << " torn " << c.torn << " flush " << c.flushFirst);
        root.write("f", "abcdefghij");
        fb.Reset();
        fb.PowerLossAfterWrite(2, c.torn);
        HANDLE h = Open(u"\\f", OPEN_EXISTING, c.writeThrough);
        ASSERT_NE(INVALID_HANDLE_VALUE, h);
        EXPECT_TRUE(Put(h, "1111"));
        if (c.flushFirst) {
            EXPECT_TRUE(FlushFileBuffers(h));
        }
        // Makes the writes overlap at offsets 2 and 3, so the surviving text shows which write
        // each byte came from.
        SetFilePointer(h, 2, nullptr, FILE_BEGIN);
        EXPECT_FALSE(fb.PowerLost());
        // The write that triggers the loss still reports success; the failures start with the next
        // call.
        EXPECT_TRUE(Put(h, "2222"));
        EXPECT_TRUE(fb.PowerLost());

        // Dark from now on.
        EXPECT_FALSE(Put(h, "3333"));
        EXPECT_EQ(ERROR_GEN_FAILURE, GetLastError());
        EXPECT_FALSE(FlushFileBuffers(h));
        EXPECT_EQ(ERROR_GEN_FAILURE, GetLastError());
        EXPECT_FALSE(SetEndOfFile(h));
        char b;
        DWORD n;
        EXPECT_FALSE(ReadFile(h, &b, 1, &n, nullptr));
        EXPECT_EQ(INVALID_FILE_SIZE, GetFileSize(h, nullptr));
        EXPECT_EQ(INVALID_HANDLE_VALUE, Open(u"\\other", CREATE_ALWAYS, true));
        EXPECT_EQ(ERROR_GEN_FAILURE, GetLastError());
        EXPECT_FALSE(root.exists("other"));
        CloseHandle(h);

        // Crash() also brings the power back, so the file can be opened and written again below.
        fb.Crash();
        EXPECT_FALSE(fb.PowerLost());
        EXPECT_EQ(c.survives, root.read("f"));
        h = Open(u"\\f", OPEN_EXISTING, true);
        ASSERT_NE(INVALID_HANDLE_VALUE, h);
        EXPECT_TRUE(Put(h, "Z"));
        CloseHandle(h);
    }
}

TEST_F(FaultyBackendTest, CrashKeepsWhatWasDurable) {
    root.write("plain", "old");
    root.write("trunc", "keep me");
    root.write("cut", "0123456789");
    HANDLE wt = Open(u"\\wt", CREATE_NEW, true);
    HANDLE plain = Open(u"\\plain", OPEN_EXISTING, false);
    HANDLE fresh = Open(u"\\fresh", CREATE_NEW, false);
    HANDLE trunc = Open(u"\\trunc", CREATE_ALWAYS, false);
    HANDLE cut = Open(u"\\cut", OPEN_EXISTING, false);
    for (HANDLE h : {wt, plain, fresh, trunc, cut}) ASSERT_NE(INVALID_HANDLE_VALUE, h);
    EXPECT_TRUE(Put(wt, "durable"));
    EXPECT_TRUE(Put(plain, "new"));
    EXPECT_TRUE(Put(fresh, "lost"));
    EXPECT_TRUE(Put(trunc, "x"));
    SetFilePointer(cut, 4, nullptr, FILE_BEGIN);
    // Cutting the file counts as durable at once, without a flush, unlike the data written to the
    // other files.
    EXPECT_TRUE(SetEndOfFile(cut));
    for (HANDLE h : {wt, plain, fresh, trunc, cut}) CloseHandle(h);
    EXPECT_EQ("new", root.read("plain"));  // the data is really there until the crash

    fb.Crash();
    EXPECT_EQ("durable", root.read("wt"));  // write-through: on the medium when it returned
    EXPECT_EQ("old", root.read("plain"));   // never flushed
    EXPECT_TRUE(root.exists("fresh"));      // the name is metadata, its data was not flushed
    EXPECT_EQ("", root.read("fresh"));
    EXPECT_EQ("", root.read("trunc"));  // the truncation at open was committed, the data not
    EXPECT_EQ("0123", root.read("cut"));

    // Reset forgets faults and counters, not the durable state.
    HANDLE h = Open(u"\\plain", OPEN_EXISTING, false);
    EXPECT_TRUE(Put(h, "NEW"));
    CloseHandle(h);
    fb.Reset();
    fb.Crash();
    EXPECT_EQ("old", root.read("plain"));
}

// Neither file was flushed, so the durable content of both is empty. A crash must not bring back
// the deleted a, nor empty b, which by then holds the copy.
TEST_F(FaultyBackendTest, FilesRemovedOrReplacedAreLeftAlone) {
    root.write("c", "copy");
    HANDLE a = Open(u"\\a", CREATE_NEW, false);
    HANDLE b = Open(u"\\b", CREATE_NEW, false);
    EXPECT_TRUE(Put(a, "aaa"));
    EXPECT_TRUE(Put(b, "bbb"));
    CloseHandle(a);
    CloseHandle(b);
    EXPECT_TRUE(DeleteFileW(u"\\a"));
    EXPECT_TRUE(CopyFileW(u"\\c", u"\\b", FALSE));
    fb.Crash();
    EXPECT_FALSE(root.exists("a"));
    EXPECT_EQ("copy", root.read("b"));
}

// How the record files use it: power lost after every single write of a run of write-through
// writes, each followed by a flush. After the crash exactly the writes before survive, plus the
// torn part of the last.
TEST_F(FaultyBackendTest, PowerLossAfterEveryWrite) {
    const int kRecords = 40;
    auto record = [](int i) { return std::string(8, static_cast<char>('A' + i % 26)); };
    for (int64_t torn : {-1, 0, 3}) {
        for (int n = 1; n <= kRecords; n++) {
            SCOPED_TRACE(testing::Message() << "torn " << torn << " loss after write " << n);
            // OPEN_ALWAYS keeps old content, so each round must start without the file. In the
            // first round there is nothing to delete, and the result is ignored.
            DeleteFileW(u"\\rec.dat");
            fb.Reset();
            fb.PowerLossAfterWrite(static_cast<uint64_t>(n), torn);
            HANDLE h = Open(u"\\rec.dat", OPEN_ALWAYS, true);
            ASSERT_NE(INVALID_HANDLE_VALUE, h);
            // Counts records whose write and flush both succeeded. With n 3, the third write
            // returns TRUE but its flush fails, so done stops at 2.
            int done = 0;
            while (done < kRecords && Put(h, record(done)) && FlushFileBuffers(h)) done++;
            CloseHandle(h);
            EXPECT_EQ(n - 1, done);
            fb.Crash();
            std::string expect;
            for (int i = 0; i < n - 1; i++) expect += record(i);
            // With n 2 and torn 3 the file must hold eight A followed by three B.
            expect += record(n - 1).substr(0, torn < 0 ? 8 : static_cast<size_t>(torn));
            ASSERT_EQ(expect, root.read("rec.dat"));
        }
    }
}

}  // namespace
