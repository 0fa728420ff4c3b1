/*
 * Checks shared memory made with CreateFileMappingW and seen through MapViewOfFile, both inside
 * one process and between a parent and the children it runs with RunInChild. Parent and child find
 * each other by mapping name, within the scratch root that the fixture sets up. A child hands its
 * verdict back as a number, which the parent compares. Where it matters, GetLastError is read
 * right after a create, because a valid handle alone does not tell a new mapping from an existing
 * one.
 */
#include "plat/mapping.h"

#include <gtest/gtest.h>

#include <cstring>

#include "testutil.h"

namespace {

constexpr DWORD kSize = 64;

// INVALID_HANDLE_VALUE asks for memory with no file behind it. An existing name also yields a
// valid handle, with ERROR_ALREADY_EXISTS as the last error, so read that before another call
// overwrites it.
HANDLE createNamed(const char16_t* name, DWORD size = kSize, DWORD protect = PAGE_READWRITE) {
    return CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, protect, 0, size, name);
}

class MappingTest : public ::testing::Test {
protected:
    k7test::ScratchRoot root_{"map"};
};

TEST_F(MappingTest, NamedMappingIsSharedWithAnotherProcess) {
    HANDLE m = createNamed(u"K7DIALPARAMS");
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(ERROR_SUCCESS, GetLastError());
    auto* p = static_cast<char*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0, p[0]);
    snprintf(p, kSize, "from parent");

    int rc = k7test::RunInChild([] {
        HANDLE c = createNamed(u"K7DIALPARAMS");
        if (!c || GetLastError() != ERROR_ALREADY_EXISTS) return 1;
        auto* q = static_cast<char*>(MapViewOfFile(c, FILE_MAP_WRITE, 0, 0, kSize));
        if (!q || strcmp(q, "from parent") != 0) return 2;
        // The child's text starts at 32, well past the parent's 12 bytes, so both survive side by
        // side.
        snprintf(q + 32, 32, "from child");
        UnmapViewOfFile(q);
        CloseHandle(c);
        return 0;
    });
    EXPECT_EQ(0, rc);
    EXPECT_STREQ("from child", p + 32);

    // The same name again in this process is the same memory.
    HANDLE again = createNamed(u"K7DIALPARAMS");
    EXPECT_EQ(ERROR_ALREADY_EXISTS, GetLastError());
    // Length 8 at offset 16 covers bytes 16 to 23, so r[0] is p[16]. So small an offset is
    // expected to work here, though Windows itself wants multiples of its allocation granularity.
    auto* r = static_cast<char*>(MapViewOfFile(again, FILE_MAP_READ, 0, 16, 8));
    ASSERT_NE(nullptr, r);
    p[16] = 'Z';
    EXPECT_EQ('Z', r[0]);
    EXPECT_TRUE(UnmapViewOfFile(r));
    CloseHandle(again);
    EXPECT_TRUE(UnmapViewOfFile(p));
    CloseHandle(m);
}

TEST_F(MappingTest, ViewKeepsMappingAliveAndItStartsFreshAfterTheLastUser) {
    HANDLE m = createNamed(u"GSMBLK");
    auto* p = static_cast<char*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(nullptr, p);
    memcpy(p, "1234", 4);
    ASSERT_TRUE(CloseHandle(m));

    auto childSees = [](const char* want) {
        return k7test::RunInChild([want] {
            HANDLE c = createNamed(u"GSMBLK");
            bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
            auto* q = static_cast<char*>(MapViewOfFile(c, FILE_MAP_READ, 0, 0, 0));
            if (!q) return 9;
            bool same = memcmp(q, want, 4) == 0;
            // Two flags in one number: 2 for a mapping that had to be created, 4 for different
            // bytes. An old mapping with the wanted bytes gives 0, a new one with matching bytes
            // 2, and 9 cannot arise from the sum.
            return (existed ? 0 : 2) + (same ? 0 : 4);
        });
    };
    EXPECT_EQ(0, childSees("1234"));   // the view still holds it
    EXPECT_TRUE(UnmapViewOfFile(p));
    EXPECT_EQ(2, childSees("\0\0\0\0"));  // nobody holds it: fresh and zero-filled
}

TEST_F(MappingTest, UnnamedMappingsArePrivate) {
    HANDLE a = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
    HANDLE b = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(ERROR_SUCCESS, GetLastError());
    auto* pa = static_cast<char*>(MapViewOfFile(a, FILE_MAP_WRITE, 0, 0, 0));
    auto* pb = static_cast<char*>(MapViewOfFile(b, FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(pa, pb);
    pa[100] = 1;
    EXPECT_EQ(0, pb[100]);
    CloseHandle(a);
    pa[4095] = 2;  // still mapped: the view holds it
    EXPECT_TRUE(UnmapViewOfFile(pa));
    EXPECT_TRUE(UnmapViewOfFile(pb));
    CloseHandle(b);
}

TEST_F(MappingTest, BadRequestsFail) {
    struct {
        const char* what;
        HANDLE file;
        DWORD protect;
        DWORD size;
        DWORD err;
    } creates[] = {
        {"file handle", reinterpret_cast<HANDLE>(0x100), PAGE_READWRITE, 64, ERROR_NOT_SUPPORTED},
        {"size 0", INVALID_HANDLE_VALUE, PAGE_READWRITE, 0, ERROR_INVALID_PARAMETER},
        {"protection", INVALID_HANDLE_VALUE, 0x40, 64, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : creates) {
        // Clears the error so that a value left by the previous row cannot pass for this one.
        SetLastError(0);
        EXPECT_EQ(nullptr, CreateFileMappingW(c.file, nullptr, c.protect, 0, c.size, u"bad")) << c.what;
        EXPECT_EQ(c.err, GetLastError()) << c.what;
    }

    HANDLE ro = createNamed(u"ReadOnly", 64, PAGE_READONLY);
    ASSERT_NE(nullptr, ro);
    EXPECT_EQ(nullptr, MapViewOfFile(ro, FILE_MAP_WRITE, 0, 0, 0));
    EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
    // 60 + 8 = 68 runs past the 64 bytes of the mapping.
    EXPECT_EQ(nullptr, MapViewOfFile(ro, FILE_MAP_READ, 0, 60, 8));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    // The 1 is the high half of the offset, so this asks for a view 4 GiB in.
    EXPECT_EQ(nullptr, MapViewOfFile(ro, FILE_MAP_READ, 1, 0, 0));
    void* v = MapViewOfFile(ro, FILE_MAP_READ, 0, 0, 0);
    EXPECT_NE(nullptr, v);
    // An existing mapping cannot grow.
    EXPECT_EQ(nullptr, createNamed(u"ReadOnly", 128));
    EXPECT_TRUE(UnmapViewOfFile(v));
    EXPECT_FALSE(UnmapViewOfFile(v));
    EXPECT_FALSE(UnmapViewOfFile(nullptr));
    CloseHandle(ro);
    EXPECT_EQ(nullptr, MapViewOfFile(ro, FILE_MAP_READ, 0, 0, 0));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
}

TEST_F(MappingTest, TwoRootsStayApart) {
    HANDLE m = createNamed(u"K7DIALPARAMS");
    ASSERT_NE(nullptr, m);
    int rc = k7test::RunInChild([] {
        k7test::ScratchRoot other("map-other");
        // The parent still holds this name, so ERROR_SUCCESS instead of ERROR_ALREADY_EXISTS shows
        // that names are kept apart by root.
        HANDLE c = createNamed(u"K7DIALPARAMS");
        return c && GetLastError() == ERROR_SUCCESS ? 0 : 1;
    });
    EXPECT_EQ(0, rc);
    CloseHandle(m);
}

}  // namespace
