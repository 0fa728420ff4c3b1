/*
 * Exercises the version information calls on files placed in a scratch root and named by Windows
 * paths. The tests take the block of a file with one helper and look up strings in it with
 * another, which also checks that each answer lies inside the block. Real input is the platform
 * library itself; other input is small ELF files built in memory, in both word sizes and byte
 * orders, and then damaged in one place at a time. For refused files the error code matters: it
 * separates a file without a block from a broken ELF file and from a broken block.
 */
#include "plat/version.h"

#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "plat/text.h"
#include "testutil.h"

namespace {

std::vector<unsigned char> readBlock(const char16_t* file) {
    // Starts as 99 to show that the call sets the handle to 0, even where it finds no block.
    DWORD handle = 99;
    DWORD size = GetFileVersionInfoSizeW(file, &handle);
    EXPECT_EQ(handle, 0u);
    // No block gives an empty vector; callers must check for that before they query it.
    if (size == 0) return {};
    std::vector<unsigned char> block(size);
    EXPECT_TRUE(GetFileVersionInfoW(file, 0, size, block.data()));
    return block;
}

// The text under sub, or "<none>".
std::string query(std::vector<unsigned char>& block, const char16_t* sub) {
    LPVOID p = nullptr;
    UINT len = 0;
    if (!VerQueryValueW(block.data(), sub, &p, &len)) return "<none>";
    auto* w = static_cast<const WCHAR*>(p);
    // The answer must point into the block itself. For strings len counts 16-bit characters
    // including the terminator, hence 2 * len bytes for the end; this helper does not suit the
    // translation entry, whose length is in bytes.
    EXPECT_GE(static_cast<unsigned char*>(p), block.data());
    EXPECT_LE(static_cast<unsigned char*>(p) + 2 * len, block.data() + block.size());
    EXPECT_EQ(len, wcslen(w) + 1);
    return k7::Narrow(w);
}

// Asks the dynamic loader which file holds the code of one of the tested functions, and resolves
// links to get its real path. An empty result makes the name check in the caller fail.
std::string platformLibrary() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&GetFileVersionInfoSizeW), &info) || !info.dli_fname) return "";
    return std::filesystem::canonical(info.dli_fname).string();
}

TEST(FileVersion, BlockOfThePlatformLibrary) {
    k7test::ScratchRoot root;
    std::string lib = platformLibrary();
    ASSERT_NE(lib.find("libk7plat.so"), std::string::npos) << lib;
    std::filesystem::create_directories(root.at("Windows"));
    // A link puts the library under the scratch root, where the tested calls look for it.
    std::filesystem::create_symlink(lib, root.at("Windows/libk7plat.so"));

    // The case differs from the name on disk on purpose: lookup must ignore case in both the
    // directory and the file name.
    std::vector<unsigned char> block = readBlock(u"\\windows\\LIBK7PLAT.SO");
    ASSERT_FALSE(block.empty());

    LPVOID p = nullptr;
    UINT len = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), u"\\VarFileInfo\\Translation", &p, &len));
    // Four bytes are one pair of WORDs, language first and then code page.
    ASSERT_EQ(len, 4u);
    WORD tr[2];
    memcpy(tr, p, 4);
    // 0x0407 is German (Germany) and 0x04E4 is 1252, the Windows code page for Western Europe.
    EXPECT_EQ(tr[0], 0x0407);
    EXPECT_EQ(tr[1], 0x04E4);

    // How the shell asks: the translation it read, formatted into the path.
    WCHAR sub[64];
    // Gives StringFileInfo\040704E4\CompanyName, without a leading backslash, which must work as
    // well as with one.
    k7::FormatW(sub, 64, u"StringFileInfo\\%04X%04X\\CompanyName", tr[0], tr[1]);
    EXPECT_EQ(query(block, sub), "Varnolt GmbH");
    EXPECT_EQ(query(block, u"\\StringFileInfo\\040704E4\\FileVersion"), "1.00");
    EXPECT_EQ(query(block, u"\\StringFileInfo\\040704E4\\FileDescription"), "Platform layer");
    std::string date = query(block, u"\\StringFileInfo\\040704E4\\VarnDate");
    EXPECT_EQ(date.size(), 10u) << date;  // dd.mm.yyyy
    EXPECT_TRUE(date.size() == 10 && date[2] == '.' && date[5] == '.') << date;
    std::string build = query(block, u"\\StringFileInfo\\040704E4\\VarnBuild");
    EXPECT_FALSE(build.empty());
    EXPECT_EQ(build.find_first_not_of("0123456789"), std::string::npos) << build;

    // The path ignores case and its leading backslash is optional, but the translation must be
    // exactly the eight digits of the block: 0407004E4 has nine and finds nothing. Paths that stop
    // short of a key, or go on after it, find nothing either.
    struct Case {
        const char16_t* sub;
        const char* want;
    } cases[] = {
        {u"StringFileInfo\\040704e4\\companyname", "Varnolt GmbH"},
        {u"\\STRINGFILEINFO\\040704E4\\COMPANYNAME", "Varnolt GmbH"},
        {u"\\StringFileInfo\\040704E4\\Missing", "<none>"},
        {u"\\StringFileInfo\\04090000\\CompanyName", "<none>"},
        {u"\\StringFileInfo\\0407004E4\\CompanyName", "<none>"},
        {u"\\StringFileInfo\\040704E4", "<none>"},
        {u"\\StringFileInfo\\040704E4\\CompanyName\\x", "<none>"},
        {u"\\StringFileInfo\\040704E4\\", "<none>"},
        {u"\\", "<none>"},
        {u"", "<none>"},
    };
    for (const auto& c : cases) EXPECT_EQ(query(block, c.sub), c.want) << k7::Narrow(c.sub);

    // The block stands on its own: a copy answers with pointers into the copy.
    std::vector<unsigned char> copy = block;
    // Wiping the original exposes any answer that still points into it instead of into the copy.
    block.assign(block.size(), 0);
    EXPECT_EQ(query(copy, u"\\StringFileInfo\\040704E4\\CompanyName"), "Varnolt GmbH");

    // One byte less than the block needs must be refused, not filled in part.
    std::vector<unsigned char> small(copy.size() - 1);
    EXPECT_FALSE(GetFileVersionInfoW(u"\\windows\\libk7plat.so", 0, static_cast<DWORD>(small.size()), small.data()));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST(FileVersion, FilesWithoutBlock) {
    k7test::ScratchRoot root;
    // This test program is an ELF without the section, though it holds the magic as data.
    std::filesystem::create_directories(root.at("Windows"));
    std::filesystem::copy_file("/proc/self/exe", root.at("Windows/test.exe"));
    root.write("Windows/readme.txt", "K7VB\001" "0407 04E4\0CompanyName\0Varnolt GmbH\0\0");
    std::filesystem::create_directories(root.at("Windows/sub"));
    // A file that is no ELF at all gives the same error as an ELF without the section, even if its
    // text begins like a block. A missing file and a directory keep errors of their own.
    struct Case {
        const char16_t* file;
        DWORD error;
    } cases[] = {
        {u"\\Windows\\test.exe", ERROR_RESOURCE_DATA_NOT_FOUND},
        {u"\\Windows\\readme.txt", ERROR_RESOURCE_DATA_NOT_FOUND},
        {u"\\Windows\\missing.dll", ERROR_FILE_NOT_FOUND},
        {u"\\Windows\\sub", ERROR_ACCESS_DENIED},
    };
    for (const auto& c : cases) {
        // Reset before each call, so that an error left by the previous case cannot pass for this
        // one.
        SetLastError(ERROR_SUCCESS);
        DWORD h = 5;
        EXPECT_EQ(GetFileVersionInfoSizeW(c.file, &h), 0u) << k7::Narrow(c.file);
        EXPECT_EQ(GetLastError(), c.error) << k7::Narrow(c.file);
        unsigned char buf[256];
        // Fetching the block must fail too, without a size call having succeeded first.
        EXPECT_FALSE(GetFileVersionInfoW(c.file, 0, sizeof buf, buf));
    }
}

// A small ELF file: null section, ".shstrtab", and one section with the given name and content.
struct ElfFixture {
    bool is64 = true;
    bool big = false;
    std::string name = ".k7ver";
    std::string content;

    std::string build() const {
        // The explicit length 11 keeps the zero bytes: one for the empty name, nine characters and
        // a terminator. So .shstrtab starts at offset 1 and the tested section's name at 11.
        std::string names = std::string("\0.shstrtab\0", 11) + name + '\0';
        size_t ehsize = is64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
        size_t shsize = is64 ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr);
        size_t namesAt = ehsize, contentAt = namesAt + names.size();
        // Rounds up to a multiple of 8 to align the section headers. With kOtherBlock in a 64-bit
        // file: 64 + 18 + 48 = 130, which becomes 136.
        size_t shoff = (contentAt + content.size() + 7) & ~size_t{7};
        // Filled with zeros, so header fields that are not set below read as 0 and the first
        // section header is already a valid null section.
        std::string f(shoff + 3 * shsize, '\0');
        memcpy(f.data(), ELFMAG, SELFMAG);
        f[EI_CLASS] = is64 ? ELFCLASS64 : ELFCLASS32;
        f[EI_DATA] = big ? ELFDATA2MSB : ELFDATA2LSB;
        f[EI_VERSION] = EV_CURRENT;
        // The file type follows the 16 identification bytes in both word sizes, so one offset
        // serves for both.
        put(f, 16, 2, ET_DYN);
        if (is64) {
            put(f, offsetof(Elf64_Ehdr, e_shoff), 8, shoff);
            put(f, offsetof(Elf64_Ehdr, e_ehsize), 2, ehsize);
            put(f, offsetof(Elf64_Ehdr, e_shentsize), 2, shsize);
            put(f, offsetof(Elf64_Ehdr, e_shnum), 2, 3);
            // Section 1 is the string table in which section names are looked up.
            put(f, offsetof(Elf64_Ehdr, e_shstrndx), 2, 1);
        } else {
            put(f, offsetof(Elf32_Ehdr, e_shoff), 4, shoff);
            put(f, offsetof(Elf32_Ehdr, e_ehsize), 2, ehsize);
            put(f, offsetof(Elf32_Ehdr, e_shentsize), 2, shsize);
            put(f, offsetof(Elf32_Ehdr, e_shnum), 2, 3);
            put(f, offsetof(Elf32_Ehdr, e_shstrndx), 2, 1);
        }
        memcpy(f.data() + namesAt, names.data(), names.size());
        memcpy(f.data() + contentAt, content.data(), content.size());
        section(f, shoff + shsize, 1, SHT_STRTAB, namesAt, names.size());
        section(f, shoff + 2 * shsize, 11, SHT_PROGBITS, contentAt, content.size());
        return f;
    }

    void put(std::string& f, size_t at, int n, uint64_t v) const {
        // Takes the value from its lowest byte up and stores it forwards or backwards: 0x0102 in
        // two bytes becomes 02 01 in little-endian and 01 02 in big-endian files, whatever the
        // byte order of the host.
        for (int i = 0; i < n; i++) f[at + (big ? n - 1 - i : i)] = static_cast<char>(v >> (8 * i));
    }
    void section(std::string& f, size_t at, uint32_t nm, uint32_t type, uint64_t off, uint64_t size) const {
        // Offset and size take 8 bytes in a 64-bit section header but 4 in a 32-bit one, and their
        // positions differ.
        if (is64) {
            put(f, at + offsetof(Elf64_Shdr, sh_name), 4, nm);
            put(f, at + offsetof(Elf64_Shdr, sh_type), 4, type);
            put(f, at + offsetof(Elf64_Shdr, sh_offset), 8, off);
            put(f, at + offsetof(Elf64_Shdr, sh_size), 8, size);
        } else {
            put(f, at + offsetof(Elf32_Shdr, sh_name), 4, nm);
            put(f, at + offsetof(Elf32_Shdr, sh_type), 4, type);
            put(f, at + offsetof(Elf32_Shdr, sh_offset), 4, off);
            put(f, at + offsetof(Elf32_Shdr, sh_size), 4, size);
        }
    }
};

// A block is the magic with its version byte, the translation as text, then keys and values each
// ended by a zero byte, and an empty key at the end. The length of 48 is given because the text
// holds zero bytes. The literal is split after \xDF since the e that follows would otherwise be
// read as another hex digit.
const std::string kOtherBlock = std::string("K7VB\001" "0409 04b0\0" "CompanyName\0Other\0" "Umlaut\0gr\xF6\xDF" "er\0" "\0",
                                            5 + 10 + 18 + 14 + 1);

TEST(FileVersion, Elf32AndElf64InBothByteOrders) {
    k7test::ScratchRoot root;
    for (bool is64 : {false, true}) {
        for (bool big : {false, true}) {
            ElfFixture e;
            e.is64 = is64;
            e.big = big;
            e.content = kOtherBlock;
            // Each of the four variants overwrites the same file, so an answer kept from the round
            // before would show.
            root.write("Windows/app.dll", e.build());
            SCOPED_TRACE(std::string(is64 ? "ELF64" : "ELF32") + (big ? " big" : " little"));
            std::vector<unsigned char> block = readBlock(u"\\Windows\\app.dll");
            ASSERT_FALSE(block.empty());
            LPVOID p;
            UINT len;
            ASSERT_TRUE(VerQueryValueW(block.data(), u"\\VarFileInfo\\Translation", &p, &len));
            WORD tr[2];
            memcpy(tr, p, 4);
            // The translation is stored as text, so it must come out the same for both byte orders
            // of the file.
            EXPECT_EQ(tr[0], 0x0409);
            EXPECT_EQ(tr[1], 0x04B0);
            // The block spells the code page 04b0 in lower case; the query must match it all the
            // same.
            EXPECT_EQ(query(block, u"\\StringFileInfo\\040904B0\\CompanyName"), "Other");
            EXPECT_EQ(query(block, u"\\StringFileInfo\\040904B0\\Umlaut"), "gr\xF6\xDF" "er");
            EXPECT_EQ(query(block, u"\\StringFileInfo\\040704E4\\CompanyName"), "<none>");
        }
    }
}

TEST(FileVersion, MalformedFilesGiveNoBlock) {
    k7test::ScratchRoot root;
    ElfFixture good;
    good.content = kOtherBlock;
    const std::string base = good.build();
    // Finds the section table by counting back three headers from the end, where build() puts it:
    // 328 - 192 = 136.
    const size_t shoff = base.size() - 3 * sizeof(Elf64_Shdr);
    // Each case makes a file with one defect. A section that cannot be found by name gives
    // ERROR_RESOURCE_DATA_NOT_FOUND, an ELF structure that points outside the file
    // ERROR_BAD_EXE_FORMAT, and a section found with unusable content ERROR_INVALID_DATA.
    struct Case {
        const char* what;
        std::function<std::string()> make;
        DWORD error;
    } cases[] = {
        {"other section name", [] { ElfFixture e; e.name = ".k7vex"; e.content = kOtherBlock; return e.build(); },
         ERROR_RESOURCE_DATA_NOT_FOUND},
        {"prefix of the name", [] { ElfFixture e; e.name = ".k7ve"; e.content = kOtherBlock; return e.build(); },
         ERROR_RESOURCE_DATA_NOT_FOUND},
        {"truncated section table", [&] { return base.substr(0, base.size() - 10); }, ERROR_BAD_EXE_FORMAT},
        {"truncated header", [&] { return base.substr(0, 30); }, ERROR_BAD_EXE_FORMAT},
        {"no section table", [&] { std::string f = base; memset(&f[offsetof(Elf64_Ehdr, e_shoff)], 0, 8); return f; },
         ERROR_RESOURCE_DATA_NOT_FOUND},
        {"string table index too big", [&] { std::string f = base; f[offsetof(Elf64_Ehdr, e_shstrndx)] = 3; return f; },
         ERROR_BAD_EXE_FORMAT},
        {"huge section count", [&] { std::string f = base; f[offsetof(Elf64_Ehdr, e_shnum) + 1] = '\x7F'; return f; },
         ERROR_BAD_EXE_FORMAT},
        {"section beyond the file",
         [&] {
             std::string f = base;
             // Sets the fourth byte of the little-endian offset, which adds 0x10000000 and moves
             // the section 256 MiB out, far past the end of the file.
             f[shoff + 2 * sizeof(Elf64_Shdr) + offsetof(Elf64_Shdr, sh_offset) + 3] = '\x10';
             return f;
         },
         ERROR_BAD_EXE_FORMAT},
        {"name offset beyond the string table",
         [&] {
             std::string f = base;
             // Adds 0x10000 to the name offset 11, well past the 18 bytes of names. The section
             // then merely has no matching name, so the file counts as one without a block.
             f[shoff + 2 * sizeof(Elf64_Shdr) + offsetof(Elf64_Shdr, sh_name) + 2] = '\x01';
             return f;
         },
         ERROR_RESOURCE_DATA_NOT_FOUND},
        {"block without its last key",
         [] { ElfFixture e; e.content = kOtherBlock.substr(0, kOtherBlock.size() - 1); return e.build(); },
         ERROR_INVALID_DATA},
        {"value cut off", [] { ElfFixture e; e.content = kOtherBlock.substr(0, 30); return e.build(); },
         ERROR_INVALID_DATA},
        {"other magic", [] { ElfFixture e; e.content = "K7VB\002" + kOtherBlock.substr(5); return e.build(); },
         ERROR_INVALID_DATA},
        {"bad translation", [] { ElfFixture e; e.content = std::string("K7VB\0010407-04E4\0\0", 16); return e.build(); },
         ERROR_INVALID_DATA},
        {"empty section", [] { ElfFixture e; return e.build(); }, ERROR_INVALID_DATA},
    };
    for (const auto& c : cases) {
        root.write("Windows/bad.dll", c.make());
        SetLastError(ERROR_SUCCESS);
        // The handle is optional; a null pointer is accepted.
        EXPECT_EQ(GetFileVersionInfoSizeW(u"\\Windows\\bad.dll", nullptr), 0u) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
}

TEST(FileVersion, QueryRefusesForeignBlocksAndMissingArguments) {
    unsigned char junk[64] = {};
    // Values other than null and 0 show that a failed query clears both outputs.
    LPVOID p = reinterpret_cast<LPVOID>(1);
    UINT len = 9;
    EXPECT_FALSE(VerQueryValueW(junk, u"\\VarFileInfo\\Translation", &p, &len));
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_FALSE(VerQueryValueW(nullptr, u"\\VarFileInfo\\Translation", &p, &len));
    EXPECT_EQ(GetFileVersionInfoSizeW(nullptr, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
