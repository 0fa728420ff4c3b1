// Query results checked against SQLite computing the same queries on the same data: conditions,
// LIKE, COUNT, MAX, ORDER BY (the last column listed decides first, ties in id order), LIMIT before
// sorting, and the records left by an UPDATE and a DELETE.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <string>
#include <vector>

#include "plat/filebackend.h"
#include "sql/sql_test_support.h"

using sqltest::SqlFixture;

namespace {

// SetUp gives both engines the same 300 records. A test then runs a query through Ours and its
// counterpart through Lite and compares the row strings, so both helpers must render values alike.
class SqliteCrossCheck : public SqlFixture {
protected:
    k7::FaultyFileBackend files;  // real files, without paying for durability
    sqlite3* db = nullptr;

    void SetUp() override {
        SqlFixture::SetUp();
        k7::SetFileBackend(&files);
        ASSERT_TRUE(Load("TABLE R\nITEM AUTO_ID N Y\nITEM S A Y\nITEM I I Y I\nITEM J I Y\nITEM F F2 Y\nEND\n"));
        ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
        Lite("CREATE TABLE R (id INTEGER PRIMARY KEY, s TEXT, i INTEGER, j INTEGER, f REAL);");
        unsigned x = 2024;
        // The fixed seed and unsigned wraparound give the same records on every run. The low 16
        // bits are dropped because they repeat with short periods in a generator of this kind.
        auto next = [&x](unsigned n) {
            x = x * 1103515245u + 12345u;
            return (x >> 16) % n;
        };
        const char alphabet[] = "abcABC12";
        for (int id = 1; id <= 300; ++id) {
            std::string s;
            for (unsigned k = next(6); k > 0; --k) s += alphabet[next(8)];
            int i = static_cast<int>(next(41)) - 20;
            int j = static_cast<int>(next(41)) - 20;
            // Multiples of 0.25 from -10 to 10 are exact in binary and in two decimals, so %.2f
            // loses nothing: a draw of 79 gives 39 * 0.25 = 9.75.
            double f = (static_cast<int>(next(81)) - 40) * 0.25;
            char stmt[200];
            snprintf(stmt, sizeof stmt, "INSERT INTO R (S, I, J, F) VALUES ('%s', %d, %d, %.2f);", s.c_str(), i, j, f);
            ASSERT_EQ(Run(stmt).text, "OK");
            // The statement above leaves out AUTO_ID while SQLite gets the id explicitly, so the
            // comparisons hold only if the table numbers its records from 1 upwards.
            snprintf(stmt, sizeof stmt, "INSERT INTO R VALUES (%d, '%s', %d, %d, %.2f);", id, s.c_str(), i, j, f);
            Lite(stmt);
        }
    }
    void TearDown() override {
        sqlite3_close(db);
        // The catalogue goes while the backend it worked with is still installed; the reset in the
        // base TearDown then finds nothing left to do.
        cat.reset();
        k7::SetFileBackend(nullptr);
        SqlFixture::TearDown();
    }

    // Rows of an SQLite query, values joined by '|'; NULL as "null".
    std::vector<std::string> Lite(const std::string& q) {
        std::vector<std::string> rows;
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, q.c_str(), -1, &st, nullptr), SQLITE_OK) << q << ": " << sqlite3_errmsg(db);
        // Statements without rows, such as CREATE or INSERT, are executed by the first step, which
        // ends the loop at once.
        while (st && sqlite3_step(st) == SQLITE_ROW) {
            std::string row;
            for (int c = 0; c < sqlite3_column_count(st); ++c) {
                const unsigned char* t = sqlite3_column_text(st, c);
                if (c) row += '|';
                row += t ? reinterpret_cast<const char*>(t) : "null";
            }
            rows.push_back(row);
        }
        sqlite3_finalize(st);
        return rows;
    }
    std::vector<std::string> Ours(const std::string& q) {
        sqltest::Outcome o = Run(q);
        EXPECT_EQ(o.err, 0xFF) << q << ": " << o.text;
        // Run collects rows only when the text is empty, so an answer given as text becomes the
        // single row to compare.
        if (!o.text.empty()) return {o.text};
        for (auto& r : o.rows)
            for (auto& ch : r)
                if (ch == '\t') ch = '|';
        return o.rows;
    }
};

// Each condition goes to both engines unchanged. SQLite's LIKE ignores ASCII case while its < and
// > compare bytes, so 'a%' also finds "Abc", yet "a" lies between 'B' and 'b'.
const char* kConditions[] = {
    "I > 3",
    "I <= -5 OR J >= 17",
    "I > 3 AND (J <= I OR S = 'ab')",
    "(I = J OR J = 0) AND F <> 9.75",
    "I <> J AND J <> 0 AND F < 0",
    "F >= 1.5 OR F < -2",
    "S LIKE 'a%'",
    "S LIKE '_b%' OR S LIKE '%C'",
    "S LIKE '%1%2%'",
    "S < 'b' AND S > 'B'",
    "S <= 'A' OR S = 'c'",
    "((I < 0 AND J < 0) OR (I > 0 AND J > 0)) AND (S LIKE '%a%' OR F = 0)",
};

TEST_F(SqliteCrossCheck, SelectCountMaxAndOrder) {
    for (const char* cond : kConditions) {
        std::string c = cond;
        std::vector<std::string> n = Lite("SELECT count(*) FROM R WHERE " + c + ";");
        EXPECT_NE(n[0], "0") << c;  // every condition selects some records, but not all
        EXPECT_NE(n[0], "300") << c;
        EXPECT_EQ(Ours("SELECT AUTO_ID FROM R WHERE " + c + ";"), Lite("SELECT id FROM R WHERE " + c + " ORDER BY id;"))
            << c;
        EXPECT_EQ(Ours("SELECT COUNT(*) FROM R WHERE " + c + ";"), Lite("SELECT count(*) FROM R WHERE " + c + ";")) << c;
        EXPECT_EQ(Ours("SELECT MAX(I) FROM R WHERE " + c + ";"), Lite("SELECT max(i) FROM R WHERE " + c + ";")) << c;
        EXPECT_EQ(Ours("SELECT AUTO_ID, I FROM R WHERE " + c + " ORDER BY J, I;"),
                  Lite("SELECT id, i FROM R WHERE " + c + " ORDER BY i, j, id;"))
            << c;
        // The inner ORDER BY id pins down which seven matches SQLite keeps before the outer one
        // sorts them.
        EXPECT_EQ(Ours("SELECT AUTO_ID FROM R WHERE " + c + " ORDER BY S LIMIT (7);"),
                  Lite("SELECT id FROM (SELECT id, s FROM R WHERE " + c + " ORDER BY id LIMIT 7) ORDER BY s, id;"))
            << c;
    }
}

TEST_F(SqliteCrossCheck, RecordsAfterUpdateAndDelete) {
    const char* update = "UPDATE R SET J = 0, S = 'neu' WHERE I < 0 AND S LIKE '%a%';";
    // Must follow the update, whose zeros it also selects: I = -3, S = 'cab', F = 2.5 gets J = 0
    // and is then deleted, while with F = 1 it stays as 'neu'.
    const char* remove = "DELETE FROM R WHERE J = 0 AND F > 2;";
    EXPECT_EQ(Run(update).text, "OK");
    EXPECT_EQ(Run(remove).text, "OK");
    Lite(update);
    Lite(remove);
    std::vector<std::string> ours = Ours("SELECT AUTO_ID, S, I, J, F FROM R;");
    // Rebuilds the executor's row format, with text in apostrophes and F with two decimals.
    std::vector<std::string> lite = Lite("SELECT id, '''' || s || '''', i, j, printf('%.2f', f) FROM R ORDER BY id;");
    EXPECT_EQ(ours, lite);
    EXPECT_GT(ours.size(), 100u);
    EXPECT_LT(ours.size(), 300u);
}

}  // namespace
