// The schema reader and the table catalogue.
#include "storage/dbtables.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plat/filebackend.h"
#include "server/strutil.h"
#include "storage/coldef.h"
#include "storage/pfile.h"
#include "storage/test_support.h"
#include "testutil.h"

using thtest::Add;
using thtest::Dump;
using thtest::LoadSchema;

namespace {

// Two tables, with two statements for the first and one for the second. The second statement runs
// over two lines, and a comment line stands between the statements.
const char* kTwoTables =
    "DIR_DATA \\VarnFlash\n"
    "WINSOCK\n"
    "TABLE IP\n"
    "ITEM AUTO_ID N Y\n"
    "ITEM Wert F2 Y I\n"
    "ITEM Text A40 Y\n"
    "END\n"
    "SQL INSERT INTO IP (Wert, Text) VALUES (1.5, 'eins');\n"
    "; a comment line\n"
    "SQL INSERT INTO IP (Wert, Text)\n"
    "    VALUES (2.5, 'zwei');\n"
    "TABLE Zugriff\n"
    "ITEM AUTO_ID N Y\n"
    "ITEM IPAdr A Y\n"
    "END\n"
    "SQL INSERT INTO Zugriff (IPAdr) VALUES ('127.0.0.1');\n";

// gtest makes a new fixture object for each test, so sql starts empty. The data directory is
// static state of CPFile, which is why TearDown sets it back.
class SchemaTest : public ::testing::Test {
protected:
    k7test::ScratchRoot root{"schema"};
    std::vector<std::string> sql;
    void SetUp() override { CPFile::SetDataDir("\\VarnFlash"); }
    void TearDown() override { CPFile::SetDataDir(""); }
};

TEST_F(SchemaTest, ColumnsAndTableHeads) {
    bool ok = false;
    auto cat = LoadSchema(
        "TABLE t1 Log 0 80\n"
        "ITEM AUTO_ID N Y\n"
        "ITEM Wert F2 Y\n"
        "ITEM Roh F Y\n"
        "ITEM Exakt F0 Y\n"
        "ITEM Fx Fab Y\n"
        "ITEM Name A40 N\n"
        "ITEM Z I Y D5 I\n"
        "ITEM Datum DT Y MDT\n"
        "ITEM Q A Y \"DHallo Welt\"; I\n"
        "ITEM R I Y D1 D2 xyz\n"
        "NOTE inside a table block\n"
        "END\n"
        "TABLE t2 Log 500 80\nITEM AUTO_ID N Y\nEND\n"
        "TABLE t3\nITEM AUTO_ID N Y\nEND\n"
        "table t4\nITEM AUTO_ID N Y\nEND\n",
        &sql, &ok);
    ASSERT_TRUE(ok);
    // The lower-case "table t4" does not open a table, so three remain.
    ASSERT_EQ(cat->GetCount(), 3);
    CDBTable* t = cat->GetAt(0);
    EXPECT_TRUE(t->IsLog());
    EXPECT_EQ(t->GetFillPercent(), 80);
    // A Log table whose record limit is given as 0 gets 100, whereas t3, which is no Log table,
    // keeps 0.
    EXPECT_EQ(t->GetFile()->GetMaxRec(), 100);
    EXPECT_EQ(cat->GetAt(1)->GetFile()->GetMaxRec(), 500);
    EXPECT_EQ(cat->GetAt(2)->GetFile()->GetMaxRec(), 0);
    EXPECT_FALSE(cat->GetAt(2)->IsLog());
    EXPECT_EQ(cat->FindTable("T4"), nullptr);

    struct Want {
        const char* name;
        SHORT type;
        WORD len;
        LONG prec;
        BYTE flags;
        const char* def;
    } want[] = {
        {"AUTO_ID", BT_NUMBER, 4, -1, COL_PERSIST, nullptr},
        {"Wert", BT_FLOAT, 8, 2, COL_PERSIST, nullptr},
        {"Roh", BT_FLOAT, 8, -1, COL_PERSIST, nullptr},
        {"Exakt", BT_FLOAT, 8, 0, COL_PERSIST, nullptr},
        {"Fx", BT_FLOAT, 8, 0, COL_PERSIST, nullptr},
        {"Name", BT_STRING, 4, -1, 0, nullptr},
        {"Z", BT_INTEGER, 8, -1, COL_PERSIST | COL_INDEXED, "5"},
        {"Datum", BT_DATETIME, 8, -1, COL_PERSIST | COL_AUTONOW, "DT"},
        {"Q", BT_STRING, 4, -1, COL_PERSIST, "Hallo Welt"},
        {"R", BT_INTEGER, 8, -1, COL_PERSIST, "2"},
    };
    ASSERT_EQ(t->GetColCount(), static_cast<LONG>(std::size(want)));
    for (LONG i = 0; i < t->GetColCount(); ++i) {
        CColDef* c = t->GetCol(i);
        const Want& w = want[i];
        EXPECT_STREQ(c->GetName(), w.name);
        EXPECT_EQ(c->GetIndex(), i);
        EXPECT_EQ(c->GetTable(), t);
        EXPECT_EQ(c->GetType(), w.type) << w.name;
        EXPECT_EQ(c->GetLength(), w.len) << w.name;
        // The -1 in the rows of other types is a filler and is not compared.
        if (w.type == BT_FLOAT) {
            EXPECT_EQ(c->GetPrecision(), w.prec) << w.name;
        }
        EXPECT_EQ(c->GetFlags(), w.flags) << w.name;
        EXPECT_EQ(c->HasDefault(), w.def != nullptr) << w.name;
        EXPECT_STREQ(c->GetDefault(), w.def ? w.def : "") << w.name;
    }
    EXPECT_EQ(t->GetCol(-1), nullptr);
    EXPECT_EQ(t->GetCol(t->GetColCount()), nullptr);
    EXPECT_EQ(cat->FindTable("T1"), t);
    // Names match without regard to case, but only as a whole.
    EXPECT_EQ(t->FindCol("wert"), t->GetCol(1));
    EXPECT_EQ(t->FindCol("Wer"), nullptr);
}

// The faulty line stands in table B, between two sound tables, so each case shows what becomes of
// the tables before, at and after the fault.
TEST_F(SchemaTest, RefusedSchemas) {
    struct Case {
        const char* line;
        const char* message;
    } cases[] = {
        {"ITEM X INT Y", "*** Tabsrv: Column Type ?: INT"},
        {"ITEM X I y", "*** Tabsrv: Persist flag ?: y"},
        {"ITEM Z I Y Max", "*** Tabsrv: Unknown Makro: Max"},
        {"ITEM", "*** Tabsrv: Column Type ?: "},
    };
    for (const auto& c : cases) {
        thtest::DebugLines dbg;
        bool ok = true;
        std::string schema = std::string("TABLE A\nITEM AUTO_ID N Y\nEND\nTABLE B\nITEM AUTO_ID N Y\n") + c.line +
                             "\nEND\nTABLE C\nITEM AUTO_ID N Y\nEND\n";
        auto cat = LoadSchema(schema, &sql, &ok);
        EXPECT_FALSE(ok) << c.line;
        EXPECT_TRUE(dbg.HasLine(c.message)) << c.line;
        EXPECT_TRUE(dbg.HasLine("*** Tabsrv: CreateSchema failed"));
        // what was read before the fault stays
        ASSERT_EQ(cat->GetCount(), 2) << c.line;
        EXPECT_NE(cat->FindTable("A"), nullptr);
        EXPECT_EQ(cat->FindTable("C"), nullptr);
    }
}

TEST_F(SchemaTest, InitialSqlRunsOnlyForNewFiles) {
    auto cat = LoadSchema(kTwoTables, &sql);
    // Each text keeps the space that follows the SQL keyword, and the line break inside a
    // statement arrives as CR LF.
    std::vector<std::string> first = {" INSERT INTO IP (Wert, Text) VALUES (1.5, 'eins');",
                                      " INSERT INTO IP (Wert, Text)\r\n    VALUES (2.5, 'zwei');",
                                      " INSERT INTO Zugriff (IPAdr) VALUES ('127.0.0.1');"};
    EXPECT_EQ(sql, first);
    // The statements were collected in sql but not executed, so this is the first record of the
    // table and gets id 1, as the dump further down shows.
    ASSERT_TRUE(Add(cat->FindTable("IP"), {"3.5", "drei"}));
    ASSERT_TRUE(Add(cat->FindTable("Zugriff"), {"10.0.0.1"}));
    // The catalogue is dropped before each new load, so that the next one starts from the files on
    // disk.
    cat.reset();

    // both files exist and fit: nothing runs, records stay
    sql.clear();
    cat = LoadSchema(kTwoTables, &sql);
    EXPECT_TRUE(sql.empty());
    EXPECT_EQ(Dump(cat->FindTable("IP")), std::vector<std::string>{"1|3.50|drei"});
    cat.reset();

    // one file gone: only its lines run
    ASSERT_TRUE(DeleteFile8("\\VarnFlash\\IP.dat"));
    sql.clear();
    cat = LoadSchema(kTwoTables, &sql);
    // The first two statements belong to IP; the file of Zugriff is still there, so its statement
    // stays out and its record survives.
    EXPECT_EQ(sql, std::vector<std::string>(first.begin(), first.begin() + 2));
    EXPECT_EQ(Dump(cat->FindTable("Zugriff")), std::vector<std::string>{"1|10.0.0.1"});
    cat.reset();

    // a new column: the header no longer fits, the file is made anew and its lines run
    std::string changed = kTwoTables;
    // The 15 is the length of the replaced line with its newline, which the new text repeats
    // before adding the Level column.
    changed.replace(changed.find("ITEM IPAdr A Y\n"), 15, "ITEM IPAdr A Y\nITEM Level I Y\n");
    sql.clear();
    cat = LoadSchema(changed, &sql);
    EXPECT_EQ(sql, std::vector<std::string>{first[2]});
    // The record added earlier is gone with the old file.
    EXPECT_TRUE(Dump(cat->FindTable("Zugriff")).empty());
    EXPECT_EQ(cat->FindTable("zugriff")->GetColCount(), 3);
}

TEST_F(SchemaTest, StatementTextLimits) {
    // 26 characters, 300 digits and ");" make 328.
    std::string longStmt = "INSERT INTO T (A) VALUES (" + std::string(300, '1') + ");";
    auto cat = LoadSchema("TABLE T\nITEM AUTO_ID N Y\nITEM A I Y\nEND\n"
                          "SQL " + longStmt + "\n"
                          "SQL  no semicolon at the end",
                          &sql);
    ASSERT_EQ(sql.size(), 2u);
    // The space after SQL and 253 characters of the statement arrive, 254 in all; the rest is cut
    // off.
    EXPECT_EQ(sql[0], " " + longStmt.substr(0, 253));
    // The end of the input ends a statement too, even without a semicolon or newline, and both
    // leading spaces are kept.
    EXPECT_EQ(sql[1], "  no semicolon at the end");
}

TEST_F(SchemaTest, WithoutExecutorTheLinesAreOnlyLogged) {
    thtest::DebugLines dbg;
    bool ok = false;
    auto cat = LoadSchema("TABLE T\nITEM AUTO_ID N Y\nEND\nSQL INSERT INTO T (AUTO_ID) VALUES (1);\n", nullptr, &ok);
    EXPECT_TRUE(ok);
    // Two spaces, one from the "Tabsrv: " prefix and one that followed the SQL keyword.
    EXPECT_TRUE(dbg.HasLine("Tabsrv:  INSERT INTO T (AUTO_ID) VALUES (1);"));
    EXPECT_TRUE(dbg.HasLine("Tabsrv: +CDBTables::doInit"));
    EXPECT_TRUE(dbg.HasLine("Tabsrv: -CDBTables::doInit"));
}

TEST_F(SchemaTest, AddDBRecordFillsDefaults) {
    auto cat = LoadSchema(
        "TABLE T\nITEM AUTO_ID N Y\nITEM Z I Y D5\nITEM Datum DT Y MDT\nITEM Bad I Y Dx\nITEM Name A Y\n"
        "ITEM Given I Y D7\nEND\n");
    CDBTable* t = cat->GetAt(0);
    thtest::Row all(t);
    // Given has the default 7, so the 8 shows that a value passed in goes before the default.
    CColVal given(t->GetCol(5), "8");
    CyaList givenList;
    givenList.AddTail(&given);
    // Without a list of values the call is refused. It uses up no id, as the next record still
    // gets 1.
    EXPECT_FALSE(t->AddDBRecord(nullptr, &all.list));

    // The clock may tick during the call, so the time is taken before and after it and the stored
    // text has to equal one of the two.
    char before[kDateTextSize];
    FormatLocalNow(before, sizeof before);
    thtest::DebugLines dbg;
    CRecEntry* e = nullptr;
    ASSERT_TRUE(t->AddDBRecord(&givenList, &all.list, &e));
    char after[kDateTextSize];
    FormatLocalNow(after, sizeof after);
    givenList.RemoveAll();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->GetId(), 1u);
    std::vector<std::string> got = all.Texts();
    EXPECT_EQ(got[0], "1");
    EXPECT_EQ(got[1], "5");
    EXPECT_TRUE(got[2] == before || got[2] == after) << got[2];
    // The default "x" cannot be read as an integer. That is reported and the value becomes null,
    // but the record is added all the same.
    EXPECT_EQ(got[3], "null");
    EXPECT_TRUE(dbg.HasLine("*** Tabsrv: BT_INTEGER sscanf error:  x"));
    // A text column without a default comes out empty, not "null".
    EXPECT_EQ(got[4], "");
    EXPECT_EQ(got[5], "8");
    // Reading the record back gives the same values as the call did; the empty field between the
    // bars is Name.
    EXPECT_EQ(Dump(t), std::vector<std::string>{"1|5|" + got[2] + "|null||8"});
}

TEST_F(SchemaTest, UnreadableFileIsKept) {
    auto cat = LoadSchema(kTwoTables, &sql);
    ASSERT_TRUE(Add(cat->FindTable("IP"), {"3.5", "drei"}));
    cat.reset();
    std::string before = root.read("VarnFlash/IP.dat");
    // the file header, then (reads 2-4 are the field definitions) the scan of the blocks
    struct Case {
        // Which read is to fail, counted from 1. IP has three columns and so three field
        // definitions, which makes read 5 the first one of the scan.
        uint64_t read;
        const char* message;
    } cases[] = {{1, "*** Tabsrv: \\VarnFlash/IP.dat: InitFile: ReadFile failed"},
                 {5, "*** Tabsrv: \\VarnFlash/IP.dat: ReadBlock: ReadFile failed"}};
    for (const auto& c : cases) {
        k7::FaultyFileBackend faulty;
        k7::SetFileBackend(&faulty);
        faulty.FailNth(k7::FaultyFileBackend::Op::Read, c.read, true);
        thtest::DebugLines dbg;
        bool ok = true;
        cat = LoadSchema(kTwoTables, &sql, &ok);
        // The catalogue goes while the faulty backend is still set, and the backend is taken out
        // before the object itself leaves scope at the end of the round.
        cat.reset();
        k7::SetFileBackend(nullptr);
        EXPECT_FALSE(ok);
        EXPECT_TRUE(dbg.HasLine(c.message)) << c.message;
        EXPECT_TRUE(dbg.HasLine("*** Tabsrv: Record file not readable: IP"));
        // A header that does not fit leads to a new file, but a failed read must not: the file has
        // to stay the same byte for byte.
        EXPECT_EQ(root.read("VarnFlash/IP.dat"), before);
    }
}

TEST_F(SchemaTest, ShowFilesListsEveryTable) {
    auto cat = LoadSchema(kTwoTables, &sql);
    thtest::DebugLines dbg;
    cat->ShowFiles();
    // The file name is joined to the data directory with a forward slash, whatever the directory
    // itself uses.
    EXPECT_TRUE(dbg.Has("\\VarnFlash/IP.dat"));
    EXPECT_TRUE(dbg.Has("\\VarnFlash/Zugriff.dat"));
}

}  // namespace
