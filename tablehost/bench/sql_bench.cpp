// Statements of the table server beside SQLite on the same data, in the same run, with the same
// durability: every change is on the medium when the statement returns (our record files flush each
// write; SQLite runs with synchronous=FULL, once with its rollback journal and once with WAL).
// Prints the time per statement of each and the ratios (ours / SQLite; above 1 means slower).
//
// Usage: tablehost_bench_sql [--smoke] [--rows N]; K7_BENCH_DIR picks the folder (file system) to
// measure on, the current folder by default.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "plat/filebackend.h"
#include "plat/root.h"
#include "server/textfile.h"
#include "sql/csql.h"
#include "sql/sqlenv.h"
#include "storage/dbtable.h"
#include "storage/dbtables.h"
#include "storage/pfile.h"
#include "testutil.h"

namespace {

const char* kSchema =
    "TABLE Mess\r\n"
    "ITEM AUTO_ID N Y\r\n"
    "ITEM Kanal I Y I\r\n"
    "ITEM Wert F2 Y\r\n"
    "ITEM Text A Y\r\n"
    "END\r\n";

struct Counts {
    int rows = 10000;
    int writes = 200;  // durable INSERT and UPDATE
    int lookups = 2000;
    int scans = 20;  // LIKE and COUNT over the whole table
};

// The answer rows are formatted as for a client and then dropped.
class DropEnv : public CSQLEnv {
public:
    size_t bytes = 0;
    bool Send(CClient*, const char* text, BYTE, BYTE) override {
        bytes += strlen(text);
        return true;
    }
};

std::string textOf(int i) {
    char buf[64];
    snprintf(buf, sizeof buf, "Messwert %d Halle %d", i, i % 10);
    return buf;
}

double seconds(const std::function<void()>& fn) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One system under test: runs a statement text and reads its whole answer.
class System {
public:
    virtual ~System() = default;
    virtual const char* Name() const = 0;
    virtual bool Run(const char* stmt) = 0;
};

class Ours : public System {
public:
    bool Open() {
        cat_ = std::make_unique<CDBTables>();
        CTextFile f;
        f.SetText(kSchema, strlen(kSchema));
        if (!cat_->doInit(&f, MakeSQLExecutor, &env_)) return false;
        sql_ = static_cast<CSQL*>(cat_->GetExecutor());
        return sql_ != nullptr;
    }
    void Close() { cat_.reset(); }
    const char* Name() const override { return "tablehost"; }
    bool Run(const char* stmt) override {
        sql_->doSQL(nullptr, stmt);
        if (sql_->GetErrorNumber() != 0xFF) {
            fprintf(stderr, "tablehost: %s: %s\n", stmt, sql_->GetErrorText());
            return false;
        }
        if (!sql_->GetErrorText()[0]) sql_->SendRows(client_, 0x80);
        return true;
    }

private:
    DropEnv env_;
    std::unique_ptr<CDBTables> cat_;
    CSQL* sql_ = nullptr;
    char tag_ = 0;  // stands for a client; never read
    CClient* client_ = reinterpret_cast<CClient*>(&tag_);
};

class Lite : public System {
public:
    Lite(const char* name, bool wal) : name_(name), wal_(wal) {}
    ~Lite() override {
        if (db_) sqlite3_close(db_);
    }
    bool Open(const std::string& path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) return false;
        return Exec(wal_ ? "PRAGMA journal_mode=WAL;" : "PRAGMA journal_mode=DELETE;") &&
               Exec("PRAGMA synchronous=FULL;");
    }
    bool Exec(const char* stmt) {
        char* err = nullptr;
        if (sqlite3_exec(db_, stmt, nullptr, nullptr, &err) == SQLITE_OK) return true;
        fprintf(stderr, "%s: %s: %s\n", name_, stmt, err ? err : "?");
        sqlite3_free(err);
        return false;
    }
    const char* Name() const override { return name_; }
    // Prepared from the text each time, as our executor parses each time; every value of every row
    // is read as text, as our answer formats it.
    bool Run(const char* stmt) override {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, stmt, -1, &st, nullptr) != SQLITE_OK) {
            fprintf(stderr, "%s: %s: %s\n", name_, stmt, sqlite3_errmsg(db_));
            return false;
        }
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW)
            for (int c = 0; c < sqlite3_column_count(st); ++c) bytes_ += static_cast<size_t>(sqlite3_column_bytes(st, c));
        sqlite3_finalize(st);
        return rc == SQLITE_DONE;
    }

private:
    const char* name_;
    bool wal_;
    sqlite3* db_ = nullptr;
    size_t bytes_ = 0;
};

struct Op {
    const char* label;
    int count;
    std::function<std::string(int)> stmt;
};

}  // namespace

int main(int argc, char** argv) {
    Counts n;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--smoke")) n = Counts{200, 3, 10, 2};
        else if (!strcmp(argv[i], "--rows") && i + 1 < argc) n.rows = atoi(argv[++i]);
    }
    const char* base = getenv("K7_BENCH_DIR");
    std::string dir = std::string(base && *base ? base : ".") + "/sql_bench.XXXXXX";
    if (!mkdtemp(dir.data())) {
        perror("mkdtemp");
        return 1;
    }
    k7::SetRoot(dir);
    CPFile::SetDataDir("\\VarnFlash");

    // The same rows everywhere: Kanal is unique and indexed, Text holds "Halle 0" to "Halle 9".
    Ours ours;
    {
        k7::FaultyFileBackend setup;  // building the table need not wait for the disk
        k7::SetFileBackend(&setup);
        if (!ours.Open()) return 1;
        for (int i = 1; i <= n.rows; ++i) {
            char stmt[160];
            snprintf(stmt, sizeof stmt, "INSERT INTO Mess (Kanal, Wert, Text) VALUES (%d, %d.25, '%s');", i, i % 1000,
                     textOf(i).c_str());
            if (!ours.Run(stmt)) return 1;
        }
        ours.Close();
        k7::SetFileBackend(nullptr);
    }
    if (!ours.Open()) return 1;

    Lite rollback("sqlite rollback", false), wal("sqlite WAL", true);
    for (Lite* l : {&rollback, &wal}) {
        if (!l->Open(dir + "/" + (l == &wal ? "wal.db" : "rollback.db"))) return 1;
        l->Exec("CREATE TABLE Mess (id INTEGER PRIMARY KEY, Kanal INTEGER, Wert REAL, Text TEXT);");
        l->Exec("CREATE INDEX MessKanal ON Mess (Kanal);");
        l->Exec("BEGIN;");
        for (int i = 1; i <= n.rows; ++i) {
            char stmt[160];
            snprintf(stmt, sizeof stmt, "INSERT INTO Mess (Kanal, Wert, Text) VALUES (%d, %d.25, '%s');", i, i % 1000,
                     textOf(i).c_str());
            if (!l->Run(stmt)) return 1;
        }
        l->Exec("COMMIT;");
    }

    const Op ops[] = {
        {"durable INSERT of one row", n.writes,
         [&](int i) {
             return "INSERT INTO Mess (Kanal, Wert, Text) VALUES (" + std::to_string(n.rows + 1 + i) + ", 1.5, '" +
                    textOf(i) + "');";
         }},
        {"UPDATE one row by indexed column", n.writes,
         [&](int i) {
             return "UPDATE Mess SET Wert = " + std::to_string(i % 100) + ".5 WHERE Kanal = " +
                    std::to_string(1 + (i * 7919) % n.rows) + ";";
         }},
        {"SELECT one row by indexed column", n.lookups,
         [&](int i) { return "SELECT * FROM Mess WHERE Kanal = " + std::to_string(1 + (i * 7919) % n.rows) + ";"; }},
        {"SELECT with LIKE over the table", n.scans,
         [&](int i) { return "SELECT * FROM Mess WHERE Text LIKE '%Halle " + std::to_string(i % 10) + "%';"; }},
        {"COUNT(*) of the table", n.scans, [&](int) { return std::string("SELECT COUNT(*) FROM Mess;"); }},
    };

    System* systems[] = {&ours, &rollback, &wal};
    printf("%d rows, folder %s\n", n.rows, dir.c_str());
    printf("%-34s %14s %16s %14s %10s %10s\n", "statement (time per statement)", "tablehost", "sqlite rollback",
           "sqlite WAL", "/rollback", "/WAL");
    int status = 0;
    for (const Op& op : ops) {
        double us[3] = {};
        for (int s = 0; s < 3; ++s) {
            bool ok = true;
            double t = seconds([&] {
                for (int i = 0; i < op.count && ok; ++i) ok = systems[s]->Run(op.stmt(i).c_str());
            });
            if (!ok) status = 1;
            us[s] = t * 1e6 / op.count;
        }
        printf("%-34s %11.1f us %13.1f us %11.1f us %10.2f %10.2f\n", op.label, us[0], us[1], us[2], us[0] / us[1],
               us[0] / us[2]);
    }
    ours.Close();
    k7test::RemoveTree(dir);
    return status;
}
