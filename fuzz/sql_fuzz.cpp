// Fuzz target for the table server's statements: tokenizer, parser and executor on a small schema.
// The input is a script of statements, one per line (LF); a CR inside a line stays part of the
// statement. Each input starts from the same four records. Every statement must end with an answer:
// an error number with its text, a result text, or rows (possibly none) that the answer can send.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/stat.h>

#include "plat/filebackend.h"
#include "plat/root.h"
#include "server/textfile.h"
#include "sql/csql.h"
#include "sql/sqlenv.h"
#include "sql/sqlerrors.h"
#include "storage/dbtable.h"
#include "storage/dbtables.h"
#include "storage/pfile.h"

namespace {

const char* kSchema =
    "TABLE T Log 64 80\r\n"
    "ITEM AUTO_ID N Y\r\n"
    "ITEM Name A40 Y I\r\n"
    "ITEM Zahl I Y I\r\n"
    "ITEM Wert F2 Y\r\n"
    "ITEM Roh F0 Y\r\n"
    "ITEM Zeit DT Y MDT\r\n"
    "ITEM Notiz A N\r\n"
    "END\r\n"
    "TABLE Zugriff Log 16 50\r\n"
    "ITEM AUTO_ID N Y\r\n"
    "ITEM IP A Y\r\n"
    "ITEM Recht I Y D1\r\n"
    "END\r\n";

const char* kSeed[] = {
    "DELETE FROM T;",
    "INSERT INTO T (Name, Zahl, Wert, Roh, Zeit) VALUES ('Anna', 5, 1.5, 0.1, '2005.06.03.14.22.08');",
    "INSERT INTO T (Name, Zahl, Wert, Notiz) VALUES ('Bert', 3, 2.25, 'x');",
    "INSERT INTO T (Name, Zahl) VALUES ('Carl', -7);",
    "INSERT INTO T (Name) VALUES (|it's|);",
};

// Answers go nowhere but are checked; the application tables are on so that their errors occur.
class FuzzEnv : public CSQLEnv {
public:
    bool Send(CClient*, const char* text, BYTE, BYTE) override {
        if (!text || strlen(text) >= CSQL::kAnswerRowSize) abort();
        return true;
    }
    bool ApplTablesEnabled() override { return true; }
    const char* DatabaseName() override { return "fuzz"; }
    void SendIfSubscribed(CSQL& sql, CyaList*, BYTE) override {
        char row[CSQL::kSubsRowSize];
        CSQL::formatRow(row, sizeof row, sql.GetTableValues());
    }
};

struct Server {
    k7::FaultyFileBackend files;  // real files, without paying for durability
    FuzzEnv env;
    CDBTables cat;
    CSQL* sql = nullptr;
};

Server& server() {
    static Server* s = [] {
        const char* base = getenv("K7_TEST_TMP");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/sql_fuzz.XXXXXX";
        mkdir(tmpl.substr(0, tmpl.rfind('/')).c_str(), 0755);
        char* dir = tmpl.data();
        if (!mkdtemp(dir)) abort();
        k7::SetRoot(dir);
        auto* srv = new Server;
        k7::SetFileBackend(&srv->files);
        CPFile::SetDataDir("\\VarnFlash");
        CTextFile schema;
        schema.SetText(kSchema, strlen(kSchema));
        if (!srv->cat.doInit(&schema, MakeSQLExecutor, &srv->env)) abort();
        srv->sql = static_cast<CSQL*>(srv->cat.GetExecutor());
        return srv;
    }();
    return *s;
}

void checkAnswer(CSQL& sql, CClient* client) {
    const char* text = sql.GetErrorText();
    size_t len = strlen(text);
    if (len >= CSQL::kErrTextSize) abort();
    BYTE err = sql.GetErrorNumber();
    if (err != SQLERR_NONE && len == 0) abort();  // an error always has its message
    if (len == 0) {
        if (sql.AnswerCount() > 0 && !sql.GetTable()) abort();
        sql.SendRows(client, 0x80);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    Server& s = server();
    char tag = 0;
    CClient* client = reinterpret_cast<CClient*>(&tag);
    for (const char* seed : kSeed) s.sql->doSQL(nullptr, seed);

    std::string script(reinterpret_cast<const char*>(data), size);
    size_t pos = 0;
    for (int n = 0; n < 16 && pos <= script.size(); ++n) {
        size_t end = script.find('\n', pos);
        if (end == std::string::npos) end = script.size();
        std::string stmt = script.substr(pos, end - pos);
        pos = end + 1;
        s.sql->doSQL(client, stmt.c_str());
        checkAnswer(*s.sql, client);
    }
    // the data stays readable and within its limits
    if (s.cat.FindTable("T")->GetFile()->GetRecCount() > 64) abort();
    s.sql->doSQL(nullptr, "SELECT * FROM T;");
    if (s.sql->GetErrorNumber() != SQLERR_NONE && s.sql->GetErrorNumber() != 16) abort();
    checkAnswer(*s.sql, client);
    return 0;
}
