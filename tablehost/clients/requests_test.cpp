// The common request handling in-process, where the file layer can fail at will.
#include "clients/requests.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "clients/client.h"
#include "plat/filebackend.h"
#include "server/serverenv.h"
#include "server/tabsrv.h"
#include "server/textfile.h"
#include "sql/csql.h"
#include "storage/dbtables.h"
#include "storage/pfile.h"
#include "storage/test_support.h"
#include "testutil.h"

namespace {

// One packet as the handler passed it to Send, with the text copied out, because the next answer
// may overwrite the same packet.
struct Sent {
    int code;
    int flags;
    std::string text;
};

// Stands in for a connection. mPacket points at own, so the text set there is the request, and
// Send only records, so the packets can be checked in the order they came.
class RecordingClient : public CClient {
public:
    RecordingClient() : CClient(0) { mPacket = &own; }
    bool Send(RequestPacket* p, BYTE code, BYTE flags) override {
        sent.push_back({code, flags, p->text});
        return true;
    }
    RequestPacket own{};
    std::vector<Sent> sent;
};

class Requests : public ::testing::Test {
protected:
    k7test::ScratchRoot root{"requests"};
    k7::FaultyFileBackend faulty;
    CServerEnv env;
    std::unique_ptr<CDBTables> tables;

    // The faulty backend goes in before the data directory is set and the tables are built, so
    // their file access runs through it and can be counted. The three INSERT lines of the schema
    // give T the rows a, b and c.
    void SetUp() override {
        k7::SetFileBackend(&faulty);
        CPFile::SetDataDir("\\VarnFlash");
        std::string schema = thtest::Crlf(
            "TABLE T\nITEM AUTO_ID N Y\nITEM Name A Y\nEND\n"
            "SQL INSERT INTO T (Name) VALUES ('a');\nSQL INSERT INTO T (Name) VALUES ('b');\n"
            "SQL INSERT INTO T (Name) VALUES ('c');\n");
        CTextFile f;
        f.SetText(schema.data(), schema.size());
        tables = std::make_unique<CDBTables>();
        ASSERT_TRUE(tables->doInit(&f, MakeSQLExecutor, &env));
        tabsrv::State().tables = tables.get();
        tabsrv::State().sql = static_cast<CSQL*>(tables->GetExecutor());
        tabsrv::State().env = &env;
    }
    // The shared server state is cleared before the tables go, so that it never points at freed
    // objects. The backend is reset because faulty dies with the fixture.
    void TearDown() override {
        tabsrv::State().tables = nullptr;
        tabsrv::State().sql = nullptr;
        tabsrv::State().env = nullptr;
        tables.reset();
        k7::SetFileBackend(nullptr);
        CPFile::SetDataDir("");
    }
    // Each call uses a new client, so the result holds the packets of this one request.
    std::vector<Sent> Ask(const char* text) {
        RecordingClient c;
        c.own.SetText(text);
        handleRequest(&c);
        return c.sent;
    }
};

TEST_F(Requests, AnAnswerWhoseRecordCannotBeReadStillEnds) {
    faulty.Reset();
    ASSERT_EQ(Ask("SELECT Name FROM T;").size(), 3u);
    uint64_t reads = faulty.Reads();
    ASSERT_GT(reads, 0u);
    // The last read of the same statement fails: that is a row of the answer, not of the view.
    faulty.Reset();
    faulty.FailNth(k7::FaultyFileBackend::Op::Read, reads);
    std::vector<Sent> got = Ask("SELECT Name FROM T;");
    ASSERT_FALSE(got.empty());
    // 0x80 is kFlagLast, and code 0 sets the error apart from a data packet (kCodeData). The loop
    // below checks that no earlier packet claimed to be the last.
    EXPECT_EQ(got.back().flags, 0x80);
    EXPECT_EQ(got.back().code, 0);
    EXPECT_EQ(got.back().text, "Reading record failed");
    for (size_t i = 0; i + 1 < got.size(); ++i) EXPECT_EQ(got[i].flags, 0);
}

}  // namespace
