#include "server/textfile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil.h"

namespace {

// All tokens of the text, a line end written as "|".
std::string Tokens(const std::string& text, size_t size = 64) {
    CTextFile f;
    f.SetText(text.data(), text.size());
    std::string out;
    std::vector<char> buf(size);
    for (int guard = 0; !f.AtEnd() && guard < 100; ++guard) {
        f.GetToken(buf.data(), size);
        if (buf[0]) {
            out += "[" + std::string(buf.data()) + "]";
        } else {
            out += "|";
            f.NextLine();
        }
    }
    return out;
}

TEST(TextFile, TokenRules) {
    struct Case {
        const char* text;
        const char* tokens;
    } cases[] = {
        {"TABLE IP Log 100 80\r\n", "[TABLE][IP][Log][100][80]|"},
        {"  a\tb  \r\n\r\nc\r\n", "[a][b]||[c]|"},
        // quoted: blanks and LF taken, the closing quote starts a new quoted token
        {"ITEM X A Y \"DHallo Welt\";\r\n", "[ITEM][X][A][Y][DHallo Welt][;]|"},
        {"\"a\nb\" x\r\n", "[a\nb][ x]|"},
        // bytes 128..255 and control bytes count as blanks
        {"ab\xE4 c\x01" "d\r\n", "[ab][c][d]|"},
        // without CR the end of a line is not seen
        {"TABLE T\nITEM A I Y\n", "[TABLE][T][ITEM][A][I][Y]|"},
        {"x", "[x]"},
    };
    for (const auto& c : cases) EXPECT_EQ(Tokens(c.text), c.tokens) << c.text;
}

TEST(TextFile, TokenSizeLeavesTheRestForTheNextCall) {
    EXPECT_EQ(Tokens("abcdefgh\r\n", 4), "[abc][def][gh]|");
    EXPECT_EQ(Tokens("\"abcdef\"\r\n", 4), "[abc][def]|");  // the rest of the quote is a word
}

TEST(TextFile, TokenAtLineEndStaysThere) {
    CTextFile f;
    std::string t = "a\r\nb\r\n";
    f.SetText(t.data(), t.size());
    char buf[8];
    f.GetToken(buf, sizeof buf);
    EXPECT_STREQ(buf, "a");
    f.GetToken(buf, sizeof buf);
    EXPECT_STREQ(buf, "");
    f.GetToken(buf, sizeof buf);
    EXPECT_STREQ(buf, "");
    f.NextLine();
    f.GetToken(buf, sizeof buf);
    EXPECT_STREQ(buf, "b");
}

TEST(TextFile, ScanningEndsAtZeroByte) {
    std::string t("a b\0c d\r\n", 9);
    EXPECT_EQ(Tokens(t), "[a][b]");
}

TEST(TextFile, OpenReadsWholeFile) {
    k7test::ScratchRoot root;
    root.write("VarnFlash/DBSchema.txt", "DIR_DATA \\VarnFlash\r\n");
    CTextFile f;
    ASSERT_TRUE(f.Open("\\varnflash\\dbschema.txt"));
    char buf[64];
    f.GetToken(buf, sizeof buf);
    EXPECT_STREQ(buf, "DIR_DATA");
    f.GetToken(buf, sizeof buf);
    EXPECT_STREQ(buf, "\\VarnFlash");
    EXPECT_FALSE(f.Open("VarnFlash\\missing.txt"));
    EXPECT_TRUE(f.AtEnd());
    EXPECT_FALSE(f.Open(std::string(65, 'a').c_str()));
}

}  // namespace
