/*
 * Checks the string helpers with literal inputs and the file helpers on a scratch root. The date
 * test sends one time through FormatDateText directly and through a FILETIME and back, expecting
 * the same text both times. The file test works in sequence: the copy has to succeed before its
 * source is deleted.
 */
#include "server/strutil.h"

#include <gtest/gtest.h>

#include "plat/files.h"
#include "plat/text.h"
#include "testutil.h"

namespace {

TEST(StrUtil, Comparisons) {
    EXPECT_TRUE(StrEqual("IP", "IP"));
    EXPECT_FALSE(StrEqual("IP", "ip"));
    EXPECT_TRUE(StrEqualNoCase("Zugriff", "ZUGRIFF"));
    EXPECT_FALSE(StrEqualNoCase("Zug", "Zugriff"));
    EXPECT_FALSE(StrEqualNoCase("Zugriff", "Zug"));
    EXPECT_TRUE(StrEqualNoCaseN("#COUNT IP", "#count", 6));
    EXPECT_FALSE(StrEqualNoCaseN("#CO", "#count", 6));
    // Both texts end before the count of 6 is reached, and ending together counts as equal.
    EXPECT_TRUE(StrEqualNoCaseN("ab", "AB", 6));
}

TEST(StrUtil, CopyField) {
    char out[6];
    EXPECT_EQ(CopyField("a;bcd;;e", ';', 1, out, sizeof out), 3);
    EXPECT_STREQ(out, "bcd");
    EXPECT_EQ(CopyField("a;bcd;;e", ';', 2, out, sizeof out), 0);
    EXPECT_EQ(CopyField("a;bcd;;e", ';', 3, out, sizeof out), 1);
    EXPECT_STREQ(out, "e");
    EXPECT_EQ(CopyField("a;bcd", ';', 2, out, sizeof out), -1);
    EXPECT_EQ(CopyField("a;bcdefgh", ';', 1, out, sizeof out), -1);  // 6 characters need 7 bytes
    EXPECT_EQ(CopyField("a;bcdef", ';', 1, out, sizeof out), 5);
}

TEST(StrUtil, DateText) {
    // The third value is the day of the week, which SystemTimeToFileTime ignores; the day is 3.
    SYSTEMTIME st{2005, 6, 0, 3, 14, 22, 8, 0};
    char out[kDateTextSize];
    FormatDateText(st, out, sizeof out);
    EXPECT_STREQ(out, "2005.06.03.14.22.08");
    FILETIME ft;
    ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
    ASSERT_TRUE(FormatFileTime(ft, out, sizeof out));
    EXPECT_STREQ(out, "2005.06.03.14.22.08");
}

TEST(StrUtil, DeleteAndCopyFiles) {
    k7test::ScratchRoot root;
    root.write("VarnFlash/pwfileoff", "user\r\npass\r\n");
    root.write("VarnFlash/pwfile", "old");
    EXPECT_TRUE(CopyFile8("\\VarnFlash\\pwfileoff", "\\VarnFlash\\pwfile"));
    EXPECT_EQ(root.read("VarnFlash/pwfile"), "user\r\npass\r\n");
    EXPECT_TRUE(DeleteFile8("\\VarnFlash\\pwfileoff"));
    EXPECT_FALSE(root.exists("VarnFlash/pwfileoff"));
    EXPECT_FALSE(DeleteFile8("\\VarnFlash\\pwfileoff"));
}

}  // namespace
