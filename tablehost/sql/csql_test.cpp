// Statements end to end on a small schema: the grammar's error points, query results, and what
// UPDATE, INSERT, DELETE, DUMP and the other commands do to the records and send.
#include "sql/csql.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "plat/filebackend.h"
#include "sql/condnode.h"
#include "sql/sql_test_support.h"
#include "sql/sqlstats.h"
#include "storage/colval.h"
#include "storage/recindex.h"

using sqltest::Outcome;
using sqltest::SqlFixture;
using sqltest::Tabs;
using thtest::DebugLines;

namespace {

// The values let the queries below tell things apart: Zahl 5 occurs twice, Zahl equals Soll only
// in the first record, 'Anna' and 'anna' differ only in case, and the last record leaves Soll,
// Wert and Zeit null. Zahl is indexed and Soll is not, which the tests on cached values rely on.
// Leer has no records.
const char* kSchema =
    "TABLE T\n"
    "ITEM AUTO_ID N Y\n"
    "ITEM Name A40 Y\n"
    "ITEM Zahl I Y I\n"
    "ITEM Soll I Y\n"
    "ITEM Wert F2 Y\n"
    "ITEM Zeit DT Y\n"
    "ITEM Notiz A N\n"
    "END\n"
    "SQL INSERT INTO T (Name, Zahl, Soll, Wert, Zeit) VALUES ('Anna', 5, 5, 1.5, '2005.06.03.14.22.08');\n"
    "SQL INSERT INTO T (Name, Zahl, Soll, Wert)\n"
    "    VALUES ('Bert', 3, 4, 2.25);\n"
    "SQL INSERT INTO T (Name, Zahl, Soll, Wert) VALUES ('Carl', 5, 1, -1);\n"
    "SQL INSERT INTO T (Name, Zahl) VALUES ('anna', 1);\n"
    "TABLE Leer\n"
    "ITEM AUTO_ID N Y\n"
    "ITEM A I Y\n"
    "END\n";

// T as SELECT * sends it. Texts and dates are quoted, even a null date, while a null number is a
// bare null; Wert shows two decimals. Notiz was never given a value and comes out as empty text.
const std::vector<std::string> kAllRows = {
    Tabs("1|'Anna'|5|5|1.50|'2005.06.03.14.22.08'|''"),
    Tabs("2|'Bert'|3|4|2.25|'null'|''"),
    Tabs("3|'Carl'|5|1|-1.00|'null'|''"),
    Tabs("4|'anna'|1|null|null|'null'|''"),
};

class CsqlTest : public SqlFixture {
protected:
    void SetUp() override {
        SqlFixture::SetUp();
        ASSERT_TRUE(Load(kSchema));
    }
    // Reads the records without a SELECT, so the effect of a statement can be checked apart from
    // the query code. The format differs from an answer row: bars between the fields and no
    // quotes, as in 2|Bert|3.
    std::vector<std::string> Rows(const char* table) { return thtest::Dump(Table(table)); }

public:
    // Public because the lambdas given to Check call it through a CsqlTest pointer; a test class
    // derived from CsqlTest may not reach a protected member that way.
    Outcome Exec(const std::string& stmt) { return Run(stmt); }
};

// One statement and its whole outcome. Errors with free text share the number 0, so only text
// tells them apart.
struct Case {
    std::string stmt;
    int err;  // 0xFF: none
    std::string text;
    std::vector<std::string> rows;
};

// Runs each statement in turn and compares its outcome.
void Check(SqlFixture* f, Outcome (*run)(SqlFixture*, const std::string&), const std::vector<Case>& cases) {
    // The statements share one set of tables, so a case that changed a record would show in the
    // cases after it. EXPECT lets the loop go on after a mismatch, and the message names the
    // statement.
    for (const auto& c : cases) {
        Outcome o = run(f, c.stmt);
        EXPECT_EQ(o.err, c.err) << c.stmt << " -> " << o;
        EXPECT_EQ(o.text, c.text) << c.stmt << " -> " << o;
        EXPECT_EQ(o.rows, c.rows) << c.stmt << " -> " << o;
    }
}

// Some expectations are not obvious. Too few and too many values both give 13, and an unclosed
// quote in WHERE gives 28 rather than a missing semicolon. A line feed alone counts as a blank in
// the next test, but the \r\n cases here fail. The DUMP cases with 0xFF are plain answer texts
// without an error number.
TEST_F(CsqlTest, EveryErrorPointOfTheGrammar) {
    // Longer than the 32-byte name buffer: the token cannot be read at all, so the answer is error
    // 10 and not error 2 for an unknown column.
    const std::string longName(40, 'a');
    const std::vector<Case> cases = {
        // command word
        {"", 5, "Schluesselwort ? fehlt", {}},
        {" \t\n ", 5, "Schluesselwort ? fehlt", {}},
        {"FOO * FROM T;", 5, "Schluesselwort ? fehlt", {}},
        {"SELECTSELECTSELECT * FROM T;", 5, "Schluesselwort ? fehlt", {}},
        {"INSERT T (Zahl) VALUES (1);", 5, "Schluesselwort INTO fehlt", {}},
        {"DELETE T;", 5, "Schluesselwort FROM fehlt", {}},
        // SELECT
        {"SELECT * T;", 5, "Schluesselwort FROM fehlt", {}},
        {"SELECT * FROM", 1, "Tabelle ? ist unzulaessig", {}},
        {"SELECT * FROM X;", 1, "Tabelle X ist unzulaessig", {}},
        {"SELECT * FROM " + std::string(64, 'T') + ";", 1, "Tabelle ? ist unzulaessig", {}},
        {"SELECT " + longName + " FROM T;", 10, "Feldname fehlt", {}},
        {"SELECT Foo FROM T;", 2, "Feld Foo ist undefiniert", {}},
        {"SELECT Zahl, FROM T;", 2, "Feld FROM ist undefiniert", {}},
        {"SELECT Zahl Name FROM T;", 5, "Schluesselwort FROM fehlt", {}},
        {"SELECT MAX(Zahl FROM T;", 9, "Klammer zu fehlt", {}},
        {"SELECT MAX() FROM T;", 2, "Feld ) ist undefiniert", {}},
        {"SELECT COUNT(Zahl) FROM T;", 0, "* fehlt", {}},
        {"SELECT COUNT(* FROM T;", 9, "Klammer zu fehlt", {}},
        {"SELECT SUM(Zahl) FROM T;", 0, "Funktion nicht definiert", {}},
        {"SELECT * FROM T", 7, "Semikolon fehlt", {}},
        {"SELECT * FROM T x;", 7, "Semikolon fehlt", {}},
        {"SELECT * FROM T ORDER Zahl;", 5, "Schluesselwort BY fehlt", {}},
        {"SELECT * FROM T ORDER BY;", 2, "Feld ; ist undefiniert", {}},
        {"SELECT * FROM T ORDER BY Zahl", 7, "Semikolon fehlt", {}},
        {"SELECT * FROM T ORDER BY Zahl WHERE Zahl = 1;", 7, "Semikolon fehlt", {}},
        {"SELECT * FROM T LIMIT 5;", 8, "Klammer auf fehlt", {}},
        {"SELECT * FROM T LIMIT (", 0, "Limit count fehlt", {}},
        {"SELECT * FROM T LIMIT (5;", 9, "Klammer zu fehlt", {}},
        {"SELECT * FROM T LIMIT (5)", 7, "Semikolon fehlt", {}},
        {"SELECT * FROM T LIMIT (1) ORDER BY Zahl;", 7, "Semikolon fehlt", {}},
        {"SELECT *\r\nFROM T;", 5, "Schluesselwort FROM fehlt", {}},
        {"SELECT * FROM T\r\n;", 7, "Semikolon fehlt", {}},
        // WHERE
        {"SELECT * FROM T WHERE", 10, "Feldname fehlt", {}},
        {"SELECT * FROM T WHERE Foo = 1;", 2, "Feld Foo ist undefiniert", {}},
        {"SELECT * FROM T WHERE Zahl", 11, "Operator fehlt", {}},
        {"SELECT * FROM T WHERE Zahl => 3;", 11, "Operator fehlt", {}},
        {"SELECT * FROM T WHERE Zahl == 3;", 11, "Operator fehlt", {}},
        {"SELECT * FROM T WHERE Zahl IS 3;", 11, "Operator fehlt", {}},
        {"SELECT * FROM T WHERE Zahl =", 28, "Fehler im WHERE Ausdruck", {}},
        {"SELECT * FROM T WHERE Name = 'abc;", 28, "Fehler im WHERE Ausdruck", {}},
        {"SELECT * FROM T WHERE Name = '';", 27, "WHERE Ausdruck unvollst\xE4ndig", {}},
        {"SELECT * FROM T WHERE Zahl = ;", 27, "WHERE Ausdruck unvollst\xE4ndig", {}},
        {"SELECT * FROM T WHERE Zahl = abc;", 14, "Unzulaessiger String fuer Feld Zahl", {}},
        {"SELECT * FROM T WHERE Zeit = 2005.6.03.14.22.08;", 14, "Unzulaessiger String fuer Feld Zeit", {}},
        {"SELECT * FROM T WHERE (Zahl = 1;", 9, "Klammer zu fehlt", {}},
        {"SELECT * FROM T WHERE Zahl = 1 AND", 10, "Feldname fehlt", {}},
        {"SELECT * FROM T WHERE Zahl = 1 OR ;", 2, "Feld ; ist undefiniert", {}},
        {"SELECT * FROM T WHERE Zahl = 1", 7, "Semikolon fehlt", {}},
        {"SELECT * FROM T WHERE " + std::string(40, '(') + "Zahl = 1;", 0, "Zu viele Klammerebenen", {}},
        // UPDATE
        {"UPDATE", 1, "Tabelle ? ist unzulaessig", {}},
        {"UPDATE T Zahl = 1;", 5, "Schluesselwort SET fehlt", {}},
        {"UPDATE T SET", 10, "Feldname fehlt", {}},
        {"UPDATE T SET Foo = 1;", 2, "Feld Foo ist undefiniert", {}},
        {"UPDATE T SET Zahl 1;", 5, "Schluesselwort = fehlt", {}},
        {"UPDATE T SET Zahl =", 14, "Unzulaessiger String fuer Feld Zahl", {}},
        {"UPDATE T SET Zahl = x;", 12, "Unzulaessiger Typ fuer Feld Zahl", {}},
        {"UPDATE T SET Name = '" + std::string(260, 'x') + "';", 14, "Unzulaessiger String fuer Feld Name", {}},
        {"UPDATE T SET Zahl = 1", 7, "Semikolon fehlt", {}},
        {"UPDATE T SET Zahl = 1 x;", 7, "Semikolon fehlt", {}},
        {"UPDATE T SET Zahl = 1 WHERE Zahl = 2", 7, "Semikolon fehlt", {}},
        {"UPDATE T SET Zahl = 1 WHERE Zahl = 2 LIMIT (1);", 7, "Semikolon fehlt", {}},
        {"UPDATE T SET Name = 'x'\r\n;", 7, "Semikolon fehlt", {}},
        // INSERT
        {"INSERT INTO T Zahl) VALUES (1);", 8, "Klammer auf fehlt", {}},
        {"INSERT INTO T (Zahl VALUES (1);", 9, "Klammer zu fehlt", {}},
        {"INSERT INTO T () VALUES ();", 2, "Feld ) ist undefiniert", {}},
        {"INSERT INTO T (Zahl) (1);", 5, "Schluesselwort VALUES fehlt", {}},
        {"INSERT INTO T (Zahl) VALUES 1);", 8, "Klammer auf fehlt", {}},
        {"INSERT INTO T (Zahl) VALUES (", 14, "Unzulaessiger String fuer Feld Zahl", {}},
        {"INSERT INTO T (Zahl) VALUES (x);", 12, "Unzulaessiger Typ fuer Feld Zahl", {}},
        {"INSERT INTO T (Zahl, Name, Soll) VALUES (1, 'a');", 13, "Zu viele Parameter", {}},
        {"INSERT INTO T (Zahl, Name, Soll) VALUES (1, 'a', 2, 3);", 13, "Zu viele Parameter", {}},
        {"INSERT INTO T (Zahl) VALUES (1", 9, "Klammer zu fehlt", {}},
        {"INSERT INTO T (Zahl) VALUES (1;", 9, "Klammer zu fehlt", {}},
        {"INSERT INTO T (Zahl) VALUES (1)", 7, "Semikolon fehlt", {}},
        {"INSERT INTO T (Zahl) VALUES (1) x", 7, "Semikolon fehlt", {}},
        {"INSERT INTO T (Name) VALUES ('" + std::string(255, 'a') + "');", 14,
         "Unzulaessiger String fuer Feld Name", {}},
        // DELETE
        {"DELETE FROM X;", 1, "Tabelle X ist unzulaessig", {}},
        {"DELETE FROM T", 7, "Semikolon fehlt", {}},
        {"DELETE FROM T WHERE Zahl = 1", 7, "Semikolon fehlt", {}},
        {"DELETE FROM T LIMIT 1;", 8, "Klammer auf fehlt", {}},
        {"DELETE FROM T LIMIT (1)", 7, "Semikolon fehlt", {}},
        {"DELETE FROM T ORDER BY Zahl;", 7, "Semikolon fehlt", {}},
        // DUMP: texts without a number
        {"DUMP foo;", 5, "Schluesselwort ? fehlt", {}},
        {"DUMP;", 5, "Schluesselwort ? fehlt", {}},
        {"DUMP table;", 0xFF, "Tabellenname fehlt", {}},
        {"DUMP table", 0xFF, "Tabellenname fehlt", {}},
        {"DUMP TABLE X;", 0xFF, "Tabelle nicht gefunden", {}},
    };
    Check(this, [](SqlFixture* f, const std::string& stmt) { return static_cast<CsqlTest*>(f)->Exec(stmt); }, cases);
    // none of them changed a record
    EXPECT_EQ(Run("SELECT * FROM T;").rows, kAllRows);
}

// The operators = and < keep upper and lower case apart, LIKE does not: Name > 'B' AND Name < 'a'
// finds Bert and Carl, while 'a%' finds Anna and anna. A null Soll counts as smaller than 1, so
// anna passes Zahl > Soll.
TEST_F(CsqlTest, QueryResults) {
    // ORDER BY Zahl LIMIT (2) takes the first two records, Anna with 5 and Bert with 3, and then
    // sorts them to Bert, Anna. MAX works per column: 5 and 'anna' come from different records.
    // LIMIT (x) reads as 0 and gives no row, LIMIT (-1) gives them all.
    const std::vector<Case> cases = {
        {"SELECT * FROM T;", 0xFF, "", kAllRows},
        {"select name, zahl from t where zahl = 5;", 0xFF, "", {Tabs("'Anna'|5"), Tabs("'Carl'|5")}},
        {"SELECT Name FROM T WHERE Name = 'Name';", 0xFF, "", {"'Anna'", "'Bert'", "'Carl'", "'anna'"}},
        {"SELECT Name FROM T WHERE Name = 'Bert';", 0xFF, "", {"'Bert'"}},
        {"SELECT Name FROM T WHERE Name = |Bert|;", 0xFF, "", {"'Bert'"}},
        {"SELECT%20Name%20FROM%20T%20WHERE%20Zahl%20<%204;", 0xFF, "", {"'Bert'", "'anna'"}},
        {"SELECT Name FROM T\nWHERE Zahl > 3;", 0xFF, "", {"'Anna'", "'Carl'"}},
        {"SELECT Name FROM T WHERE Zahl>=3 AND Wert<2;", 0xFF, "", {"'Anna'", "'Carl'"}},
        {"SELECT Name FROM T WHERE Zahl <= 3;", 0xFF, "", {"'Bert'", "'anna'"}},
        {"SELECT Name FROM T WHERE Zahl <> 5;", 0xFF, "", {"'Bert'", "'anna'"}},
        {"SELECT Name FROM T WHERE (Zahl = 1 OR Zahl = 3) AND Name <> 'anna';", 0xFF, "", {"'Bert'"}},
        {"SELECT Name FROM T WHERE Zahl = 1 OR Zahl = 3 AND Name = 'x';", 0xFF, "", {"'anna'"}},
        {"SELECT Name FROM T WHERE ((Zahl = 3)) OR (Soll = 1 AND (Wert < 0));", 0xFF, "", {"'Bert'", "'Carl'"}},
        {"SELECT Name FROM T WHERE Zahl = Soll;", 0xFF, "", {"'Anna'"}},
        {"SELECT Name FROM T WHERE Zahl > Soll;", 0xFF, "", {"'Carl'", "'anna'"}},
        {"SELECT Name FROM T WHERE AUTO_ID >= 3;", 0xFF, "", {"'Carl'", "'anna'"}},
        {"SELECT Name FROM T WHERE Name > 'B' AND Name < 'a';", 0xFF, "", {"'Bert'", "'Carl'"}},
        {"SELECT Name FROM T WHERE Zeit > '2000.01.01.00.00.00';", 0xFF, "", {"'Anna'"}},
        {"SELECT Name FROM T WHERE Name LIKE 'a%';", 0xFF, "", {"'Anna'", "'anna'"}},
        {"SELECT Name FROM T WHERE Name like '[!A-C]%';", 0xFF, "", {}},
        {"SELECT Name FROM T WHERE Zeit LIKE '2005.06.%';", 0xFF, "", {"'Anna'"}},
        {"SELECT Name FROM T WHERE Soll LIKE 'null';", 0xFF, "", {"'anna'"}},
        {"SELECT Name FROM T WHERE Wert LIKE '_.#0';", 0xFF, "", {"'Anna'"}},
        {"SELECT Name FROM T WHERE Name LIKE Name;", 0xFF, "", {"'Anna'", "'Bert'", "'Carl'", "'anna'"}},
        // the last column listed decides first; the limit acts before sorting
        {"SELECT Name FROM T ORDER BY Zahl;", 0xFF, "", {"'anna'", "'Bert'", "'Anna'", "'Carl'"}},
        {"SELECT Name FROM T ORDER BY Zahl, Name;", 0xFF, "", {"'Anna'", "'Bert'", "'Carl'", "'anna'"}},
        {"SELECT Name FROM T ORDER BY Name, Zahl;", 0xFF, "", {"'anna'", "'Bert'", "'Anna'", "'Carl'"}},
        {"SELECT Name FROM T ORDER BY Zahl LIMIT (2);", 0xFF, "", {"'Bert'", "'Anna'"}},
        {"SELECT Name FROM T WHERE Zahl <> 3 ORDER BY Soll LIMIT (3);", 0xFF, "", {"'anna'", "'Carl'", "'Anna'"}},
        {"SELECT Name FROM T LIMIT (1);", 0xFF, "", {"'Anna'"}},
        {"SELECT Name FROM T LIMIT (0);", 0xFF, "", {}},
        {"SELECT Name FROM T LIMIT (x);", 0xFF, "", {}},
        {"SELECT Name FROM T LIMIT (-1);", 0xFF, "", {"'Anna'", "'Bert'", "'Carl'", "'anna'"}},
        {"SELECT Zahl, Name, Zahl FROM T WHERE AUTO_ID = 2;", 0xFF, "", {Tabs("3|'Bert'|3")}},
        // one statement per text: what follows its ';' is not executed
        {"SELECT Name FROM T WHERE Zahl = 1; DELETE FROM T;", 0xFF, "", {"'anna'"}},
        {"SELECT * FROM Leer;", 0xFF, "", {}},
        {"SELECT COUNT(*) FROM T WHERE Zahl = 5;", 0xFF, "2", {}},
        {"SELECT COUNT(*) FROM T LIMIT (3);", 0xFF, "3", {}},
        {"select count ( * ) from leer;", 0xFF, "0", {}},
        {"SELECT MAX(Zahl, Name) FROM T;", 0xFF, Tabs("5|'anna'"), {}},
        {"SELECT MAX(Zeit, Wert) FROM T;", 0xFF, Tabs("'2005.06.03.14.22.08'|2.25"), {}},
        {"SELECT MAX(Wert) FROM T WHERE Zahl = 1;", 0xFF, "null", {}},
        {"SELECT MAX(A) FROM Leer;", 0xFF, "null", {}},
    };
    Check(this, [](SqlFixture* f, const std::string& stmt) { return static_cast<CsqlTest*>(f)->Exec(stmt); }, cases);
    // Four records are left, so the DELETE behind the first semicolon did not run.
    EXPECT_EQ(Count("T"), 4);
}

// The same empty results are answered in two ways, depending on env.appl. While it is off, a
// statement that hits no record is a success; once it is on, SELECT, UPDATE and DELETE give 16, 17
// and 18.
TEST_F(CsqlTest, NoRecordSelectedUpdatedOrDeletedOnlyWithApplicationTables) {
    EXPECT_EQ(Run("SELECT * FROM Leer;").err, 0xFF);
    EXPECT_EQ(Run("UPDATE Leer SET A = 1;").text, "OK");
    EXPECT_EQ(Run("DELETE FROM Leer;").text, "OK");
    EXPECT_EQ(Run("DELETE FROM Leer WHERE A = 1;").text, "OK");
    env.appl = true;
    Outcome s = Run("SELECT * FROM Leer;");
    EXPECT_EQ(s.err, 16);
    EXPECT_EQ(s.text, "Keine Datensaetze selektiert");
    EXPECT_EQ(Run("SELECT COUNT(*) FROM Leer;").text, "0");  // a result text, no error
    Outcome u = Run("UPDATE T SET Zahl = 1 WHERE Zahl = 99;");
    EXPECT_EQ(u.err, 17);
    EXPECT_EQ(u.text, "Keine Datensaetze aktualisiert");
    EXPECT_EQ(Run("DELETE FROM Leer;").err, 18);
    Outcome d = Run("DELETE FROM T WHERE Zahl = 99;");
    EXPECT_EQ(d.err, 18);
    EXPECT_EQ(d.text, "Keine Datensaetze geloescht");
}

TEST_F(CsqlTest, UpdateOfAnEqualValueWritesNothing) {
    // The entry is kept over both updates. mUpdCnt and mBlkIndex show whether the record was
    // stored again: a stored update raises the count by one and moves the record to another block.
    CRecEntry* e = thtest::Entry(Table("T"), 2);
    DWORD upd = e->mUpdCnt;
    LONG block = e->mBlkIndex;
    env.calls.clear();
    // Record 2 already holds 3 and Bert, so neither assignment changes anything and no subscriber
    // is told.
    EXPECT_EQ(Run("UPDATE T SET Zahl = 3, Name = 'Bert' WHERE AUTO_ID = 2;").text, "OK");
    EXPECT_EQ(e->mUpdCnt, upd);
    EXPECT_EQ(e->mBlkIndex, block);
    EXPECT_TRUE(env.calls.empty());
    EXPECT_EQ(env.marks, 0);

    EXPECT_EQ(Run("UPDATE T SET Zahl = 4 WHERE AUTO_ID = 2;").text, "OK");
    EXPECT_EQ(e->mUpdCnt, upd + 1);
    EXPECT_NE(e->mBlkIndex, block);
    EXPECT_EQ(env.marks, 2);  // table-wide and record subscriptions of the changed column
    // The order is part of the expectation: first the notice of the update, then the table-wide
    // subscribers, then those of the record, both with the new row.
    EXPECT_EQ(env.calls, (std::vector<std::string>{"updated", "table event 1 " + Tabs("2|'Bert'|4|4|2.25|'null'|''"),
                                                   "record event 1 " + Tabs("2|'Bert'|4|4|2.25|'null'|''")}));
    EXPECT_EQ(Rows("T")[1], "2|Bert|4|4|2.25|null|");
}

TEST_F(CsqlTest, UpdateValuesNullAndNonPersistentColumns) {
    // NULL is taken as text by the String column Name but sets Soll to null. Both records with
    // Zahl 5 change, and Zeit, which is not assigned, keeps its value.
    EXPECT_EQ(Run("update t set name = NULL, soll = null, wert = -2.5, notiz = 'fluechtig' where zahl = 5;").text, "OK");
    EXPECT_EQ(Run("SELECT * FROM T WHERE Zahl = 5;").rows,
              (std::vector<std::string>{Tabs("1|'NULL'|5|null|-2.50|'2005.06.03.14.22.08'|'fluechtig'"),
                                        Tabs("3|'NULL'|5|null|-2.50|'null'|'fluechtig'")}));
    // only the non-persistent column changes: the file keeps its copy
    CRecEntry* e = thtest::Entry(Table("T"), 1);
    // Read only now, since the update above may have moved the record. A change of Notiz alone
    // must leave it where it is, although SELECT shows the new text.
    LONG block = e->mBlkIndex;
    EXPECT_EQ(Run("UPDATE T SET Notiz = 'neu' WHERE AUTO_ID = 1;").text, "OK");
    EXPECT_EQ(e->mBlkIndex, block);
    EXPECT_EQ(Run("SELECT Notiz FROM T WHERE AUTO_ID = 1;").rows, (std::vector<std::string>{"'neu'"}));
}

TEST_F(CsqlTest, UpdateOfTheRecordIdIsRefused) {
    DebugLines dbg;
    // Zahl stands before AUTO_ID in the list, so the refusal must also hold back a value that is
    // allowed by itself. The two queries show this: 9 finds nothing and 5 still finds both
    // records.
    Outcome o = Run("UPDATE T SET Zahl = 9, AUTO_ID = 7 WHERE Zahl = 5;");
    EXPECT_EQ(o.err, 19);
    EXPECT_EQ(o.text, "UPDATE nicht erlaubt auf Feld AUTO_ID");
    EXPECT_TRUE(dbg.Has("Attempt to change AUTO_ID"));
    // nothing was stored, and the cached index values still tell the truth
    EXPECT_EQ(Run("SELECT Name FROM T WHERE Zahl = 9;").rows, std::vector<std::string>{});
    EXPECT_EQ(Run("SELECT Name FROM T WHERE Zahl = 5;").rows, (std::vector<std::string>{"'Anna'", "'Carl'"}));
    // with no record matching there is nothing to refuse
    EXPECT_EQ(Run("UPDATE T SET AUTO_ID = 7 WHERE Zahl = 99;").text, "OK");
}

TEST_F(CsqlTest, IndexedValuesFollowAnUpdate) {
    EXPECT_EQ(Run("SELECT Name FROM T WHERE Zahl = 5;").rows.size(), 2u);  // caches the index values
    // Carl is found through Name, which has no index, but the change hits the indexed Zahl. Had
    // the cached 5 remained, the next query would still list him.
    EXPECT_EQ(Run("UPDATE T SET Zahl = 8 WHERE Name = 'Carl';").text, "OK");
    EXPECT_EQ(Run("SELECT Name FROM T WHERE Zahl = 5;").rows, (std::vector<std::string>{"'Anna'"}));
    EXPECT_EQ(Run("SELECT Name FROM T WHERE Zahl = 8;").rows, (std::vector<std::string>{"'Carl'"}));
}

TEST_F(CsqlTest, HooksKeepWertAndRefuseStatements) {
    ASSERT_TRUE(Load("TABLE IP\nITEM IP_ID N Y\nITEM Wert F2 Y\nITEM Zust I Y\nEND\n"
                     "SQL INSERT INTO IP (Wert, Zust) VALUES (1, 0);\n"));
    // With keepWert the hook holds back one column only: Wert stays 1.00 and Zust still becomes 1.
    env.keepWert = true;
    EXPECT_EQ(Run("UPDATE IP SET Wert = 7, Zust = 1;").text, "OK");
    EXPECT_EQ(Rows("IP"), std::vector<std::string>{"1|1.00|1"});
    env.allowUpdate = false;
    Outcome u = Run("UPDATE IP SET Wert = 7;");
    EXPECT_EQ(u.err, 28);
    // The literal is split after \xDF because a hex escape takes all hex digits that follow, and
    // the e of "er" is one. The message names IP_ID, the first column of the table, not the
    // assigned Wert.
    EXPECT_EQ(u.text, "Wert gr\xF6\xDF" "er als zulaessig fuer Feld IP_ID");
    env.allowInsert = false;
    EXPECT_EQ(Run("INSERT INTO IP (Wert) VALUES (2);").err, 28);
    EXPECT_EQ(Count("IP"), 1);
}

TEST_F(CsqlTest, AccessCheckSeesEachStatementKind) {
    env.access.clear();
    // With allow off each statement is recorded and then refused, so env.access shows what the
    // check was asked: a number for the kind and the command word, from 1 for SELECT to 4 for
    // DELETE.
    env.allow = false;
    Outcome o = Run("SELECT * FROM T;");
    EXPECT_EQ(o.err, 15);
    EXPECT_EQ(o.text, "Unberechtigter Zugriff auf Tabelle T mit Befehl SELECT");
    EXPECT_EQ(Run("UPDATE T SET Zahl = 1;").text, "Unberechtigter Zugriff auf Tabelle T mit Befehl UPDATE");
    EXPECT_EQ(Run("INSERT INTO T (Zahl) VALUES (1);").text, "Unberechtigter Zugriff auf Tabelle T mit Befehl INSERT");
    EXPECT_EQ(Run("DELETE FROM T;").text, "Unberechtigter Zugriff auf Tabelle T mit Befehl DELETE");
    EXPECT_EQ(Rows("T").size(), 4u);
    EXPECT_EQ(env.access, (std::vector<std::string>{"1 SELECT", "2 UPDATE", "3 INSERT", "4 DELETE"}));
    // a statement that does not parse is not checked
    env.access.clear();
    Run("SELECT * FROM T");
    EXPECT_TRUE(env.access.empty());
}

TEST_F(CsqlTest, TableOfAccessRightsInvalidatesTheCache) {
    ASSERT_TRUE(Load("TABLE Zugriff\nITEM AUTO_ID N Y\nITEM IP A Y\nITEM Recht I Y\nEND\n"));
    env.calls.clear();
    // Written in capitals, so the table must be matched without regard to case. The notice comes
    // first in env.calls because parseTable gives it, before anything is executed.
    Run("select * from ZUGRIFF;");
    EXPECT_EQ(env.calls.front(), "access table named");
}

// An UPDATE that fails on its third record keeps the first two changed and their events sent.
TEST_F(CsqlTest, UpdateFailingMidwayKeepsEarlierChanges) {
    k7::FaultyFileBackend faulty;
    k7::SetFileBackend(&faulty);
    // The tables are loaded again after the backend is switched, so that their files are opened
    // through it.
    ASSERT_TRUE(Load(kSchema));
    faulty.Reset();
    // Soll of record 4 goes from null to 0, a real change, so the writes counted are those of one
    // stored record.
    ASSERT_EQ(Run("UPDATE T SET Soll = 0 WHERE AUTO_ID = 4;").text, "OK");
    uint64_t perRecord = faulty.Writes();  // the new copy, then the old copy's header
    ASSERT_GT(perRecord, 0u);
    faulty.Reset();
    // Hits the first write of the third record: with two writes per record that is number 5.
    faulty.FailNth(k7::FaultyFileBackend::Op::Write, 2 * perRecord + 1);
    env.calls.clear();
    DebugLines dbg;
    // The condition matches all four records, Anna and Carl by name and the others by Zahl, and 9
    // differs from every Soll. So none would be skipped as unchanged.
    Outcome o = Run("UPDATE T SET Soll = 9 WHERE Zahl <> 5 OR Name = 'Anna' OR Name = 'Carl';");
    EXPECT_EQ(o.err, 0);
    EXPECT_EQ(o.text, "Update failed");
    EXPECT_TRUE(dbg.Has("update failed"));
    int events = 0;
    for (const auto& c : env.calls) events += c.find("event 1") != std::string::npos;
    EXPECT_EQ(events, 4);  // two records, each to the table-wide and its own subscriptions
    faulty.Reset();
    // Records 1 and 2 have the new value, 3 the old one, and 4 the 0 from the first update, since
    // the statement ended at the failure.
    EXPECT_EQ(Rows("T"), (std::vector<std::string>{"1|Anna|5|9|1.50|2005.06.03.14.22.08|", "2|Bert|3|9|2.25|null|",
                                                   "3|Carl|5|1|-1.00|null|", "4|anna|1|0|null|null|"}));
    // and so after a restart
    ASSERT_TRUE(Load(kSchema));
    EXPECT_EQ(Run("SELECT Soll FROM T;").rows, (std::vector<std::string>{"9", "9", "1", "0"}));
    // The catalogue goes before the backend: its files were opened through faulty, which ends with
    // this function. Later tests need the default backend again.
    cat.reset();
    k7::SetFileBackend(nullptr);
}

// Conditions on indexed columns are tested on the cached values: only matching records are read.
// A record that cannot be read fails the statement instead of silently leaving the view.
TEST_F(CsqlTest, IndexedConditionsReadOnlyMatchingRecords) {
    k7::FaultyFileBackend faulty;
    k7::SetFileBackend(&faulty);
    ASSERT_TRUE(Load(kSchema));
    ASSERT_EQ(Run("SELECT * FROM T;").rows.size(), 4u);  // caches the index values
    faulty.Reset();
    // This query and the one on Soll both pick out only Bert, so a difference in reads comes from
    // the condition and not from the result.
    EXPECT_EQ(Run("SELECT Name FROM T WHERE Zahl = 3;").rows, std::vector<std::string>{"'Bert'"});
    uint64_t indexed = faulty.Reads();
    faulty.Reset();
    EXPECT_EQ(Run("SELECT Name FROM T WHERE Soll = 4;").rows, std::vector<std::string>{"'Bert'"});
    uint64_t plain = faulty.Reads();
    EXPECT_LT(indexed, plain);

    faulty.Reset();
    // The last argument makes the failure last: the three statements on Soll each run into it,
    // without a new FailNth.
    faulty.FailNth(k7::FaultyFileBackend::Op::Read, 1, true);
    // No cached Zahl is 99, so the count is answered without a read and the failure is not met.
    EXPECT_EQ(Run("SELECT COUNT(*) FROM T WHERE Zahl = 99;").text, "0");  // nothing to read
    Outcome o = Run("SELECT COUNT(*) FROM T WHERE Soll = 4;");
    EXPECT_EQ(o.err, 0);
    EXPECT_EQ(o.text, "Reading record failed");
    EXPECT_EQ(Run("DELETE FROM T WHERE Soll = 4;").text, "Reading record failed");
    EXPECT_EQ(Run("UPDATE T SET Name = 'x' WHERE Soll = 4;").text, "Reading record failed");
    faulty.Reset();
    EXPECT_EQ(Count("T"), 4);
    cat.reset();
    k7::SetFileBackend(nullptr);
}

TEST_F(CsqlTest, InsertThroughTheCatalogue) {
    // Zahl has 7 as its default and Zeit takes the time of the insert; both apply when the column
    // is not listed.
    ASSERT_TRUE(Load("TABLE L\nITEM AUTO_ID N Y\nITEM Zahl I Y D7\nITEM Text A Y\nITEM Zeit DT Y MDT\nEND\n"));
    EXPECT_EQ(Run("INSERT INTO L (Text) VALUES (|it's|);").text, "OK");
    // A listed NULL counts as a value given: the default and the time stay out, and row 2 has null
    // in both.
    EXPECT_EQ(Run("insert into l (zahl, text, zeit) values (NULL, NULL, NULL);").text, "OK");
    EXPECT_EQ(Run("INSERT INTO L (Text, Zahl) VALUES ('a|b', -3);").text, "OK");
    // the values of a statement are data: a text that reads like SQL stays a text
    EXPECT_EQ(Run("INSERT INTO L (Text) VALUES ('x''); DELETE FROM L;');").err, 9);
    // Bars quote as well, so the apostrophe is part of the text. The given AUTO_ID 99 is not used:
    // the record becomes number 4, which also shows that the refused INSERT took no number.
    EXPECT_EQ(Run("INSERT INTO L (AUTO_ID, Text) VALUES (99, |'); DELETE FROM L; --|);").text, "OK");
    std::vector<std::string> rows = Rows("L");
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].substr(0, 10), "1|7|it's|2");  // default, and the time of the insert
    EXPECT_EQ(rows[1], "2|null||null");
    EXPECT_EQ(rows[2].substr(0, 9), "3|-3|a|b|");
    EXPECT_EQ(rows[3].substr(0, 23), "4|7|'); DELETE FROM L; ");
}

TEST_F(CsqlTest, InsertThatCannotBeStoredAnswersAnError) {
    k7::FaultyFileBackend faulty;
    k7::SetFileBackend(&faulty);
    ASSERT_TRUE(Load(kSchema));
    faulty.Reset();
    faulty.FailNth(k7::FaultyFileBackend::Op::Write, 1);
    DebugLines dbg;
    Outcome o = Run("INSERT INTO T (Name, Zahl) VALUES ('Dora', 2);");
    EXPECT_EQ(o.err, 0);
    EXPECT_EQ(o.text, "Insert failed");
    // The log keeps the values that were not stored. The search text starts behind the record id,
    // so the test does not depend on it.
    EXPECT_TRUE(dbg.Has(Tabs("|'Dora'|2|null|null|'null'|''")));
    faulty.Reset();
    EXPECT_EQ(Count("T"), 4);
    cat.reset();
    k7::SetFileBackend(nullptr);
}

TEST_F(CsqlTest, InsertEventsAndFillLevelOfALogTable) {
    // A log for 4 records with its notice at 50 percent, that is at 2 records.
    ASSERT_TRUE(Load("TABLE Log Log 4 50\nITEM AUTO_ID N Y\nITEM A I Y\nEND\n"));
    CDBTable* t = Table("Log");
    t->GetFillSubs(true)->AddTail(new CyaObj);
    // Counts since the last clear of env.calls, so a result that stays at 1 means no further
    // notice. It reaches 2 only after an INSERT has left the table below the mark and the next one
    // has reached it again.
    auto fills = [&] {
        int n = 0;
        for (const auto& c : env.calls) n += c == "event 5";
        return n;
    };
    env.calls.clear();
    EXPECT_EQ(Run("INSERT INTO Log (A) VALUES (1);").text, "OK");
    EXPECT_EQ(env.calls, std::vector<std::string>{"table event 2 " + Tabs("1|1")});
    EXPECT_EQ(fills(), 0);
    Run("INSERT INTO Log (A) VALUES (2);");  // 2 of 4: 50 percent reached
    EXPECT_EQ(fills(), 1);
    Run("INSERT INTO Log (A) VALUES (3);");
    EXPECT_EQ(fills(), 1);
    // Record 1 remains. The count falls below the mark through a DELETE, which does not clear the
    // notice.
    Run("DELETE FROM Log WHERE A >= 2;");
    Run("INSERT INTO Log (A) VALUES (4);");  // back to 2 records: reached again, but the notice is still on
    EXPECT_EQ(fills(), 1);
    Run("DELETE FROM Log;");
    Run("INSERT INTO Log (A) VALUES (5);");  // below: the notice is cleared
    Run("INSERT INTO Log (A) VALUES (6);");
    EXPECT_EQ(fills(), 2);
}

TEST_F(CsqlTest, DeleteWithAndWithoutCondition) {
    env.calls.clear();
    // Anna and Carl match; the limit stops after the first in record order. The event carries the
    // deleted row.
    EXPECT_EQ(Run("DELETE FROM T WHERE Zahl = 5 LIMIT (1);").text, "OK");
    EXPECT_EQ(env.calls, std::vector<std::string>{"table event 3 " + Tabs(kAllRows[0])});
    EXPECT_EQ(Run("SELECT Name FROM T;").rows, (std::vector<std::string>{"'Bert'", "'Carl'", "'anna'"}));
    // LIKE ignores case and finds the a in Carl and anna; Bert has none.
    EXPECT_EQ(Run("DELETE FROM T WHERE Name LIKE '%a%';").text, "OK");
    EXPECT_EQ(Run("SELECT Name FROM T;").rows, std::vector<std::string>{"'Bert'"});
    EXPECT_EQ(Run("DELETE FROM T WHERE Zahl = 3 LIMIT (0);").text, "OK");
    EXPECT_EQ(Count("T"), 1);
    // without a condition the limit does not count
    Run("INSERT INTO T (Name) VALUES ('x');");
    Run("INSERT INTO T (Name) VALUES ('y');");
    env.calls.clear();
    EXPECT_EQ(Run("DELETE FROM T LIMIT (1);").text, "OK");
    EXPECT_EQ(Count("T"), 0);
    // Emptying the table gives one event without a row, not one per record.
    EXPECT_EQ(env.calls, std::vector<std::string>{"event 3"});
    Run("INSERT INTO T (Name) VALUES ('z');");
    // Numbering starts over once the table has been emptied as a whole.
    EXPECT_EQ(Run("SELECT AUTO_ID FROM T;").rows, std::vector<std::string>{"1"});
}

TEST_F(CsqlTest, RowsThatOverflowTheAnswerBuffer) {
    // twelve texts of 250 characters: 2984 bytes hold eleven of them
    std::string schema = "TABLE Big\nITEM AUTO_ID N Y\n";
    std::string cols, vals;
    // Every text takes 250 characters, two quotes and a TAB, 253 in all. With the one-digit id
    // eleven of them make 1 + 11 * 253 = 2784; a twelfth would need 3037, more than the 2984
    // bytes.
    for (int i = 0; i < 12; ++i) {
        schema += "ITEM C" + std::to_string(i) + " A Y\n";
        cols += (i ? ", C" : "C") + std::to_string(i);
        vals += std::string(i ? ", '" : "'") + std::string(250, static_cast<char>('a' + i)) + "'";
    }
    ASSERT_TRUE(Load(schema + "END\n"));
    ASSERT_EQ(Run("INSERT INTO Big (" + cols + ") VALUES (" + vals + ");").text, "OK");
    DebugLines dbg;
    Outcome o = Run("SELECT * FROM Big;");
    ASSERT_EQ(o.rows.size(), 1u);
    EXPECT_TRUE(dbg.Has("Output buffer overflow"));
    EXPECT_EQ(o.rows[0].size(), 1u + 11 * 253);  // the id and eleven quoted texts with their TABs
    // Each text repeats one letter, from a to l. The row ends with the quoted k, the eleventh, so
    // the twelfth is left out whole and not cut.
    EXPECT_EQ(o.rows[0].substr(o.rows[0].size() - 3), "kk'");
    dbg.Clear();
    // C0 has no TAB in front, so the row has 252 + 253 = 505 characters.
    EXPECT_EQ(Run("SELECT C0, C1 FROM Big;").rows[0].size(), 252u + 253);
    EXPECT_FALSE(dbg.Has("Output buffer overflow"));
}

TEST_F(CsqlTest, FormatRowSizes) {
    CColDef* text = Table("T")->GetCol(1);
    CColDef* num = Table("T")->GetCol(2);
    // A field is written whole or not at all, and the terminator needs its byte. In 20 bytes, 16
    // characters make 18 with quotes; TAB and 7 would bring them to 20 and leave no room for the
    // zero. 17 characters make 19 and just fit, 18 make 20 and do not.
    struct {
        std::string a;
        WORD size;
        std::string row;
    } cases[] = {
        {std::string(10, 'x'), 20, "'xxxxxxxxxx'\t7"},  // 14 characters fit into 20
        {std::string(16, 'x'), 20, "'xxxxxxxxxxxxxxxx'"},  // 18 + 2 reach 20: the number is cut
        {std::string(17, 'x'), 20, "'xxxxxxxxxxxxxxxxx'"},
        {std::string(18, 'x'), 20, ""},  // 20 characters and the terminator: nothing fits
        {std::string(2990, 'x'), CSQL::kAnswerRowSize, ""},
        {"it's", CSQL::kMaxRowSize, "'it's'\t7"},  // no escaping
    };
    for (const auto& c : cases) {
        CyaList values;
        values.AddTail(new CColVal(text, c.a.c_str()));
        values.AddTail(new CColVal(num, "7"));
        std::vector<char> buf(c.size);
        CSQL::formatRow(buf.data(), c.size, &values);
        EXPECT_EQ(std::string(buf.data()), c.row) << c.a.size() << " in " << c.size;
        values.DeleteAll();
    }
}

TEST_F(CsqlTest, TextWithATabBreaksTheColumnCount) {
    // The TAB inside the text is sent as it is. A reader that splits the row at TABs gets three
    // parts for two columns.
    ASSERT_EQ(Run("INSERT INTO T (Name, Zahl) VALUES ('a\tb', 2);").text, "OK");
    EXPECT_EQ(Run("SELECT Name, Zahl FROM T WHERE Zahl = 2;").rows, std::vector<std::string>{"'a\tb'\t2"});
}

TEST_F(CsqlTest, DumpSendsHeadersThenRows) {
    Outcome o = Run("dump TABLE t;");
    EXPECT_EQ(o.rows, kAllRows);
    env.sent.clear();
    // Leer has no records, so only the table name and the column header are sent, as two packets.
    sql->doSQL(client, "DUMP table Leer;");
    ASSERT_EQ(env.sent.size(), 2u);
    EXPECT_EQ(env.sent[0].text, "\r\nTABELLE:   Leer");
    EXPECT_EQ(env.sent[1].text, "FELDNAMEN/FELDTYPEN:\r\nAUTO_ID/Integer\tA/Integer\t\r");
    EXPECT_EQ(env.sent[1].code, 0xFF);
    EXPECT_EQ(env.sent[1].flags, 0);

    env.sent.clear();
    // Goes through the tables in turn: the records of T come between its own header and that of
    // Leer. No semicolon is needed.
    sql->doSQL(client, "DUMP database");
    std::vector<std::string> texts;
    for (const auto& p : env.sent) texts.push_back(p.text);
    std::vector<std::string> want = {"\r\nTABELLE:   T",
                                     "FELDNAMEN/FELDTYPEN:\r\nAUTO_ID/Integer\tName/String\tZahl/Integer\t"
                                     "Soll/Integer\tWert/Float\tZeit/Datetime\tNotiz/String\t\r"};
    want.insert(want.end(), kAllRows.begin(), kAllRows.end());
    want.push_back("\r\nTABELLE:   Leer");
    want.push_back("FELDNAMEN/FELDTYPEN:\r\nAUTO_ID/Integer\tA/Integer\t\r");
    EXPECT_EQ(texts, want);
    for (const auto& p : env.sent) EXPECT_EQ(p.flags, 0);
    EXPECT_EQ(sql->AnswerCount(), 0);  // Leer's rows are the statement's own answer

    // the dump's SELECT is checked like any other
    env.allow = false;
    EXPECT_EQ(Run("DUMP table T;").err, 15);
    // DUMP alone does nothing
    env.allow = true;
    // Differs from "DUMP;", which the grammar test expects to fail with error 5.
    Outcome alone = Run("DUMP");
    EXPECT_EQ(alone.err, 0xFF);
    EXPECT_EQ(alone.text, "");
}

TEST_F(CsqlTest, SchemaTypeAndApplicationCommands) {
    env.sent.clear();
    EXPECT_TRUE(sql->doSQL(client, "dbschematyp;"));
    ASSERT_EQ(env.sent.size(), 1u);
    EXPECT_EQ(env.sent[0].text, "K7 Anlage");
    EXPECT_EQ(env.sent[0].flags, 0x80);

    env.calls.clear();
    // While env.appl is off the commands are accepted but not passed on: doSQL returns true and no
    // call is recorded.
    for (const char* s : {"REBOOT UST;", "RESET PASSWORT", "DOWNLOADMODE ON;"}) EXPECT_TRUE(sql->doSQL(client, s));
    EXPECT_TRUE(env.calls.empty());
    env.appl = true;
    for (const char* s : {"reboot ust;", "RESET PASSWORT", "DownloadMode OFF;", "REBOOT"}) sql->doSQL(client, s);
    // The command is matched without regard to case and passed on as a number, 0 to 2; the word
    // after it keeps its spelling and loses the semicolon. REBOOT alone passes an empty word,
    // hence the blank at the end of the last entry.
    EXPECT_EQ(env.calls, (std::vector<std::string>{"app 0 ust", "app 1 PASSWORT", "app 2 OFF", "app 0 "}));
    // The application can hand back a statement to be run. Its answer, the 4 records of T, becomes
    // the text, while GetStatement still gives the command that was sent.
    env.appStatement = "SELECT COUNT(*) FROM T;";
    std::string reset = "RESET PASSWORT";
    sql->doSQL(client, reset.c_str());
    EXPECT_EQ(std::string(sql->GetErrorText()), "4");
    EXPECT_EQ(std::string(sql->GetStatement()), reset);

    // refused by the access check: nothing runs, error 15 names the word and the command
    env.calls.clear();
    env.allow = false;
    EXPECT_FALSE(sql->doSQL(client, "REBOOT UST;"));
    env.allow = true;
    EXPECT_TRUE(env.calls.empty());
    EXPECT_EQ(sql->GetErrorNumber(), 15);
    EXPECT_EQ(std::string(sql->GetErrorText()), "Unberechtigter Zugriff auf Tabelle UST mit Befehl REBOOT");
}

TEST_F(CsqlTest, SubscriptionCommandsParseLikeSelect) {
    env.calls.clear();
    for (const char* s : {"SELSUB Name, Zahl FROM T WHERE Zahl = 5;", "selchg * from t;", "SELALL Name FROM T;",
                          "SELREM * FROM T;", "SELPROZ * FROM T;"})
        Run(s);
    // Each call records the kind, 5 to 9, and the number of columns in the parsed list: two for
    // Name, Zahl and seven for *, all columns of T.
    EXPECT_EQ(env.calls, (std::vector<std::string>{"subscription 5 2", "subscription 6 7", "subscription 7 1",
                                                   "subscription 8 7", "subscription 9 7"}));
    DebugLines dbg;
    env.calls.clear();
    // The semicolon is read as the column name of the condition. The parse fails before the
    // subscription is made, so no call is recorded.
    Outcome o = Run("SELSUB Name FROM T WHERE;");
    EXPECT_EQ(o.err, 2);
    EXPECT_TRUE(env.calls.empty());
    EXPECT_TRUE(dbg.Has("SELSUB Error Feld ; ist undefiniert"));
}

TEST_F(CsqlTest, FailedParsesAreLogged) {
    DebugLines dbg;
    Run("SELECT * FROM X;");
    EXPECT_TRUE(dbg.Has("SQL_SELECT Error Tabelle X ist unzulaessig: SELECT * FROM X;"));
    Run("UPDATE T SET;");
    EXPECT_TRUE(dbg.Has("SQL_UPDATE Error Feld ; ist undefiniert"));
    Run("INSERT INTO T (Zahl) VALUES (1, 2);");
    EXPECT_TRUE(dbg.Has("SQL_INSERT Error Zu viele Parameter"));
    Run("DELETE FROM T WHERE Zahl = x;");
    EXPECT_TRUE(dbg.Has("SQL_DELETE Error Unzulaessiger String fuer Feld Zahl"));
}

TEST_F(CsqlTest, ResetStartsEveryStatementAfresh) {
    DWORD before = tabsrv::Statements().total;
    ASSERT_EQ(Run("SELECT COUNT(*) FROM T;").text, "4");
    // Follows a COUNT, whose text 4 and function must not carry over into this answer.
    Outcome o = Run("SELECT Name FROM T WHERE Zahl = 1;");
    EXPECT_EQ(o.text, "");
    EXPECT_EQ(o.rows, std::vector<std::string>{"'anna'"});
    EXPECT_EQ(sql->GetFunction(), CSQL::FN_NONE);
    Run("SELECT Name FROM T LIMIT (1);");
    Run("SELECT Name FROM T;");
    // -1 is the state without a limit; the LIMIT (1) of the statement before is gone.
    EXPECT_EQ(sql->GetLimit(), -1);
    EXPECT_EQ(sql->GetCondition(), nullptr);
    EXPECT_EQ(tabsrv::Statements().total - before, 4u);
}

// The schema's initial statements run on this executor, also one that goes on over two lines.
TEST_F(CsqlTest, InitialStatementsOfTheSchema) {
    // Bert's INSERT is the one written over two lines. The records are numbered in the order of
    // the statements.
    EXPECT_EQ(Rows("T"), (std::vector<std::string>{"1|Anna|5|5|1.50|2005.06.03.14.22.08|", "2|Bert|3|4|2.25|null|",
                                                   "3|Carl|5|1|-1.00|null|", "4|anna|1|null|null|null|"}));
    // a restart finds the file and runs nothing
    ASSERT_TRUE(Load(kSchema));
    EXPECT_EQ(Count("T"), 4);
    // a line break inside a literal stays part of the text
    k7test::RemoveTree(root.at("VarnFlash"));
    ASSERT_TRUE(Load("TABLE Leer\nITEM AUTO_ID N Y\nITEM S A Y\nEND\nSQL INSERT INTO Leer (S)\n VALUES ('a\nb');\n"));
    // The line break is \n in the schema and is stored as \r\n.
    EXPECT_EQ(Rows("Leer"), std::vector<std::string>{"1|a\r\nb"});
}

}  // namespace
