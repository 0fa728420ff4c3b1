/*
 * Checks the text layer: conversion between code page 1252, 16-bit text and UTF-8, the
 * printf-style formatter, the wide string functions and the code page calls. Characters outside
 * ASCII are written as escapes, so the expected values do not depend on the encoding of the
 * source. Bounded calls are tested for both the stored text and the returned length, because the
 * two differ when the buffer is short.
 */
#include "plat/text.h"

#include <gtest/gtest.h>

#include <string>

using k7::Format;
using k7::FormatW;
using k7::StrFormat;
using k7::StrFormatW;

TEST(Cp1252, EveryByteSurvivesTheWayThroughWideText) {
    std::string all;
    // Starts at 1 because 0 is the terminator. The range includes the bytes to which 1252 assigns
    // no character, and they must survive as well.
    for (int c = 1; c < 256; c++) all.push_back(static_cast<char>(c));
    std::u16string w = k7::Widen(all);
    ASSERT_EQ(w.size(), all.size());
    EXPECT_EQ(k7::Narrow(w), all);
}

TEST(Cp1252, KnownCodePoints) {
    // Each pair is checked in both directions. Between 0x80 and 0x9F the code page departs from
    // Latin-1, as with 0x80 for the euro sign; 0x81 and 0x9D have no character and keep their
    // value. From 0xA0 on, byte and code point are equal.
    struct Case {
        unsigned char byte;
        char16_t wide;
    } cases[] = {
        {0x41, u'A'},     {0x80, 0x20AC}, {0x8A, 0x0160}, {0x8C, 0x0152}, {0x8E, 0x017D}, {0x99, 0x2122},
        {0x9F, 0x0178},   {0x81, 0x0081}, {0x9D, 0x009D}, {0xA0, 0x00A0}, {0xC4, 0x00C4}, {0xDF, 0x00DF},
        {0xE4, 0x00E4},   {0xFF, 0x00FF},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(k7::Cp1252ToWide(c.byte), c.wide) << int(c.byte);
        EXPECT_EQ(k7::WideToCp1252(c.wide), c.byte) << int(c.byte);
    }
    // Nothing in 1252 for these.
    EXPECT_EQ(k7::WideToCp1252(0x4E2D), '?');
    EXPECT_EQ(k7::WideToCp1252(0x0100), '?');
    // The expected literal is split after \xDF because a hex escape swallows all hex digits that
    // follow, and the next letter is an e.
    EXPECT_EQ(k7::Narrow(u"gr\u00F6\u00DFer \u20AC"), "gr\xF6\xDF" "er \x80");
}

TEST(Cp1252, BoundedCopiesStayTerminated) {
    WCHAR w[4];
    // The size includes the terminator, the result does not: 4 units hold three of the six
    // characters.
    EXPECT_EQ(k7::WidenInto("abcdef", w, 4), 3u);
    EXPECT_EQ(std::u16string(w), u"abc");
    EXPECT_EQ(k7::WidenInto(nullptr, w, 4), 0u);
    EXPECT_EQ(w[0], 0);
    char n[3];
    EXPECT_EQ(k7::NarrowInto(u"\u00C4xyz", n, sizeof n), 2u);
    EXPECT_STREQ(n, "\xC4x");
    EXPECT_EQ(k7::NarrowInto(u"abc", n, 0), 0u);
}

TEST(Utf8, RoundTripAndForeignBytes) {
    // The last character lies above U+FFFF, so it is a surrogate pair in wide text and must become
    // one sequence of four bytes, not two of three.
    std::u16string w = u"\u00C4rger \u20AC \U0001F600";
    std::string u = k7::WideToUtf8(w);
    EXPECT_EQ(u, "\xC3\x84rger \xE2\x82\xAC \xF0\x9F\x98\x80");
    EXPECT_EQ(k7::Utf8ToWide(u), w);
    // A file name that is not UTF-8 is read as the controller's own 8-bit text.
    EXPECT_EQ(k7::Utf8ToWide("\xC4rger"), u"\u00C4rger");
    EXPECT_EQ(k7::Utf8ToWide("\x80"), u"\u20AC");
    // Two of the three bytes of a euro sign are no valid sequence, so each is read as 1252: E2 as
    // U+00E2 and 82 as U+201A.
    EXPECT_EQ(k7::Utf8ToWide("ab\xE2\x82"), u"ab\u00E2\u201A");  // cut short
}

// In a narrow format %s and %a take 8-bit text and %S takes wide text; %a is thus not the
// hexadecimal float of standard C. I64 marks a 64-bit argument.
TEST(Formatter, Conversions) {
    struct Case {
        std::string got, want;
    } cases[] = {
        {StrFormat("%d|%i|%u", -42, 7, 4000000000u), "-42|7|4000000000"},
        {StrFormat("%x|%X|%08x|%#x|%#o|%o", 0xbeefu, 0xbeefu, 0x1234u, 255u, 8u, 8u), "beef|BEEF|00001234|0xff|010|10"},
        {StrFormat("[%5d][%-5d][%05d][%+d][% d][%+05d]", 42, 42, -42, 42, 42, 42), "[   42][42   ][-0042][+42][ 42][+0042]"},
        {StrFormat("[%.3d][%8.3d][%.0d][%#010x]", 5, -5, 0, 0xabu), "[005][    -005][][0x000000ab]"},
        {StrFormat("[%-20s][%20s][%.2s][%-4.1s]", "left", "right", "abc", "xyz"),
         "[left                ][               right][ab][x   ]"},
        {StrFormat("[%*d][%-*d][%.*s][%*d]", 4, 1, 4, 2, 2, "abc", -3, 9), "[   1][2   ][ab][9  ]"},
        {StrFormat("%s %S %a", "n\xE4rrow", u"w\u00E4de", "\x80uro"), "n\xE4rrow w\xE4" "de \x80uro"},
        {StrFormat("[%c][%3c][%-3c][%C]", 'a', 'b', 'c', u'\u00C4'), "[a][  b][c  ][\xC4]"},
        {StrFormat("[%5.2f][%-8.3f][%08.2f][%.0f][%e][%g]", 3.14159, 2.5, -1.5, 2.5, 1e10, 0.0001),
         "[ 3.14][2.500   ][-0001.50][2][1.000000e+10][0.0001]"},
        {StrFormat("%I64d|%I64u|%lld|%llx|%I64X", -1234567890123LL, 18446744073709551615ULL, 9000000000LL,
                   0x123456789aULL, 0xabcdef012345ULL),
         "-1234567890123|18446744073709551615|9000000000|123456789a|ABCDEF012345"},
        {StrFormat("%hd|%hu|%hhd|%hx", 70000, 70000, 300, 0x12345), "4464|4464|44|2345"},
        {StrFormat("100%% %5%|%q|%", 1), "100% %|%q|"},
        {StrFormat("%s|%S", static_cast<const char*>(nullptr), static_cast<const WCHAR*>(nullptr)), "(null)|(null)"},
    };
    // Short sizes keep the low bits: 70000 - 65536 = 4464 for h, 300 - 256 = 44 for hh. A negative
    // width passed for a star means left-aligned, so -3 with 9 gives the digit and two blanks. An
    // unknown conversion such as %q is copied as it stands.
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// The controller's long is 32 bits: LONG and DWORD go with %ld / %lu. Passing more than the
// registers take puts some of them on the stack, where the upper half is not defined either.
TEST(Formatter, LongIsThirtyTwoBits) {
    LONG v = -5;
    DWORD d = 0xFFFFFFFFu;
    EXPECT_EQ(StrFormat("%ld %lu %lx %ld %ld %ld %ld %ld %ld", v, d, d, v, v, v, v, v, v),
              "-5 4294967295 ffffffff -5 -5 -5 -5 -5 -5");
    // The smallest value is written as a subtraction because 2147483648 does not fit an int
    // literal.
    EXPECT_EQ(StrFormat("%li|%5ld|%-5lu|", LONG(-2147483647 - 1), LONG(12), DWORD(7)), "-2147483648|   12|7    |");
}

TEST(Formatter, WideFormat) {
    WCHAR buf[128];
    // In a wide format the letters change sides: %s and %c take wide arguments, %S and %C 8-bit
    // ones, while %a remains 8-bit. 2.25 is an exact tie and rounds to the even digit, 2.2.
    int n = FormatW(buf, 128, u"%s|%S|%a|%c|%C|%-6s|%5.1f|%08X|%d", u"w\u20AC", "n\x80", "a\xE4", u'\u0160', 'b',
                    u"ab", 2.25, 0xBEEFu, -1);
    std::u16string want = u"w\u20AC|n\u20AC|a\u00E4|\u0160|b|ab    |  2.2|0000BEEF|-1";
    EXPECT_EQ(std::u16string(buf), want);
    EXPECT_EQ(n, static_cast<int>(want.size()));
    EXPECT_EQ(StrFormatW(u"%ls+%hs", u"x", "y"), u"x+y");
}

TEST(Formatter, TruncationKeepsTerminatorAndFullLength) {
    char b[6];
    // The result is the length of the whole text, hello-12345 with 11 characters, though only five
    // and the terminator fit. A caller can detect truncation by comparing it with the size.
    EXPECT_EQ(Format(b, sizeof b, "%s-%d", "hello", 12345), 11);
    EXPECT_STREQ(b, "hello");
    EXPECT_EQ(Format(b, 1, "abc"), 3);
    EXPECT_STREQ(b, "");
    // With no buffer and size 0 the call only measures.
    EXPECT_EQ(Format(nullptr, 0, "%08x", 1u), 8);
    char z[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(Format(z, sizeof z, "%-10s", "ab"), 10);
    EXPECT_STREQ(z, "ab ");
    EXPECT_EQ(Format(z, sizeof z, "%5.2f", 3.14159), 5);
    EXPECT_STREQ(z, " 3.");
    WCHAR w[3];
    EXPECT_EQ(FormatW(w, 3, u"%S", "\xC4\xD6\xDC"), 3);
    EXPECT_EQ(std::u16string(w), u"\u00C4\u00D6");
}

TEST(Formatter, LongOutputs) {
    std::string big(1000, 'x');
    EXPECT_EQ(StrFormat("<%s>", big.c_str()), "<" + big + ">");
    EXPECT_EQ(StrFormat("%600d", 1).size(), 600u);
    // The three characters of 1.5 are padded with 697 blanks, which is why the check looks at
    // position 697.
    std::string f = StrFormat("%700.1f", 1.5);
    EXPECT_EQ(f.size(), 700u);
    EXPECT_EQ(f.substr(697), "1.5");
    std::u16string wbig(300, u'\u00E4');
    EXPECT_EQ(StrFormatW(u"%s!", wbig.c_str()), wbig + u"!");
    // A width beyond any buffer is refused rather than overflowing the count.
    char b[8];
    EXPECT_LT(Format(b, sizeof b, "%99999999999d", 1), 100000000);
}

TEST(WideLib, StringFunctions) {
    WCHAR buf[16];
    wcscpy(buf, u"abc");
    wcscat(buf, u"def");
    EXPECT_EQ(wcslen(buf), 6u);
    EXPECT_EQ(std::u16string(buf), u"abcdef");
    WCHAR n[5];
    // The copy fills the rest of the count with zeros, so the last unit is 0 too.
    wcsncpy(n, u"xy", 5);
    EXPECT_EQ(n[2], 0);
    EXPECT_EQ(n[4], 0);
    EXPECT_LT(wcscmp(u"abc", u"abd"), 0);
    // The order follows the code unit values, not a dictionary, so U+00E4 comes after z.
    EXPECT_GT(wcscmp(u"\u00E4", u"z"), 0);
    EXPECT_EQ(wcsncmp(u"abcX", u"abcY", 3), 0);
    EXPECT_EQ(wcschr(buf, u'd') - buf, 3);
    EXPECT_EQ(wcschr(buf, u'q'), nullptr);
    // A search for 0 finds the terminator, at index 6 after six characters.
    EXPECT_EQ(wcschr(buf, 0) - buf, 6);
    const WCHAR* path = u"\\VarnFlash\\sys.ini";
    EXPECT_EQ(wcsrchr(path, u'\\') - path, 10);
    EXPECT_EQ(wcsstr(path, u"Flash") - path, 5);
    EXPECT_EQ(wcsstr(path, u"flash"), nullptr);
    EXPECT_EQ(wcsstr(path, u""), path);
}

TEST(WideLib, CaseFoldingKnowsCp1252Letters) {
    // U+0178 and U+00FF are one letter although they lie far apart. U+00D7 and U+00F7 differ by
    // 0x20 just as letter pairs do, but they are signs and must stay different.
    struct Case {
        const WCHAR* a;
        const WCHAR* b;
        bool equal;
    } cases[] = {
        {u"VarnFlash", u"varnflash", true},  {u"\u00C4rger", u"\u00E4RGER", true},
        {u"\u00D6\u00DC", u"\u00F6\u00FC", true}, {u"\u0160\u0152\u017D\u0178", u"\u0161\u0153\u017E\u00FF", true},
        {u"\u00DF", u"\u00DF", true},        {u"\u00D7", u"\u00F7", false},  // multiply / divide signs
        {u"\u00DF", u"\u00FF", false},       {u"abc", u"abcd", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(_wcsicmp(c.a, c.b) == 0, c.equal) << k7::WideToUtf8(c.a) << " " << k7::WideToUtf8(c.b);
        EXPECT_EQ(_wcsicmp(c.b, c.a) == 0, c.equal);
    }
    EXPECT_LT(_wcsicmp(u"abc", u"ABD"), 0);
    EXPECT_EQ(_wcsnicmp(u"COM1:", u"com2:", 3), 0);
    EXPECT_NE(_wcsnicmp(u"COM1:", u"com2:", 4), 0);
    EXPECT_EQ(towupper16(u'\u00FF'), u'\u0178');
    EXPECT_EQ(towlower16(u'\u0178'), u'\u00FF');
    // Code page 1252 has no capital for U+00DF or U+00B5, so both come back unchanged.
    EXPECT_EQ(towupper16(u'\u00DF'), u'\u00DF');
    EXPECT_EQ(towupper16(u'\u00B5'), u'\u00B5');
}

TEST(CodePageCalls, Sizes) {
    // Size query counts the terminator when the length is -1.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "gr\xF6\xDF", -1, nullptr, 0), 5);
    // An explicit length converts just that many bytes and adds no terminator, hence 2 and not 3.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "gr\xF6\xDF", 2, nullptr, 0), 2);
    WCHAR w[5];
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "gr\xF6\x80", -1, w, 5), 5);
    EXPECT_EQ(std::u16string(w), u"gr\u00F6\u20AC");
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "toolong", -1, w, 5), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    SetLastError(0);
    // A negative size is refused, and so is a null buffer with a size other than 0.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, w, -1), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, nullptr, 4), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"\u20ACx", -1, nullptr, 0, nullptr, nullptr), 3);
    char n[8];
    // Starts as TRUE so that the check below proves the call clears it. The question mark in the
    // source is a real character and must not count as a replacement.
    BOOL used = TRUE;
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"\u20AC?", -1, n, 8, nullptr, &used), 3);
    EXPECT_STREQ(n, "\x80?");
    EXPECT_FALSE(used);
    // The length of 3 leaves the output without a terminator, so the comparison builds its string
    // from exactly three bytes.
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"a\u4E2Db", 3, n, 8, "#", &used), 3);
    EXPECT_EQ(std::string(n, 3), "a#b");
    EXPECT_TRUE(used);
    SetLastError(0);
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"abcdef", -1, n, 3, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"abc", -1, n, -2, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}
