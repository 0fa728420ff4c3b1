// Modules: libraries of the root found by their controller names, their own exports found by name,
// load counts, and the file names of modules.
#include "plat/modules.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "plat/text.h"
#include "testutil.h"

namespace {

using k7test::ScratchRoot;

// Every name made here leads to the one test library. The parent folder has to exist first, as
// create_symlink makes none.
void link(const ScratchRoot& r, const std::string& rel) {
    std::filesystem::create_directories(std::filesystem::path(r.at(rel)).parent_path());
    std::filesystem::create_symlink(TESTMOD_PATH, r.at(rel));
}

// Builds the string from the returned length, so a call that returns 0 gives an empty name and the
// unset buffer is not read.
std::u16string fileName(HMODULE h) {
    WCHAR buf[MAX_PATH];
    DWORD n = GetModuleFileNameW(h, buf, MAX_PATH);
    return std::u16string(buf, n);
}

TEST(Modules, LoadsALibraryAndFindsOnlyItsOwnExports) {
    ScratchRoot r("mod");
    link(r, "Windows/libtestmod.so");
    HMODULE h = LoadLibraryW(u"TESTMOD.DLL");
    ASSERT_NE(h, nullptr) << GetLastError();
    EXPECT_EQ(fileName(h), u"\\Windows\\libtestmod.so");

    auto a = reinterpret_cast<int (*)(const WCHAR*, void*)>(GetProcAddressW(h, u"a"));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a(u"xyz", nullptr), 4);
    auto names = reinterpret_cast<const char* (*)()>(GetProcAddress(h, "FuncName"));
    ASSERT_NE(names, nullptr);
    EXPECT_STREQ(names(), "a/b/");
    // Lookup goes by exact case, so "A" fails although "a" exists. wcslen belongs to the C
    // library; finding it would mean the search had gone on into other libraries.
    for (const char16_t* missing : {u"b", u"wcslen", u"A", u""}) {
        EXPECT_EQ(GetProcAddressW(h, missing), nullptr) << k7::WideToUtf8(missing);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    }

    // Another name for the same file gives the same module, counted.
    EXPECT_EQ(LoadLibraryW(u"\\windows\\LIBTESTMOD.so"), h);
    EXPECT_EQ(GetModuleHandleW(u"testmod.dll"), h);
    // Two loads make a count of 2, and GetModuleHandleW adds nothing. This call leaves 1, so the
    // module is still found; the next brings it to 0 and the handle goes stale.
    EXPECT_TRUE(FreeLibrary(h));
    EXPECT_EQ(GetModuleHandleW(u"testmod"), h);
    EXPECT_TRUE(FreeLibrary(h));
    EXPECT_EQ(GetModuleHandleW(u"testmod.dll"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    EXPECT_FALSE(FreeLibrary(h));
    EXPECT_EQ(GetProcAddressW(h, u"a"), nullptr);
}

TEST(Modules, NamesMapToFilesOfTheRoot) {
    ScratchRoot r("mod");
    link(r, "Windows/Plug.DLL");
    link(r, "Windows/libplug.so");  // X.dll comes first
    link(r, "top.so");              // the root after \Windows
    link(r, "VarnFlash/app.dll");
    r.write("Windows/junk.dll", "not a library\n");
    // err is compared only when file is null, so the rows that succeed leave it 0.
    struct Case {
        const char16_t* name;
        const char16_t* file;  // null: fails with err
        DWORD err;
    } cases[] = {
        {u"plug.dll", u"\\Windows\\Plug.DLL", 0},
        {u"PLUG", u"\\Windows\\Plug.DLL", 0},
        {u"top.dll", u"\\top.so", 0},
        {u"\\VarnFlash\\APP.DLL", u"\\VarnFlash\\app.dll", 0},
        {u"app.dll", nullptr, ERROR_MOD_NOT_FOUND},  // not in a searched folder
        {u"\\Windows\\top.dll", nullptr, ERROR_MOD_NOT_FOUND},
        {u"junk.dll", nullptr, ERROR_BAD_EXE_FORMAT},
        {u"", nullptr, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(k7::WideToUtf8(c.name));
        HMODULE h = LoadLibraryW(c.name);
        if (!c.file) {
            EXPECT_EQ(h, nullptr);
            EXPECT_EQ(GetLastError(), c.err);
            continue;
        }
        ASSERT_NE(h, nullptr) << GetLastError();
        // The links share one target, so the reported path is what shows which of them was chosen.
        EXPECT_EQ(fileName(h), c.file);
        EXPECT_TRUE(FreeLibrary(h));
    }
}

TEST(Modules, TheProgramItself) {
    ScratchRoot r("mod");
    HMODULE self = GetModuleHandleW(nullptr);
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(GetModuleHandleW(nullptr), self);
    EXPECT_TRUE(FreeLibrary(self));  // never unloaded
    // malloc normally comes from the C library, so a lookup on the program's own handle reaches
    // further than one on a loaded library.
    EXPECT_NE(GetProcAddress(self, "malloc"), nullptr);
    // This test program lies outside the root: its Linux path.
    std::u16string path = fileName(nullptr);
    EXPECT_EQ(k7::WideToUtf8(path), std::filesystem::canonical("/proc/self/exe").string());

    WCHAR small[5];
    // A buffer of 5 holds 4 characters and the terminator. Truncation shows as a return of the
    // full buffer size together with the error, and the text is still terminated, which the string
    // built from small relies on.
    EXPECT_EQ(GetModuleFileNameW(nullptr, small, 5), 5u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(std::u16string(small), path.substr(0, 4));
}

}  // namespace
