// Tokens of statement texts and the LIKE matcher.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/csql.h"

namespace {

// Collects tokens until getToken first returns false. The end of the text and a token that does
// not fit therefore look the same: both just end the list.
std::vector<std::string> Tokens(const std::string& text, size_t size = 64) {
    CSQL sql(nullptr);
    sql.SetParsePosition(text.c_str());
    std::vector<std::string> out;
    // A size of 0 still gets a one-byte buffer, so that data() is a usable pointer while getToken
    // is told 0.
    std::vector<char> buf(size ? size : 1);
    while (sql.getToken(buf.data(), size)) out.push_back(buf.data());
    return out;
}

using V = std::vector<std::string>;

// Each case gives a text and its full token list. Quotes and bars enclose literals, which come out
// without them; inside one, blanks and "%20" are kept. "<>" gives two tokens, since delimiters are
// single characters. A CR after a word is a token of its own, but one at the start of a token
// stays in it, as "\rx" shows.
TEST(SqlTokens, Rules) {
    struct {
        std::string text;
        V tokens;
    } cases[] = {
        {"SELECT a,b FROM T;", {"SELECT", "a", ",", "b", "FROM", "T", ";"}},
        {"(),;\"=<>", {"(", ")", ",", ";", "\"", "=", "<", ">"}},
        {"a<>=b", {"a", "<", ">", "=", "b"}},
        {"'x y' |it's| 'a|b' ''", {"x y", "it's", "a|b", ""}},
        {"'FROM'FROM", {"FROM", "FROM"}},
        {"SELECT%20*%20FROM%20T", {"SELECT", "*", "FROM", "T"}},
        {"a%20b %2 c%", {"a", "b", "%2", "c%"}},
        {"'a%20b'", {"a%20b"}},
        {"a\r\nb", {"a", "\r", "b"}},
        {"a\nb\tc", {"a", "b", "c"}},
        {"\rx", {"\rx"}},
        {"ab\xE4" "cd \xFC", {"ab", "cd"}},
        {"  ", {}},
        {"", {}},
        // an unterminated literal ends the tokens
        {"a 'bc", {"a"}},
        {"a |bc'", {"a"}},
    };
    for (const auto& c : cases) EXPECT_EQ(Tokens(c.text), c.tokens) << c.text;
}

// The size counts the terminator: with 4 bytes "abc" fits and "abcd" is refused, not cut. The
// quotes of a literal do not count, so 'abc' fits as well. With the default of 64 the longest word
// has 63 characters.
TEST(SqlTokens, SizeLimits) {
    EXPECT_EQ(Tokens("abc", 4), V{"abc"});
    EXPECT_EQ(Tokens("abcd", 4), V{});
    EXPECT_EQ(Tokens("'abc'", 4), V{"abc"});
    EXPECT_EQ(Tokens("'abcd'", 4), V{});
    // A delimiter needs two bytes, itself and the terminator.
    EXPECT_EQ(Tokens("(", 2), V{"("});
    EXPECT_EQ(Tokens("a", 1), V{});
    EXPECT_EQ(Tokens("a", 0), V{});
    EXPECT_EQ(Tokens(std::string(63, 'w')), V{std::string(63, 'w')});
    EXPECT_EQ(Tokens(std::string(64, 'w')), V{});
}

// The calls share one parse position, so their order matters.
TEST(SqlTokens, NextAndSkip) {
    CSQL sql(nullptr);
    std::string text = "select * from 'FROM' x";
    sql.SetParsePosition(text.c_str());
    // Keywords match whatever their case.
    EXPECT_TRUE(sql.nextTokenIs("SELECT"));
    EXPECT_FALSE(sql.nextTokenIs("x"));
    // Finds the unquoted word, so the position is then in front of the literal 'FROM'.
    EXPECT_TRUE(sql.skipToToken("FROM"));
    // The literal matches too, as a token does not show that it was quoted.
    EXPECT_TRUE(sql.skipToToken("from"));
    EXPECT_TRUE(sql.nextTokenIs("X"));
    // The x was consumed by the call before, so the search runs to the end and fails.
    EXPECT_FALSE(sql.skipToToken("x"));
}

// "#" stands for a digit, "_" for one character, "%" for any run including an empty one, "[...]"
// for a set with ranges, and "[!...]" for its complement. A set that is not closed, or a range
// without its end as in "[b-]", makes the match fail. The third argument of matchLike asks for
// exact case; without it "b" falls into A-C, but the bytes E4 and C4 stay different.
TEST(SqlLike, Patterns) {
    struct {
        const char* text;
        const char* pattern;
        bool match;
    } cases[] = {
        {"12abc", "1#%", true},    {"1a", "1#%", false},       {"1", "1#%", false},
        {"Bxx", "[!A-C]%", false}, {"bxx", "[!A-C]%", false},  {"Dxx", "[!A-C]%", true},
        {"abc", "a_c", true},      {"ac", "a_c", false},       {"abbc", "a_c", false},
        {"", "%", true},           {"", "", true},             {"a", "", false},
        {"", "_", false},          {"abc", "%%", true},        {"abc", "ABC", true},
        {"abc", "%c", true},       {"abc", "%b", false},       {"abc", "a%", true},
        {"mississippi", "%iss%ipp%", true},                    {"mississippi", "m%iss%s", false},
        {"abc", "a[bx]c", true},   {"axc", "a[b-d]c", false},  {"acc", "a[B-D]c", true},
        {"a-c", "a[!b]c", true},   {"abc", "a[!b]c", false},   {"abc", "a[bc", false},
        {"abc", "a[b-]c", false},  {"ab", "ab[", false},       {"a]", "a]", true},
        {"x%y", "x%y", true},      {"2005.06.03", "####.##.##", true},
        {"null", "NULL", true},    {"\xE4", "\xC4", false},    {"\xE4", "_", true},
    };
    for (const auto& c : cases) EXPECT_EQ(CSQL::matchLike(c.text, c.pattern, false), c.match) << c.text << " " << c.pattern;
    // With exact case, ranges are exact as well: "a" is outside A-C but inside a-c.
    EXPECT_FALSE(CSQL::matchLike("abc", "ABC", true));
    EXPECT_FALSE(CSQL::matchLike("abc", "[A-C]bc", true));
    EXPECT_TRUE(CSQL::matchLike("abc", "[a-c]bc", true));
    // A null text matches nothing, not even "%".
    EXPECT_FALSE(CSQL::matchLike(nullptr, "%", false));
}

// Many "%" against a long text that almost matches: answered at once, not after trying every split.
TEST(SqlLike, ManyWildcardsStayCheap) {
    // 60 times "%a" can be laid over 259 letters in a vast number of ways, and the "b" at the end
    // makes every one fail. A matcher that tried them all would not come back in useful time.
    std::string text(259, 'a');
    std::string pattern;
    for (int i = 0; i < 60; ++i) pattern += "%a";
    EXPECT_FALSE(CSQL::matchLike(text.c_str(), (pattern + "b").c_str(), false));
    // Here the last "%" takes the 199 letters that are left over.
    EXPECT_TRUE(CSQL::matchLike(text.c_str(), (pattern + "%").c_str(), false));
}

}  // namespace
