// Levels that statements need, and the "#IP" prefix with its lookup in table Zugriff.
#include "access/access.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "server/textfile.h"
#include "sql/csql.h"
#include "storage/dbtables.h"
#include "storage/pfile.h"
#include "storage/test_support.h"
#include "testutil.h"

namespace {

// Runs requiredLevel without a list of set columns, so for table IP the text scan alone decides
// between 2 and 3.
TEST(RequiredLevel, ByTableCommandAndColumnsNamed) {
    using K = SQLCommand;
    const struct {
        bool appl;
        const char* table;
        K kind;
        const char* text;
        int level;
    } cases[] = {
        {false, "IP", K::Select, "SELECT * FROM IP;", 1},
        {false, "GW", K::Update, "UPDATE GW SET BEZ = 1;", 2},
        {false, "X", K::Insert, "", 3},
        {false, "X", K::Delete, "", 3},
        {true, "anything", K::Select, "", 1},
        {true, "ip", K::Update, "UPDATE IP SET Wert = 1 WHERE IP_ID = 3;", 2},
        {true, "IP", K::Update, "UPDATE IP SET bez = 'x' WHERE IP_ID = 3;", 3},
        {true, "IP", K::Update, "UPDATE IP SET Wert = 1 WHERE TYP   = 1;", 3},
        {true, "IP", K::Update, "UPDATE IP SET Wert = 1 WHERE TYP > 1;", 2},  // a word without "="
        {true, "IP", K::Update, "UPDATE IP SET ZUST= 1;", 3},
        {true, "IP", K::Update, "UPDATE IP SET Intervall = 1;", 3},
        {true, "IP", K::Update, "UPDATE IP SETBEZ = 1;", 2},   // BEZ at the 14th character
        {true, "IP", K::Update, "UPDATE IP SET  BEZ = 1;", 3}, // at the 16th
        {true, "ZeitPrg", K::Update, "", 3},
        {true, "subsys", K::Update, "", 3},
        {true, "T", K::Update, "", 4},
        {true, "Feiertag", K::Insert, "", 3},
        {true, "IP", K::Delete, "", 3},
        {true, "T", K::Insert, "", 4},
        {true, "T", K::Delete, "", 4},
        {true, "UST", K::App, "REBOOT UST;", 4},  // application commands need the highest right
    };
    for (const auto& c : cases)
        EXPECT_EQ(requiredLevel(c.table, c.kind, c.text, c.appl), c.level) << c.table << ": " << c.text;

    // Only the first 150 characters are scanned; a WHERE beyond them does not count.
    std::string longWhere = "UPDATE IP SET Wert = 1 WHERE" + std::string(150, ' ') + "TYP = 1;";
    // The text before the blanks has 28 characters, so TYP begins at index 178, past the scan's
    // end at 150.
    EXPECT_EQ(requiredLevel("IP", K::Update, longWhere.c_str(), true), 2);
}

// Each test loads its own schema text with table Zugriff and drives a CAccess directly, using the
// executor of those tables for the lookup.
class Access : public ::testing::Test {
protected:
    // Declared before the tables, so it is destroyed after them.
    k7test::ScratchRoot root{"access"};
    std::unique_ptr<CDBTables> tables;
    CSQL* sql = nullptr;
    CAccess access;

    void Load(const char* zugriff) {
        CPFile::SetDataDir("\\VarnFlash");
        std::string schema = thtest::Crlf(std::string(zugriff));
        CTextFile f;
        f.SetText(schema.data(), schema.size());
        tables = std::make_unique<CDBTables>();
        // A failed ASSERT leaves only Load, not the test; sql then stays null and a lookup finds
        // no right.
        ASSERT_TRUE(tables->doInit(&f, MakeSQLExecutor, nullptr));
        sql = static_cast<CSQL*>(tables->GetExecutor());
    }
    void TearDown() override {
        // The tables go first, while the data directory they were loaded under is still set.
        tables.reset();
        CPFile::SetDataDir("");
    }
    // The right the prefix gives and the statement left in the text.
    std::pair<int, std::string> Check(const std::string& text, bool* found = nullptr) {
        char buf[300];
        // checkAccessPrefix changes the text in place, so it works on a copy; texts here must stay
        // below 300 characters.
        snprintf(buf, sizeof buf, "%s", text.c_str());
        bool ok = access.checkAccessPrefix(buf, sql);
        if (found) *found = ok;
        // The check has to be on even when the address was not found, or a failed lookup would let
        // everything through.
        EXPECT_TRUE(access.IsActive());
        return {access.Right(), buf};
    }
};

TEST_F(Access, PrefixAndLookup) {
    // The column order matters: AUTO_ID, IP and Recht are the positions 0, 1 and 2, of which
    // lookup reads the last two.
    Load("TABLE Zugriff\nITEM AUTO_ID N Y\nITEM IP A Y\nITEM Recht I Y\nEND\n"
         "SQL INSERT INTO Zugriff (IP, Recht) VALUES ('10.0.0.1', 2);\n"
         "SQL INSERT INTO Zugriff (IP, Recht) VALUES ('10.0.0.2', 259);\n"
         "SQL INSERT INTO Zugriff (IP, Recht) VALUES ('10.0.0.3', -1);\n");
    bool found = false;
    EXPECT_EQ(Check("#IP10.0.0.1;SELECT * FROM T;", &found), std::make_pair(2, std::string("SELECT * FROM T;")));
    EXPECT_TRUE(found);
    EXPECT_FALSE(access.accessAllowed(3));
    EXPECT_TRUE(access.accessAllowed(2));
    access.accessOff();
    // The right is still 2 here; level 4 passes only because the check is off.
    EXPECT_TRUE(access.accessAllowed(4));

    // Levels outside 0..255 keep to the bounds instead of wrapping round.
    EXPECT_EQ(Check("#ip10.0.0.2;x").first, 255);
    // Here the address is found and its level -1 is raised to 0, unlike the next case, where 0
    // means no entry.
    EXPECT_EQ(Check("#IP10.0.0.3;x").first, 0);

    // The prefix is removed from the text even though the address has no row.
    EXPECT_EQ(Check("#IP10.0.0.8;x", &found), std::make_pair(0, std::string("x")));
    EXPECT_FALSE(found);
    EXPECT_EQ(Check("#IP10.0.0.1", &found), std::make_pair(2, std::string("")));  // no ";": no statement
    EXPECT_TRUE(found);
    // Only the first ";" ends the field; later ones belong to the statement.
    EXPECT_EQ(Check("#IP10.0.0.1;a;b").second, "a;b");
    std::string longField = "#IP10.0.0.1" + std::string(21, ' ') + ";x";  // 32 characters
    EXPECT_EQ(Check(longField, &found), std::make_pair(0, std::string("x")));
    EXPECT_FALSE(found);
    // 11 and 20 make 31, which just fits; the blanks behind the address do not disturb its
    // conversion.
    EXPECT_EQ(Check("#IP10.0.0.1" + std::string(20, ' ') + ";x").first, 2);  // 31 still do
}

// The address matches, but there is no third column to take a level from, so lookup gives up
// before comparing.
TEST_F(Access, ZugriffWithTooFewColumnsGivesNoRight) {
    Load("TABLE Zugriff\nITEM AUTO_ID N Y\nITEM IP A Y\nEND\n"
         "SQL INSERT INTO Zugriff (IP) VALUES ('10.0.0.1');\n");
    // Starts as true so that the expectation below proves the call returned false.
    bool found = true;
    EXPECT_EQ(Check("#IP10.0.0.1;x", &found).first, 0);
    EXPECT_FALSE(found);
}

}  // namespace
