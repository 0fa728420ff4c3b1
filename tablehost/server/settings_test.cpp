/*
 * Feeds small configuration texts to ReadSettings and checks the record that comes back. Most
 * tests go through Read, which loads the text into a CTextFile in memory; the search-order test
 * opens real files under a scratch root through OpenSettingsFile instead. The results land in
 * local records rather than in gSettings, but the debug outputs are process-wide, so Read switches
 * them off after each call.
 */
#include "server/settings.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "server/debugout.h"
#include "server/textfile.h"
#include "storage/test_support.h"
#include "testutil.h"

namespace {

ServerSettings Read(const std::string& text, size_t* posAfter = nullptr) {
    std::string crlf = thtest::Crlf(text);
    CTextFile f;
    f.SetText(crlf.data(), crlf.size());
    // Left uninitialised: ReadSettings zero-fills the record first, and the test of the defaults
    // depends on that.
    ServerSettings s;
    tabsrv::ReadSettings(&f, &s);
    if (posAfter) *posAfter = f.GetPos();
    tabsrv::SetDebugOutputs(false, false);
    return s;
}

TEST(ServerSettingsFile, SearchOrderFlashThenWindowsThenRoot) {
    k7test::ScratchRoot root("settings");
    // With an empty root none of the three candidate paths exists, so the result is null.
    EXPECT_EQ(tabsrv::OpenSettingsFile(), nullptr);
    struct Step {
        const char* file;
        const char* database;
    };
    // Each file added wins only while no earlier candidate exists.
    const Step steps[] = {{"DBSchema.txt", "root"}, {"Windows/DBSchema.txt", "windows"}, {"VarnFlash/DBSchema.txt", "flash"}};
    // Earlier files stay in place, so the last round has all three present and must still pick the
    // one in VarnFlash.
    for (const Step& s : steps) {
        root.write(s.file, std::string("DATABASE ") + s.database + "\r\n");
        std::unique_ptr<CTextFile> f(tabsrv::OpenSettingsFile());
        ASSERT_NE(f, nullptr) << s.file;
        ServerSettings set;
        tabsrv::ReadSettings(f.get(), &set);
        EXPECT_STREQ(set.database, s.database);
    }
}

TEST(ServerSettingsFile, KeywordsAndValues) {
    // Starts at 1 so that the 0 expected below can only come from the reader's position.
    size_t pos = 1;
    ServerSettings s = Read(
        "; comment\n"
        "DIR_DATA \\VarnFlash\\data\n"
        "TABLE t\nITEM AUTO_ID N Y\nEND\n"
        "WINSOCK\n"
        "SERIAL COM12345678\n"
        "DATABASE \"K7 Anlage Nord\"\n"
        "retail\n"
        "APPL Ombrel7\n",
        &pos);
    EXPECT_STREQ(s.dataDir, "\\VarnFlash\\data");
    EXPECT_TRUE(s.winsock);
    EXPECT_STREQ(s.serialPort, "COM1234");  // cut to 7 characters
    EXPECT_STREQ(s.database, "K7 Anlage Nord");
    EXPECT_FALSE(s.kernelDebug);  // keywords are case-sensitive
    EXPECT_FALSE(s.dbgLib);
    EXPECT_TRUE(s.applTables);
    EXPECT_EQ(pos, 0u);  // handed on to the schema reader from the start
}

TEST(ServerSettingsFile, ApplicationTablesOnlyWithTheExactName) {
    // The empty string makes an APPL line without a value.
    for (const char* v : {"ombrel7", "OMBREL7", "Ombrel", "Ombrel77", ""})
        EXPECT_FALSE(Read(std::string("APPL ") + v + "\n").applTables) << v;
    EXPECT_TRUE(Read("APPL Ombrel7\n").applTables);
}

TEST(ServerSettingsFile, DefaultsWithoutSettingsLines) {
    ServerSettings s = Read("TABLE t\nITEM AUTO_ID N Y\nEND\n");
    EXPECT_STREQ(s.dataDir, "");
    EXPECT_STREQ(s.serialPort, "");
    EXPECT_STREQ(s.database, "");
    EXPECT_FALSE(s.winsock || s.kernelDebug || s.dbgLib || s.applTables);
}

TEST(ServerSettingsFile, DebugOutputsAreSwitchedOnAsNamed) {
    k7test::ScratchRoot root("settings");
    thtest::DebugLines lines;
    ServerSettings s = Read("DBGMSG\nRETAIL\nDATABASE x\n");
    EXPECT_TRUE(s.dbgLib);
    EXPECT_TRUE(s.kernelDebug);
    EXPECT_TRUE(lines.HasLine("Tabsrv: DBGMSG 1"));
    EXPECT_TRUE(lines.HasLine("Tabsrv: WINSOCK 0"));
    EXPECT_TRUE(lines.HasLine("Tabsrv: DATABASE x"));
}

}  // namespace
