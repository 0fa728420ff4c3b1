// Helpers of the statement tests: a server environment that records what the executor sends and
// calls, a catalogue whose executor is a CSQL, and running a statement into its outcome.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server/textfile.h"
#include "sql/csql.h"
#include "sql/sqlenv.h"
#include "storage/dbtable.h"
#include "storage/dbtables.h"
#include "storage/pfile.h"
#include "storage/test_support.h"
#include "testutil.h"

namespace sqltest {

struct Packet {
    std::string text;
    int code;
    int flags;
};

class TestEnv : public CSQLEnv {
public:
    bool appl = false;
    bool allow = true;
    bool allowUpdate = true;
    bool allowInsert = true;
    bool keepWert = false;
    std::string database = "K7 Anlage";
    std::vector<Packet> sent;
    std::vector<std::string> calls;
    std::vector<std::string> access;

    bool Send(CClient*, const char* text, BYTE code, BYTE flags) override {
        sent.push_back({text ? text : "", code, flags});
        return true;
    }
    bool ApplTablesEnabled() override { return appl; }
    const char* DatabaseName() override { return database.c_str(); }
    bool AccessAllowed(CSQL&, SQLCommand kind, const char* word) override {
        access.push_back(std::to_string(static_cast<int>(kind)) + " " + word);
        return allow;
    }
    void AccessTableNamed() override { calls.push_back("access table named"); }
    bool UpdateAllowed(CSQL&) override { return allowUpdate; }
    bool InsertAllowed(CSQL&) override { return allowInsert; }
    bool UpdateRecord(CSQL&, CRecEntry*) override { return !keepWert; }
    void RecordUpdated(CSQL&, CRecEntry*) override { calls.push_back("updated"); }
    // An application command may run a statement of its own (RESET reads the station number).
    std::string appStatement;
    void RunAppCommand(CSQL& sql, AppCommand cmd, const char* word) override {
        calls.push_back("app " + std::to_string(static_cast<int>(cmd)) + " " + word);
        if (!appStatement.empty()) sql.doSQL(nullptr, std::string(appStatement).c_str());
    }
    void SubscriptionCommand(CSQL& sql, SQLCommand cmd) override {
        calls.push_back("subscription " + std::to_string(static_cast<int>(cmd)) + " " +
                        std::to_string(sql.GetSelectList()->GetCount()));
    }
    void SendIfSubscribed(CSQL& sql, CyaList* subs, BYTE flag) override {
        char row[CSQL::kSubsRowSize];
        CSQL::formatRow(row, sizeof row, sql.GetTableValues());
        calls.push_back(std::string(subs == sql.GetTable()->GetSubs() ? "table " : "record ") + "event " +
                        std::to_string(flag) + " " + row);
    }
    void SendEvent(CSQL&, CyaList*, BYTE flag) override { calls.push_back("event " + std::to_string(flag)); }
    void MarkSubscriptions(CyaList*, CColDef*) override { ++marks; }
    int marks = 0;
};

// Rows are written with '|' between the values; the answer has TABs there.
inline std::string Tabs(std::string s) {
    for (auto& c : s)
        if (c == '|') c = '\t';
    return s;
}

struct Outcome {
    int err;
    std::string text;
    std::vector<std::string> rows;
};

inline std::ostream& operator<<(std::ostream& o, const Outcome& r) {
    o << "err " << r.err << " text \"" << r.text << "\" rows";
    for (const auto& row : r.rows) o << " [" << row << "]";
    return o;
}

// A device root with the data folder, a catalogue read from schema text whose executor is a CSQL
// working with env.
class SqlFixture : public ::testing::Test {
protected:
    k7test::ScratchRoot root{"sql"};
    TestEnv env;
    std::unique_ptr<CDBTables> cat;
    CSQL* sql = nullptr;
    char clientTag = 0;
    CClient* client = reinterpret_cast<CClient*>(&clientTag);

    void SetUp() override { CPFile::SetDataDir("\\VarnFlash"); }
    void TearDown() override {
        cat.reset();
        CPFile::SetDataDir("");
    }

    bool Load(const std::string& schema) {
        cat.reset();
        std::string text = thtest::Crlf(schema);
        CTextFile f;
        f.SetText(text.data(), text.size());
        cat = std::make_unique<CDBTables>();
        bool ok = cat->doInit(&f, MakeSQLExecutor, &env);
        sql = static_cast<CSQL*>(cat->GetExecutor());
        return ok && sql;
    }

    CDBTable* Table(const char* name) { return cat->FindTable(name); }

    // Runs the statement for the client; the answer rows are those the answer would carry.
    Outcome Run(const std::string& stmt) {
        env.sent.clear();
        sql->doSQL(client, stmt.c_str());
        Outcome o{sql->GetErrorNumber(), sql->GetErrorText(), {}};
        if (o.text.empty()) {
            env.sent.clear();
            sql->SendRows(client, 0x80);
            for (const auto& p : env.sent) o.rows.push_back(p.text);
        }
        env.sent.clear();
        return o;
    }

    LONG Count(const char* table) { return Table(table)->GetFile()->GetRecCount(); }
};

}  // namespace sqltest
