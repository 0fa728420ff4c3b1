/*
 * Checks the debug channels by writing through them and reading back the log files under a scratch
 * root. Kernel messages go to one fixed file, while DbgInit and YADbgInit choose the file that
 * DbgPrint and YADbgPrint write to, so they are called first. Lines splits a file and Body checks
 * and removes the stamp, so the tests compare the bare 8-bit text. The copy on standard error
 * depends on the environment and is tested in a separately started program.
 */
#include "plat/debug.h"

#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "selfexec.h"
#include "testutil.h"

using k7test::ScratchRoot;

namespace {

// A final newline gives no extra entry, but an empty line inside the text does. A CR before the
// newline is kept, so that Body can report it.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> r;
    std::stringstream s(text);
    std::string l;
    while (std::getline(s, l)) r.push_back(l);
    return r;
}

// The text behind the stamp "2024.03.31 14:22:08.123 [4711] ".
std::string Body(const std::string& line) {
    // A 'd' stands for a digit, other characters for themselves. The pattern is 25 characters long
    // and ends with the bracket, so i is then at the first digit of the number in it.
    const char* shape = "dddd.dd.dd dd:dd:dd.ddd [";
    size_t i = 0;
    for (; shape[i]; i++) {
        bool ok = i < line.size() && (shape[i] == 'd' ? isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == shape[i]);
        // Failures come back as text, so the comparison in the calling test fails and prints the
        // whole line.
        if (!ok) return "<no stamp: " + line + ">";
    }
    // The number must be non-empty and the first character after its digits must be the closing
    // bracket. An empty pair of brackets or a letter among the digits is refused.
    size_t close = line.find("] ", i);
    if (close == std::string::npos || close == i || line.find_first_not_of("0123456789", i) != close)
        return "<no stamp: " + line + ">";
    std::string body = line.substr(close + 2);
    if (body.find('\r') != std::string::npos) return "<stray CR: " + line + ">";
    return body;
}

}  // namespace

TEST(DebugLog, KernelChannelWritesOneStampedLine) {
    ScratchRoot r("dbg");
    NKDbgPrintfW(u"\r\nProgram: %s on %S %a %d|%-4s|%c\r\n", u"tablehost \u20AC", "Feb 22 2006", "gr\xF6\xDF" "er", 7,
                 u"ab", u'\u00C4');
    OutputDebugStringW(u"plain");
    // A text of several lines gets the stamp on each, so no line of the file goes without one.
    OutputDebugStringW(u"one\r\ntwo\n\nthree\r\n");
    std::vector<std::string> lines = Lines(r.read("log/kernel.log"));
    // One line from the formatted text, one from the plain text and four from the last one. Line
    // breaks at the start or end of a text add no empty line, but the double break after "two"
    // does.
    ASSERT_EQ(lines.size(), 6u) << r.read("log/kernel.log");
    // The log holds one byte per character: the euro sign becomes 0x80 and U+00C4 becomes 0xC4, as
    // in Windows-1252. Narrow strings pass with their bytes unchanged, and %-4s pads "ab" to four
    // places.
    EXPECT_EQ(Body(lines[0]), "Program: tablehost \x80 on Feb 22 2006 gr\xF6\xDF" "er 7|ab  |\xC4");
    EXPECT_EQ(Body(lines[1]), "plain");
    EXPECT_EQ(Body(lines[2]), "one");
    EXPECT_EQ(Body(lines[3]), "two");
    EXPECT_EQ(Body(lines[4]), "");
    EXPECT_EQ(Body(lines[5]), "three");
    EXPECT_EQ(k7::debug::LogFile("kernel"), r.at("log/kernel.log"));
}

TEST(DebugLog, LibrariesWriteToTheirOwnFiles) {
    ScratchRoot r("dbg");
    EXPECT_TRUE(DbgInit("Tabs"));
    EXPECT_TRUE(DbgPrint("Tabsrv: Tabelle gr\xF6\xDF" "er\r\n"));
    EXPECT_TRUE(DbgPrint("second\n"));
    EXPECT_TRUE(YADbgInit("NCOM"));
    EXPECT_TRUE(YADbgPrint("&&& +++ CPpp::Open()\r\n"));
    EXPECT_FALSE(DbgPrint(nullptr));

    std::vector<std::string> d = Lines(r.read("log/dbgout-Tabs.log"));
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(Body(d[0]), "Tabsrv: Tabelle gr\xF6\xDF" "er");
    EXPECT_EQ(Body(d[1]), "second");
    std::vector<std::string> y = Lines(r.read("log/yadbgout-NCOM.log"));
    ASSERT_EQ(y.size(), 1u);
    EXPECT_EQ(Body(y[0]), "&&& +++ CPpp::Open()");
    EXPECT_EQ(k7::debug::LogFile("dbgout"), r.at("log/dbgout-Tabs.log"));
    EXPECT_EQ(k7::debug::LogFile("yadbgout"), r.at("log/yadbgout-NCOM.log"));

    // An identification is a name, never a path.
    DbgInit("../../x/y");
    DbgPrint("contained");
    std::string f = k7::debug::LogFile("dbgout");
    EXPECT_EQ(f.rfind(r.at("log/dbgout-"), 0), 0u) << f;
    // Past the log folder there may be no further slash, so the separators in the identification
    // must not have survived into the file name.
    EXPECT_EQ(f.find('/', r.at("log/").size()), std::string::npos) << f;
    EXPECT_FALSE(r.exists("x"));
}

TEST(DebugLog, LinesFromManyThreadsStayWhole) {
    ScratchRoot r("dbg");
    DbgInit("Many");
    std::vector<std::thread> ts;
    std::string payload(300, 'p');
    for (int t = 0; t < 8; t++)
        ts.emplace_back([&, t] {
            // 8 threads with 50 lines each make the 400 lines expected. A body is "T", one digit,
            // a space and 300 times 'p', 303 characters; two texts mixed into one line would break
            // the length or the payload.
            for (int i = 0; i < 50; i++) DbgPrint(("T" + std::to_string(t) + " " + payload).c_str());
        });
    for (auto& t : ts) t.join();
    std::vector<std::string> lines = Lines(r.read("log/dbgout-Many.log"));
    ASSERT_EQ(lines.size(), 400u);
    for (const std::string& l : lines) {
        std::string b = Body(l);
        ASSERT_EQ(b.size(), 303u) << l;
        EXPECT_EQ(b.substr(3), payload);
    }
}

TEST(DebugLog, LongTextIsCutNotLost) {
    ScratchRoot r("dbg");
    std::u16string big(5000, u'z');
    NKDbgPrintfW(u"%s", big.c_str());
    std::vector<std::string> lines = Lines(r.read("log/kernel.log"));
    ASSERT_EQ(lines.size(), 1u);
    std::string b = Body(lines[0]);
    // The exact place of the cut is left open. What counts is that a long start of the 5000
    // characters survives on one stamped line and that nothing foreign is mixed in.
    EXPECT_GT(b.size(), 1000u);
    EXPECT_EQ(b.find_first_not_of('z'), std::string::npos);
}

K7_CHILD_CASE(DebugToStderr) {
    DbgInit("Tabs");
    DbgPrint("Tabsrv: gr\xF6\xDF" "er\r\n");
    NKDbgPrintfW(u"kern %a\r\n", "\x80");
    return 0;
}

TEST(DebugLog, StandardErrorOnRequest) {
    ScratchRoot r("dbg");
    std::string out;
    ASSERT_EQ(k7test::RunSelf("DebugToStderr", {"K7_ROOT=" + r.path(), "K7_DEBUG_STDERR=1"}, &out), 0);
    // The terminal gets UTF-8; the files keep the 8-bit text.
    EXPECT_NE(out.find("gr\xC3\xB6\xC3\x9F" "er"), std::string::npos) << out;
    // The byte 0x80 from the child appears as the three UTF-8 bytes of the euro sign, while the
    // kernel log keeps the single byte.
    EXPECT_NE(out.find("kern \xE2\x82\xAC"), std::string::npos) << out;
    EXPECT_EQ(Body(Lines(r.read("log/dbgout-Tabs.log")).at(0)), "Tabsrv: gr\xF6\xDF" "er");
    EXPECT_EQ(Body(Lines(r.read("log/kernel.log")).at(0)), "kern \x80");

    out.clear();
    // An empty value counts as switched off, the same as no request.
    ASSERT_EQ(k7test::RunSelf("DebugToStderr", {"K7_ROOT=" + r.path(), "K7_DEBUG_STDERR="}, &out), 0);
    EXPECT_EQ(out, "");
    // The second run of the child adds its line behind that of the first; opening a log does not
    // empty it.
    EXPECT_EQ(Lines(r.read("log/dbgout-Tabs.log")).size(), 2u);
}
