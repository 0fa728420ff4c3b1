/*
 * Checks line format, level filter, length limit and error sink through the capture hook, which
 * counts as an output, so neither real output has to be on.
 */
#include "server/debugout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Holds both hooks for the length of one test and puts the mask back afterwards, so that tests do
// not affect each other. Only one may live at a time, because self is shared.
struct Capture {
    std::vector<std::string> lines;
    std::vector<std::string> logged;
    static Capture* self;
    Capture() {
        self = this;
        tabsrv::SetDebugCapture([this](const std::string& l) { lines.push_back(l); });
        // The sink is a plain function pointer, so its lambda cannot capture this and goes through
        // self.
        tabsrv::SetErrorLogSink([](const char* l) { self->logged.push_back(l); });
    }
    ~Capture() {
        // The hooks refer to this object and must be gone before its vectors are.
        tabsrv::SetDebugCapture(nullptr);
        tabsrv::SetErrorLogSink(nullptr);
        DebugMask = 0x11;
    }
};
Capture* Capture::self = nullptr;

TEST(DebugOut, PrefixesArgumentsAndLevels) {
    Capture c;
    print(0x80, "Tabsrv ready ;-)");
    print(1, "level one", "x");
    print(2, "statement trace");  // not in mask 0x11
    printInt(0x80, "count", -3);
    EXPECT_FALSE(printError("CreateSchema failed"));
    EXPECT_FALSE(printErrorInt("Cmd Read failed", 6));
    std::vector<std::string> want = {"Tabsrv: Tabsrv ready ;-)", "Tabsrv: level one x", "Tabsrv: count -3",
                                     "*** Tabsrv: CreateSchema failed", "*** Tabsrv: Cmd Read failed 6"};
    EXPECT_EQ(c.lines, want);
    DebugMask = 0x80;
    // Level 2 shares no bit with mask 0x80; the 0x80 in the mask alone lets it through.
    print(2, "now");
    EXPECT_EQ(c.lines.back(), "Tabsrv: now");
}

TEST(DebugOut, LineLimit) {
    Capture c;
    std::string text(280, 'a');
    print(0x80, text.c_str(), std::string(11, 'b').c_str());  // 8 + 280 + 1 + 11 = 300: no argument
    EXPECT_EQ(c.lines.back(), "Tabsrv: " + text);
    print(0x80, text.c_str(), std::string(10, 'b').c_str());
    EXPECT_EQ(c.lines.back(), "Tabsrv: " + text + " " + std::string(10, 'b'));
    // The prefix takes 8 of the 299 characters, which leaves 291 for the text and none for the
    // argument.
    print(0x80, std::string(400, 'c').c_str(), "arg");
    EXPECT_EQ(c.lines.back(), "Tabsrv: " + std::string(291, 'c'));
}

TEST(DebugOut, LoggedErrorsGoToTheTestLogWithoutPrefix) {
    Capture c;
    printErrorLogged("SendSubscribed failed");
    printErrorLoggedInt("Cmd Read failed", 5);
    printError("not logged");
    std::vector<std::string> want = {"SendSubscribed failed", "Cmd Read failed 5"};
    EXPECT_EQ(c.logged, want);
}

}  // namespace
