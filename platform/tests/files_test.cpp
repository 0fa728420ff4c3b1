/*
 * Pins down how the Win32-style file calls behave on top of a POSIX file system: results, last
 * errors, and what is found on disk afterwards. Each test gets its own scratch root, in which
 * \dir\f is the file dir/f. Files are prepared and inspected through that root or through
 * std::filesystem and stat, while the calls under test use Windows names, so the two views check
 * each other. GetLastError() has to be read directly after the call it belongs to, since later
 * calls may change it.
 */
#include "plat/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "plat/text.h"
#include "testutil.h"

namespace {

const DWORD RW = GENERIC_READ | GENERIC_WRITE;

// Only reading is shared here, yet some tests hold two writing handles on one file at once and
// expect both opens to succeed.
HANDLE Open(const WCHAR* name, DWORD access, DWORD disposition, DWORD flags = 0) {
    return CreateFileW(name, access, FILE_SHARE_READ, nullptr, disposition, flags, nullptr);
}

// Stricter than the result of WriteFile: a write that stored fewer bytes than asked also counts as
// failed.
bool Put(HANDLE h, const std::string& s) {
    DWORD n = 0;
    return WriteFile(h, s.data(), static_cast<DWORD>(s.size()), &n, nullptr) && n == s.size();
}

// A failed read gives "<fail>", which keeps it apart from the empty string that a successful read
// at the end of the file returns.
std::string Get(HANDLE h, DWORD max = 4096) {
    std::string s(max, '\0');
    DWORD n = 0;
    if (!ReadFile(h, s.data(), max, &n, nullptr)) return "<fail>";
    s.resize(n);
    return s;
}

class FilesTest : public ::testing::Test {
protected:
    k7test::ScratchRoot root{"files"};
};

TEST_F(FilesTest, DispositionsAndTheirLastErrors) {
    // error is also checked when the open succeeds: CREATE_ALWAYS and OPEN_ALWAYS return a valid
    // handle and still report ERROR_ALREADY_EXISTS if the file was there. CREATE_NEW on an
    // existing file fails with the different code ERROR_FILE_EXISTS.
    struct Case {
        DWORD disposition;
        bool exists;
        bool ok;
        DWORD error;
        const char* after;  // content afterwards, null: no file
    } cases[] = {
        {CREATE_NEW, false, true, ERROR_SUCCESS, ""},
        {CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
        {CREATE_ALWAYS, false, true, ERROR_SUCCESS, ""},
        {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
        {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
        {OPEN_EXISTING, true, true, ERROR_SUCCESS, "old"},
        {OPEN_ALWAYS, false, true, ERROR_SUCCESS, ""},
        {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
        {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
        {TRUNCATE_EXISTING, true, true, ERROR_SUCCESS, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "disposition " << c.disposition << " exists " << c.exists);
        if (c.exists) root.write("f.dat", "old");
        // A leftover value no case expects, so the ERROR_SUCCESS rows pass only if the open itself
        // resets the last error.
        SetLastError(12345);
        HANDLE h = Open(u"\\f.dat", RW, c.disposition);
        EXPECT_EQ(c.ok, h != INVALID_HANDLE_VALUE);
        EXPECT_EQ(c.error, GetLastError());
        if (h != INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(CloseHandle(h));
        }
        EXPECT_EQ(c.after != nullptr, root.exists("f.dat"));
        if (c.after) {
            EXPECT_EQ(c.after, root.read("f.dat"));
        }
        // The next case may need the file to be absent. If it was never created, unlink just
        // fails.
        unlink(root.at("f.dat").c_str());
    }
}

TEST_F(FilesTest, OpenErrors) {
    root.write("dir/file", "x");
    // A missing or unusable parent folder gives ERROR_PATH_NOT_FOUND even for dispositions that
    // may create the file, since folders are not created on the way. The last two rows use 0 and
    // 6, just outside the valid dispositions 1 to 5.
    struct Case {
        const WCHAR* name;
        DWORD access, disposition, error;
    } cases[] = {
        {u"\\nodir\\f", RW, OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
        {u"\\nodir\\f", RW, CREATE_ALWAYS, ERROR_PATH_NOT_FOUND},
        {u"\\dir\\file\\f", RW, OPEN_ALWAYS, ERROR_PATH_NOT_FOUND},  // a file used as a folder
        {u"\\dir", GENERIC_READ, OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {u"\\dir", RW, OPEN_ALWAYS, ERROR_ACCESS_DENIED},
        {u"\\dir\\a*b", RW, CREATE_ALWAYS, ERROR_INVALID_NAME},
        {u"\\dir\\a|b", RW, CREATE_ALWAYS, ERROR_INVALID_NAME},
        {u"", GENERIC_READ, OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
        {u"\\dir\\file", RW, 0, ERROR_INVALID_PARAMETER},
        {u"\\dir\\file", RW, 6, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(k7::Narrow(c.name));
        EXPECT_EQ(INVALID_HANDLE_VALUE, Open(c.name, c.access, c.disposition));
        EXPECT_EQ(c.error, GetLastError());
    }
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(root.at("dir"))) names.insert(e.path().filename());
    EXPECT_EQ(std::set<std::string>{"file"}, names);  // nothing was created by the failures
}

TEST_F(FilesTest, AccessRightsOfHandles) {
    root.write("f", "abc");
    HANDLE ro = Open(u"\\f", GENERIC_READ, OPEN_EXISTING);
    HANDLE wo = Open(u"\\f", GENERIC_WRITE, OPEN_EXISTING);
    HANDLE none = Open(u"\\f", 0, OPEN_EXISTING);
    ASSERT_NE(INVALID_HANDLE_VALUE, ro);
    ASSERT_NE(INVALID_HANDLE_VALUE, wo);
    ASSERT_NE(INVALID_HANDLE_VALUE, none);
    // Preset so that the check below proves a refused write sets the count to 0.
    DWORD n = 7;
    EXPECT_FALSE(WriteFile(ro, "x", 1, &n, nullptr));
    EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
    EXPECT_EQ(0u, n);
    EXPECT_FALSE(SetEndOfFile(ro));
    EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
    char c;
    EXPECT_FALSE(ReadFile(wo, &c, 1, &n, nullptr));
    EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
    EXPECT_FALSE(ReadFile(none, &c, 1, &n, nullptr));
    EXPECT_EQ(3u, GetFileSize(none, nullptr));  // access 0 still asks about the file
    for (HANDLE h : {ro, wo, none}) EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ("abc", root.read("f"));

    // A read-only file (even for root, who the mode bits do not stop).
    ASSERT_TRUE(SetFileAttributesW(u"\\f", FILE_ATTRIBUTE_READONLY));
    // OPEN_EXISTING and OPEN_ALWAYS are refused because of the write access they ask for, although
    // neither would change the content by itself.
    for (DWORD disp : {OPEN_EXISTING, CREATE_ALWAYS, OPEN_ALWAYS}) {
        EXPECT_EQ(INVALID_HANDLE_VALUE, Open(u"\\f", RW, disp));
        EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
    }
    // Asks only for reading, but CREATE_ALWAYS would empty the file, so the read-only attribute
    // must stop it too.
    EXPECT_EQ(INVALID_HANDLE_VALUE, Open(u"\\f", GENERIC_READ, CREATE_ALWAYS));
    HANDLE r = Open(u"\\f", GENERIC_READ, OPEN_EXISTING);
    ASSERT_NE(INVALID_HANDLE_VALUE, r);
    EXPECT_EQ("abc", Get(r));
    CloseHandle(r);
    EXPECT_FALSE(DeleteFileW(u"\\f"));
    EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
    EXPECT_EQ("abc", root.read("f"));

    // Created with the attribute: the creating handle may still write.
    HANDLE c2 = Open(u"\\new", RW, CREATE_NEW, FILE_ATTRIBUTE_READONLY);
    ASSERT_NE(INVALID_HANDLE_VALUE, c2);
    EXPECT_TRUE(Put(c2, "hi"));
    CloseHandle(c2);
    // The attribute given at creation outlasts the handle, and FILE_ATTRIBUTE_NORMAL is not
    // reported beside it.
    EXPECT_EQ(FILE_ATTRIBUTE_READONLY, GetFileAttributesW(u"\\new"));

    // A handle value that no call handed out must be turned down with an error rather than used.
    EXPECT_FALSE(ReadFile(reinterpret_cast<HANDLE>(0x7777), &c, 1, &n, nullptr));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
}

TEST_F(FilesTest, PositionsPerHandleAndSetEndOfFile) {
    HANDLE a = Open(u"\\p", RW, CREATE_NEW);
    ASSERT_NE(INVALID_HANDLE_VALUE, a);
    HANDLE b = Open(u"\\p", RW, OPEN_EXISTING);
    ASSERT_NE(INVALID_HANDLE_VALUE, b);
    EXPECT_TRUE(Put(a, "0123456789"));
    EXPECT_EQ("0123456789", Get(b));  // b's position was still 0
    EXPECT_EQ("", Get(b));            // at the end: TRUE with 0 bytes
    EXPECT_EQ(10u, SetFilePointer(a, 0, nullptr, FILE_CURRENT));

    // The size is 10, so 3 before the end is 7. Reading "789" moves the position to 10, and 6 back
    // from there is 4.
    EXPECT_EQ(7u, SetFilePointer(b, -3, nullptr, FILE_END));
    EXPECT_EQ("789", Get(b));
    EXPECT_EQ(4u, SetFilePointer(b, -6, nullptr, FILE_CURRENT));
    EXPECT_EQ(2u, SetFilePointer(b, 2, nullptr, FILE_BEGIN));
    // Reads two bytes from position 2 and so leaves b at 4, the starting point for the failing
    // seeks and the cut below.
    EXPECT_EQ("23", Get(b, 2));

    // A negative result fails and leaves the position alone.
    EXPECT_EQ(INVALID_SET_FILE_POINTER, SetFilePointer(b, -5, nullptr, FILE_CURRENT));
    EXPECT_EQ(ERROR_NEGATIVE_SEEK, GetLastError());
    // 7 is none of the three move methods, so the call fails before the position matters.
    EXPECT_EQ(INVALID_SET_FILE_POINTER, SetFilePointer(b, 0, nullptr, 7));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    EXPECT_EQ(4u, SetFilePointer(b, 0, nullptr, FILE_CURRENT));

    // Cut at the position; the position stays.
    EXPECT_TRUE(SetEndOfFile(b));
    EXPECT_EQ(4u, GetFileSize(b, nullptr));
    EXPECT_EQ(4u, SetFilePointer(b, 0, nullptr, FILE_CURRENT));
    // Extend with zeros; writing behind the end leaves a gap of zeros too.
    EXPECT_EQ(6u, SetFilePointer(b, 6, nullptr, FILE_BEGIN));
    EXPECT_TRUE(SetEndOfFile(b));
    // The file is 6 bytes long at this point. Writing X at 8 makes it 9: the digits 0 to 3, zeros
    // at 4 to 7, then X.
    EXPECT_EQ(8u, SetFilePointer(a, 8, nullptr, FILE_BEGIN));
    EXPECT_TRUE(Put(a, "X"));
    EXPECT_EQ(std::string("0123\0\0\0\0X", 9), root.read("p"));

    // 64-bit positions through the high part (sparse on disk).
    LONG high = 1;
    // High part 1 and low part 5 mean position 2^32 + 5. Writing one byte there gives a size of
    // 2^32 + 6, reported as low 6 and high 1.
    EXPECT_EQ(5u, SetFilePointer(a, 5, &high, FILE_BEGIN));
    // With a high part, a low result equal to INVALID_SET_FILE_POINTER can be a valid position, so
    // callers rely on the last error being cleared on success.
    EXPECT_EQ(ERROR_SUCCESS, GetLastError());
    EXPECT_EQ(1, high);
    EXPECT_TRUE(Put(a, "Y"));
    DWORD sizeHigh = 0;
    EXPECT_EQ(6u, GetFileSize(a, &sizeHigh));
    EXPECT_EQ(1u, sizeHigh);
    EXPECT_EQ(INVALID_SET_FILE_POINTER, SetFilePointer(a, 0, nullptr, FILE_END));  // needs the high part
    high = -1;  // -1 from the end, as a 64-bit distance
    // The low and high parts of -1 join into a 64-bit -1, so the position is one before the end:
    // 2^32 + 5, where Y was written.
    EXPECT_EQ(5u, SetFilePointer(a, -1, &high, FILE_END));
    EXPECT_EQ(1, high);
    EXPECT_EQ("Y", Get(a));
    EXPECT_EQ(0u, SetFilePointer(a, 0, nullptr, FILE_BEGIN));
    EXPECT_TRUE(SetEndOfFile(a));
    // The cut made through a is visible through b at once. sizeHigh still held 1, so the 0 below
    // shows that it was written.
    EXPECT_EQ(0u, GetFileSize(b, &sizeHigh));
    EXPECT_EQ(0u, sizeHigh);
    CloseHandle(a);
    CloseHandle(b);
}

TEST_F(FilesTest, CaseIsKeptOnCreateAndIgnoredOnOpen) {
    ASSERT_TRUE(CreateDirectoryW(u"\\VarnFlash", nullptr));
    EXPECT_FALSE(CreateDirectoryW(u"\\VARNFLASH", nullptr));
    EXPECT_EQ(ERROR_ALREADY_EXISTS, GetLastError());
    // The folder is found despite its different case, while the new file keeps the spelling given
    // here.
    HANDLE h = Open(u"\\varnflash\\DBSchema.txt", RW, CREATE_NEW);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    EXPECT_TRUE(Put(h, "schema"));
    CloseHandle(h);
    EXPECT_TRUE(root.exists("VarnFlash/DBSchema.txt"));
    EXPECT_FALSE(root.exists("varnflash"));

    // Forward slashes and a missing leading separator lead to the same file.
    h = Open(u"VARNFLASH/dbschema.TXT", GENERIC_READ, OPEN_EXISTING);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    EXPECT_EQ("schema", Get(h));
    CloseHandle(h);
    EXPECT_EQ(INVALID_HANDLE_VALUE, Open(u"\\VarnFlash\\DBSCHEMA.TXT", RW, CREATE_NEW));
    EXPECT_EQ(ERROR_FILE_EXISTS, GetLastError());
    // Replacing keeps the name as it is on disk.
    h = Open(u"\\VarnFlash\\DBSCHEMA.TXT", RW, CREATE_ALWAYS);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    EXPECT_EQ(ERROR_ALREADY_EXISTS, GetLastError());
    CloseHandle(h);
    EXPECT_TRUE(root.exists("VarnFlash/DBSchema.txt"));
    EXPECT_FALSE(root.exists("VarnFlash/DBSCHEMA.TXT"));

    // Names with characters beyond ASCII are UTF-8 on disk.
    h = Open(u"\\VarnFlash\\Gr\u00F6\u00DFe.txt", RW, CREATE_NEW);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    CloseHandle(h);
    // The literal is split because a hex escape takes in every hex digit that follows, and the e
    // would become part of \x9F.
    EXPECT_TRUE(root.exists("VarnFlash/Gr\xC3\xB6\xC3\x9F" "e.txt"));
    EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(u"\\varnflash\\GR\u00D6\u00DFE.TXT"));
}

TEST_F(FilesTest, FindWithWildcards) {
    root.write("d/a.txt", "12345");
    root.write("d/B.TXT", "");
    root.write("d/readme", "r");
    root.write("d/c.dat", "");
    root.write("d/Gr\xC3\xB6\xC3\x9F" "e.log", "");
    std::filesystem::create_directories(root.at("d/Sub"));
    // Collects the names in the order they are returned. A search that cannot start yields an
    // empty list, which is what the cases with no match expect; a search that did start must end
    // with ERROR_NO_MORE_FILES.
    auto find = [](const WCHAR* pattern) {
        std::vector<std::string> names;
        WIN32_FIND_DATAW fd;
        HANDLE h = FindFirstFileW(pattern, &fd);
        if (h == INVALID_HANDLE_VALUE) return names;
        do names.push_back(k7::WideToUtf8(fd.cFileName));
        while (FindNextFileW(h, &fd));
        EXPECT_EQ(ERROR_NO_MORE_FILES, GetLastError());
        EXPECT_TRUE(FindClose(h));
        return names;
    };
    using V = std::vector<std::string>;
    // The lists are compared in order, so the results must come sorted without regard to case,
    // with the folder Sub among the files and no entries for . and .. at all.
    const V all{"a.txt", "B.TXT", "c.dat", "Gr\xC3\xB6\xC3\x9F" "e.log", "readme", "Sub"};
    struct Case {
        const WCHAR* pattern;
        V names;
    } cases[] = {
        {u"\\d\\*", all},
        {u"\\d\\*.*", all},  // also the names without a dot
        {u"D/*.TxT", {"a.txt", "B.TXT"}},
        {u"\\d\\?.dat", {"c.dat"}},
        {u"\\d\\??.dat", {}},
        {u"\\d\\READ*", {"readme"}},
        {u"\\d\\*e*", {"Gr\xC3\xB6\xC3\x9F" "e.log", "readme"}},
        {u"\\d\\gr\u00D6*", {"Gr\xC3\xB6\xC3\x9F" "e.log"}},
        {u"\\d\\sub", {"Sub"}},
        {u"\\D", {"d"}},
        {u"\\d\\a.txt.*", {"a.txt"}},
        {u"\\d\\*.txt.bak", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(k7::WideToUtf8(c.pattern));
        EXPECT_EQ(c.names, find(c.pattern));
    }

    WIN32_FIND_DATAW fd;
    // The folder exists but nothing in it matches, which gives ERROR_NO_MORE_FILES; a missing
    // folder gives ERROR_PATH_NOT_FOUND instead.
    EXPECT_EQ(INVALID_HANDLE_VALUE, FindFirstFileW(u"\\d\\*.none", &fd));
    EXPECT_EQ(ERROR_NO_MORE_FILES, GetLastError());
    EXPECT_EQ(INVALID_HANDLE_VALUE, FindFirstFileW(u"\\nodir\\*", &fd));
    EXPECT_EQ(ERROR_PATH_NOT_FOUND, GetLastError());
    // Wildcards work only in the last part of the path: d* would match the folder d, yet the
    // search fails.
    EXPECT_EQ(INVALID_HANDLE_VALUE, FindFirstFileW(u"\\d*\\*", &fd));

    // What an entry carries.
    HANDLE h = FindFirstFileW(u"\\d\\A.TXT", &fd);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    EXPECT_EQ(5u, fd.nFileSizeLow);
    EXPECT_EQ(0u, fd.nFileSizeHigh);
    EXPECT_EQ(FILE_ATTRIBUTE_NORMAL, fd.dwFileAttributes);
    struct stat st;
    ASSERT_EQ(0, stat(root.at("d/a.txt").c_str(), &st));
    // Seconds and nanoseconds both go into the conversion, so the entry must carry the fraction of
    // a second and not just whole seconds.
    EXPECT_EQ(k7::UnixToFileTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec), k7::FileTimeValue(fd.ftLastWriteTime));
    EXPECT_LE(k7::FileTimeValue(fd.ftCreationTime), k7::FileTimeValue(fd.ftLastWriteTime));
    EXPECT_FALSE(FindNextFileW(h, &fd));
    EXPECT_EQ(ERROR_NO_MORE_FILES, GetLastError());
    EXPECT_TRUE(FindClose(h));
    h = FindFirstFileW(u"\\d\\sub", &fd);
    EXPECT_EQ(FILE_ATTRIBUTE_DIRECTORY, fd.dwFileAttributes);
    FindClose(h);
    // The handle was closed on the line above, so closing it again must fail as an invalid handle.
    EXPECT_FALSE(FindClose(h));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
}

TEST_F(FilesTest, CopyMoveDeleteAndTheirErrors) {
    root.write("src", "source");
    root.write("dst", "target");
    // The paths \src and \SRC name one file, and opening it as a target to be emptied would
    // destroy the source. The contents of both files are checked after the loop to show that no
    // failed copy touched them.
    struct {
        const WCHAR* from;
        const WCHAR* to;
        BOOL failIfExists;
        DWORD error;
    } copyFails[] = {
        {u"\\missing", u"\\x", FALSE, ERROR_FILE_NOT_FOUND},
        {u"\\nodir\\f", u"\\x", FALSE, ERROR_PATH_NOT_FOUND},
        {u"\\src", u"\\nodir\\x", FALSE, ERROR_PATH_NOT_FOUND},
        {u"\\src", u"\\DST", TRUE, ERROR_FILE_EXISTS},
        {u"\\src", u"\\SRC", FALSE, ERROR_SHARING_VIOLATION},  // onto itself: nothing is lost
    };
    for (const auto& c : copyFails) {
        SCOPED_TRACE(k7::WideToUtf8(c.from) + " -> " + k7::WideToUtf8(c.to));
        EXPECT_FALSE(CopyFileW(c.from, c.to, c.failIfExists));
        EXPECT_EQ(c.error, GetLastError());
    }
    EXPECT_EQ("source", root.read("src"));
    EXPECT_EQ("target", root.read("dst"));
    EXPECT_FALSE(root.exists("x"));

    EXPECT_TRUE(CopyFileW(u"\\src", u"\\dst", FALSE));
    EXPECT_EQ("source", root.read("dst"));
    // failIfExists is set, but the target does not exist yet, so the copy goes through.
    EXPECT_TRUE(CopyFileW(u"\\src", u"\\New", TRUE));
    EXPECT_EQ("source", root.read("New"));
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(root.path())) names.insert(e.path().filename());
    EXPECT_EQ((std::set<std::string>{"New", "dst", "src"}), names);  // no temporary left behind

    // Move: never over an existing target.
    EXPECT_FALSE(MoveFileW(u"\\src", u"\\DST"));
    EXPECT_EQ(ERROR_ALREADY_EXISTS, GetLastError());
    EXPECT_FALSE(MoveFileW(u"\\missing", u"\\y"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
    EXPECT_FALSE(MoveFileW(u"\\src", u"\\nodir\\y"));
    EXPECT_EQ(ERROR_PATH_NOT_FOUND, GetLastError());
    EXPECT_EQ("source", root.read("src"));
    EXPECT_TRUE(MoveFileW(u"\\src", u"\\moved"));
    EXPECT_FALSE(root.exists("src"));
    EXPECT_EQ("source", root.read("moved"));
    // Ignoring case, the target already exists as the source itself. This must not be taken for a
    // collision, or a name's case could never be changed.
    EXPECT_TRUE(MoveFileW(u"\\moved", u"\\MOVED"));  // a change of case only
    EXPECT_TRUE(root.exists("MOVED"));
    EXPECT_FALSE(root.exists("moved"));
    // Folders move too, with their content.
    ASSERT_TRUE(CreateDirectoryW(u"\\dir", nullptr));
    ASSERT_TRUE(MoveFileW(u"\\MOVED", u"\\dir\\f"));
    EXPECT_TRUE(MoveFileW(u"\\dir", u"\\dir2"));
    EXPECT_EQ("source", root.read("dir2/f"));
    // A folder cannot be moved to a place inside itself.
    EXPECT_FALSE(MoveFileW(u"\\dir2", u"\\dir2\\inner"));

    // Delete.
    EXPECT_FALSE(DeleteFileW(u"\\missing"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
    // The error tells which part is missing: the last name gives ERROR_FILE_NOT_FOUND, a folder
    // before it ERROR_PATH_NOT_FOUND.
    EXPECT_FALSE(DeleteFileW(u"\\nodir\\f"));
    EXPECT_EQ(ERROR_PATH_NOT_FOUND, GetLastError());
    // DeleteFileW is for files only; folders need RemoveDirectoryW, which in turn refuses the file
    // dst with ERROR_DIRECTORY.
    EXPECT_FALSE(DeleteFileW(u"\\dir2"));
    EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
    EXPECT_TRUE(DeleteFileW(u"\\NEW"));
    EXPECT_FALSE(root.exists("New"));

    // Folders.
    EXPECT_FALSE(CreateDirectoryW(u"\\dir2", nullptr));
    EXPECT_EQ(ERROR_ALREADY_EXISTS, GetLastError());
    EXPECT_FALSE(CreateDirectoryW(u"\\a\\b", nullptr));
    EXPECT_EQ(ERROR_PATH_NOT_FOUND, GetLastError());
    EXPECT_FALSE(RemoveDirectoryW(u"\\dir2"));
    EXPECT_EQ(ERROR_DIR_NOT_EMPTY, GetLastError());
    EXPECT_FALSE(RemoveDirectoryW(u"\\dst"));
    EXPECT_EQ(ERROR_DIRECTORY, GetLastError());
    EXPECT_FALSE(RemoveDirectoryW(u"\\gone"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
    EXPECT_FALSE(RemoveDirectoryW(u"\\"));
    // The folder still holds f, which is why its removal failed above. Once f is gone the same
    // folder can be removed, again under a different case.
    EXPECT_TRUE(DeleteFileW(u"\\dir2\\f"));
    EXPECT_TRUE(RemoveDirectoryW(u"\\DIR2"));
    EXPECT_FALSE(root.exists("dir2"));
}

TEST_F(FilesTest, AttributesAndTimes) {
    root.write("f", "x");
    std::filesystem::create_directories(root.at("d"));
    EXPECT_EQ(FILE_ATTRIBUTE_NORMAL, GetFileAttributesW(u"\\F"));
    EXPECT_EQ(FILE_ATTRIBUTE_DIRECTORY, GetFileAttributesW(u"\\d"));
    EXPECT_EQ(FILE_ATTRIBUTE_DIRECTORY, GetFileAttributesW(u"\\"));
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(u"\\none"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(u"\\nodir\\none"));
    EXPECT_EQ(ERROR_PATH_NOT_FOUND, GetLastError());

    ASSERT_TRUE(SetFileAttributesW(u"\\f", FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(FILE_ATTRIBUTE_READONLY, GetFileAttributesW(u"\\f"));
    struct stat st;
    ASSERT_EQ(0, stat(root.at("f").c_str(), &st));
    // The attribute is kept in the mode bits: read-only means no write permission for owner, group
    // or others.
    EXPECT_EQ(0, st.st_mode & 0222);
    ASSERT_TRUE(SetFileAttributesW(u"\\f", FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(FILE_ATTRIBUTE_NORMAL, GetFileAttributesW(u"\\f"));
    EXPECT_FALSE(SetFileAttributesW(u"\\none", FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());

    HANDLE h = Open(u"\\f", RW, OPEN_EXISTING);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    // The third field is the day of the week, which SystemTimeToFileTime ignores. The 500
    // milliseconds make sure that fractions of a second survive the round trip.
    SYSTEMTIME stime{2005, 6, 0, 3, 14, 22, 8, 500};
    FILETIME written;
    ASSERT_TRUE(SystemTimeToFileTime(&stime, &written));
    // A null pointer leaves that time as it is, so only the last write time is set here.
    EXPECT_TRUE(SetFileTime(h, nullptr, nullptr, &written));
    FILETIME c, a, w;
    EXPECT_TRUE(GetFileTime(h, &c, &a, &w));
    EXPECT_EQ(k7::FileTimeValue(written), k7::FileTimeValue(w));
    CloseHandle(h);
    WIN32_FIND_DATAW fd;
    h = FindFirstFileW(u"\\f", &fd);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    EXPECT_EQ(k7::FileTimeValue(written), k7::FileTimeValue(fd.ftLastWriteTime));
    FindClose(h);
    // A copy keeps the last write time.
    ASSERT_TRUE(CopyFileW(u"\\f", u"\\g", FALSE));
    h = FindFirstFileW(u"\\g", &fd);
    EXPECT_EQ(k7::FileTimeValue(written), k7::FileTimeValue(fd.ftLastWriteTime));
    FindClose(h);
}

TEST_F(FilesTest, DeviceNamesOpenDevices) {
    // The flash driver is built in when the registry names no drivers.
    HANDLE h = Open(u"fls1:", 0, OPEN_EXISTING);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    EXPECT_EQ(INVALID_FILE_SIZE, GetFileSize(h, nullptr));  // not a file
    EXPECT_TRUE(CloseHandle(h));
    // OPEN_ALWAYS would create a file if the name were taken for a path. The open must fail
    // instead, and the walk over the whole root below shows that nothing with that name appeared.
    EXPECT_EQ(INVALID_HANDLE_VALUE, Open(u"XYZ7:", RW, OPEN_ALWAYS));
    EXPECT_NE(ERROR_SUCCESS, GetLastError());
    for (const auto& e : std::filesystem::recursive_directory_iterator(root.path()))
        EXPECT_EQ(std::string::npos, e.path().filename().string().find("XYZ7")) << e.path();
}

}  // namespace
