/*
 * Checks CColVal from text to stored bytes and back, then its absent state, ordering, buffer
 * handling and cut output. Tables of cases drive parsing and ordering; single assertions cover the
 * rest. Values keep a bare pointer to their column definition, so each test declares Cols first
 * and it outlives them. Expected texts, log lines and byte patterns are exact, so a change of
 * wording or layout shows up here.
 */
#include "storage/colval.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "storage/coldef.h"
#include "storage/test_support.h"

namespace {

struct Cols {
    CColDef n{nullptr, 0}, i{nullptr, 1}, f{nullptr, 2}, f2{nullptr, 3}, f0{nullptr, 4}, dt{nullptr, 5},
        a{nullptr, 6};
    Cols() {
        n.SetType(BT_NUMBER);
        i.SetType(BT_INTEGER);
        f.SetType(BT_FLOAT, -1);
        f2.SetType(BT_FLOAT, 2);
        f0.SetType(BT_FLOAT, 0);
        dt.SetType(BT_DATETIME);
        a.SetType(BT_STRING);
    }
};

std::string Text(const CColVal& v) {
    char buf[CColVal::kTextRoom];
    v.GetText(buf, sizeof buf);
    return buf;
}

TEST(ColVal, ParseAndTextForms) {
    Cols c;
    struct Case {
        CColDef* col;
        const char* in;
        bool ok;
        // What GetText gives after SetVal, even after a failed one. -5 in a BT_NUMBER wraps to
        // 4294967296 - 5 = 4294967291.
        const char* text;
        const char* message;  // error line, if any
    } cases[] = {
        {&c.i, "12", true, "12", nullptr},
        {&c.i, " 12", true, "12", nullptr},
        {&c.i, "-2147483648", true, "-2147483648", nullptr},
        {&c.i, "12 ", false, "null", "*** Tabsrv: BT_INTEGER sscanf error:  12 "},
        {&c.i, "12a", false, "null", "*** Tabsrv: BT_INTEGER sscanf error:  12a"},
        {&c.i, "", false, "null", "*** Tabsrv: BT_INTEGER sscanf error:  "},
        {&c.i, "null", false, "null", "*** Tabsrv: BT_INTEGER sscanf error:  null"},
        {&c.i, "2147483648", false, "null", "*** Tabsrv: BT_INTEGER sscanf error:  2147483648"},
        {&c.i, "010", true, "10", nullptr},
        {&c.n, "7", true, "7", nullptr},
        {&c.n, "-5", true, "4294967291", nullptr},
        {&c.n, "x", false, "0", "*** Tabsrv: BT_NUMBER sscanf error:  x"},
        {&c.f2, "3.14159", true, "3.14", nullptr},
        {&c.f, "3.14159", true, "3.141590", nullptr},
        {&c.f0, "3.14159", true, "3.141590118408203125", nullptr},
        {&c.f0, "1.5", true, "1.500000", nullptr},
        {&c.f0, "0.1", true, "0.100000001490116119384765625", nullptr},
        {&c.f2, "-1e2", true, "-100.00", nullptr},
        {&c.f2, "1,5", false, "null", "*** Tabsrv: BT_FLOAT sscanf error"},
        {&c.f2, "", false, "null", "*** Tabsrv: BT_FLOAT sscanf error"},
        {&c.dt, "2005.06.03.14.22.08", true, "2005.06.03.14.22.08", nullptr},
        {&c.dt, "2005.06.03.14.22.08.", true, "2005.06.03.14.22.08", nullptr},
        {&c.dt, "2005.06.03.14.22.08..", false, "null", nullptr},
        {&c.dt, "2005.6.03.14.22.08", false, "null", nullptr},
        {&c.dt, "05.06.03.14.22.08", false, "null", nullptr},
        {&c.dt, "2005.06.03.14.22", false, "null", nullptr},
        {&c.dt, "2005.06.03.14.2x.08", false, "null", "*** Tabsrv: getWORD sscanf error"},
        {&c.dt, "2005.02.30.00.00.00", false, "null", "*** Tabsrv: SystemTimeToFileTime failed"},
        {&c.dt, "2005.13.01.00.00.00", false, "null", "*** Tabsrv: SystemTimeToFileTime failed"},
        {&c.a, "Hallo Welt", true, "Hallo Welt", nullptr},
        {&c.a, "", true, "", nullptr},
    };
    for (const auto& k : cases) {
        thtest::DebugLines dbg;
        CColVal v(k.col);
        EXPECT_EQ(v.SetVal(k.in), k.ok) << k.in;
        EXPECT_EQ(Text(v), k.text) << k.in;
        // A BT_NUMBER has no absent state: after a failed parse it reads 0 and still counts as
        // set.
        if (!k.ok && k.col->GetType() != BT_NUMBER) {
            EXPECT_FALSE(v.IsSet()) << k.in;
        }
        if (k.message) {
            EXPECT_TRUE(dbg.HasLine(k.message)) << k.in << " logged " << (dbg.lines.empty() ? "" : dbg.lines[0]);
        } else {
            EXPECT_TRUE(dbg.lines.empty()) << k.in << ": " << dbg.lines[0];
        }
    }
}

TEST(ColVal, BinaryForms) {
    Cols c;
    CColVal n(&c.n, "-5"), i(&c.i, "-2"), dt(&c.dt, "1601.01.01.00.00.01");
    // -5 as 32 bits is 0xFFFFFFFB, low byte first; the other four bytes are left unchecked.
    const BYTE nb[4] = {0xFB, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(memcmp(n.GetData(), nb, 4), 0);
    // -2 is 0xFFFFFFFE in the first half; the 1 in the second half is what a set integer carries.
    const BYTE ib[8] = {0xFE, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0};
    EXPECT_EQ(memcmp(i.GetData(), ib, 8), 0);
    // The count is 0x989680, low byte first: one second past the 1601 start of FILETIME.
    const BYTE db[8] = {0x80, 0x96, 0x98, 0, 0, 0, 0, 0};  // 10 000 000 x 100 ns
    EXPECT_EQ(memcmp(dt.GetData(), db, 8), 0);

    CColVal copy(&c.i);
    EXPECT_TRUE(copy.SetData(ib));
    EXPECT_EQ(Text(copy), "-2");
    CColVal text(&c.a);
    EXPECT_TRUE(text.SetData("raw"));
    EXPECT_STREQ(text.GetStr(), "raw");
}

TEST(ColVal, AbsentValues) {
    Cols c;
    CColVal n(&c.n), i(&c.i), f(&c.f), dt(&c.dt), a(&c.a);
    EXPECT_TRUE(n.IsSet());
    EXPECT_TRUE(a.IsSet());
    EXPECT_FALSE(i.IsSet());
    EXPECT_FALSE(f.IsSet());
    EXPECT_FALSE(dt.IsSet());
    EXPECT_EQ(Text(n), "0");
    EXPECT_EQ(Text(dt), "null");
    EXPECT_TRUE(i.SetVal(nullptr));

    CColVal i2(&c.i), zero(&c.i, "0");
    // Absent equals absent, yet differs from 0 under IsEqual; Compare goes through Order, where an
    // absent integer ranks as 0.
    EXPECT_TRUE(i.IsEqual(&i2));
    EXPECT_FALSE(i.IsEqual(&zero));
    EXPECT_TRUE(i.Compare(&zero, OP_EQ));
    CColVal null(nullptr);
    EXPECT_FALSE(null.IsSet());
}

// Order need not flip its sign when the operands are swapped: nan against 1 gives -1 both ways. An
// absent date ranks with 1601.01.01.00.00.00, whose tick count is 0.
TEST(ColVal, Ordering) {
    Cols c;
    struct Case {
        CColDef* col;
        const char* a;
        const char* b;
        int order;
    } cases[] = {
        {&c.n, "-5", "7", 1},  // unsigned
        {&c.i, "-5", "7", -1},
        {&c.i, "3", "3", 0},
        {&c.f, "-0.5", "0.25", -1},
        {&c.f, "nan", "1", -1},
        {&c.f, "1", "nan", -1},
        {&c.dt, "2005.06.03.14.22.08", "2005.06.03.14.22.09", -1},
        {&c.a, "abc", "ABC", 1},
        {&c.a, "B", "a", -1},
        {&c.a, "abc", "abd", -1},
        {&c.a, "ab", "abc", -1},
        {&c.a, "\xE4", "z", 1},  // unsigned bytes
        {&c.i, nullptr, "0", 0},
        {&c.dt, nullptr, "1601.01.01.00.00.00", 0},
    };
    for (const auto& k : cases) {
        CColVal a(k.col, k.a), b(k.col, k.b);
        EXPECT_EQ(a.Order(&b), k.order) << (k.a ? k.a : "null") << " " << k.b;
        // The six operators follow from the sign of Order: for -1, NE, LT and LE hold while EQ, GT
        // and GE do not.
        EXPECT_EQ(a.Compare(&b, OP_EQ), k.order == 0);
        EXPECT_EQ(a.Compare(&b, OP_NE), k.order != 0);
        EXPECT_EQ(a.Compare(&b, OP_LT), k.order < 0);
        EXPECT_EQ(a.Compare(&b, OP_GT), k.order > 0);
        EXPECT_EQ(a.Compare(&b, OP_LE), k.order <= 0);
        EXPECT_EQ(a.Compare(&b, OP_GE), k.order >= 0);
        EXPECT_FALSE(a.Compare(&b, 7));
        EXPECT_FALSE(a.Compare(&b, 0));
    }
    CColDef odd(nullptr, 0);
    odd.SetType(9);
    CColVal x(&odd), y(&odd);
    EXPECT_EQ(x.Order(&y), 0);
}

// With a text on one side the printed forms are compared, so 12 sorts before 13 by its second
// character. IsEqual, CopyVal and SetColDef do no such conversion and refuse a differing type.
TEST(ColVal, TextAgainstNumberComparesTextForms) {
    Cols c;
    CColVal text(&c.a, "12"), num(&c.i, "12"), other(&c.i, "13");
    EXPECT_TRUE(text.Compare(&num, OP_EQ));
    EXPECT_TRUE(num.Compare(&text, OP_EQ));
    EXPECT_TRUE(text.Compare(&other, OP_LT));
    EXPECT_FALSE(text.IsEqual(&num));
    CColVal t2(&c.a);
    EXPECT_FALSE(t2.CopyVal(&num));
    EXPECT_FALSE(t2.SetColDef(&c.i));
}

TEST(ColVal, TextBuffer) {
    Cols c;
    CColVal v(&c.a);
    EXPECT_EQ(v.GetBufSize(), 0);
    EXPECT_STREQ(v.GetStr(), "");
    EXPECT_TRUE(v.SetStr(std::string(40, 'x').c_str()));
    EXPECT_EQ(v.GetBufSize(), 41);
    const char* buf = v.GetStr();
    EXPECT_TRUE(v.SetStr("0123456789"));
    EXPECT_EQ(v.GetBufSize(), 41);
    EXPECT_EQ(v.GetStr(), buf);
    EXPECT_TRUE(v.SetStr(std::string(50, 'y').c_str()));
    EXPECT_EQ(v.GetBufSize(), 51);
    // Null is refused but still empties the value; the buffer is kept for later texts.
    EXPECT_FALSE(v.SetStr(nullptr));
    EXPECT_STREQ(v.GetStr(), "");
    EXPECT_EQ(v.GetBufSize(), 51);

    CColVal s(&c.a, "hello");
    // Six bytes would do; a first buffer gets at least 32.
    EXPECT_EQ(s.GetBufSize(), 32);
    // 70001 bytes exceed what the WORD size can express (65535); the refusal also drops the
    // earlier text.
    EXPECT_FALSE(s.SetStr(std::string(70000, 'z').c_str()));
    EXPECT_STREQ(s.GetStr(), "");

    CColVal num(&c.i);
    EXPECT_FALSE(num.SetStr("1"));
    EXPECT_STREQ(num.GetStr(), "");

    CColVal copy(&c.a);
    EXPECT_TRUE(copy.CopyVal(&v));
    EXPECT_STREQ(copy.GetStr(), v.GetStr());
    // Each value owns its buffer, so a copy must not share the pointer.
    EXPECT_NE(copy.GetStr(), v.GetStr());
}

TEST(ColVal, ShortOutputBuffer) {
    Cols c;
    CColVal v(&c.a, "abcdef");
    char out[4];
    EXPECT_EQ(v.GetText(out, sizeof out), 3);
    EXPECT_STREQ(out, "abc");
    CColVal f(&c.f0, "3e38");
    char big[CColVal::kTextRoom];
    // 39 digits, the point and six decimals make 46.
    EXPECT_GT(f.GetText(big, sizeof big), 45);
}

}  // namespace
