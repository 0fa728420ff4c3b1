// tablehost as a process of its own on a scratch device root, reached over the request driver by
// a local client in this process: start-up results, the answer packets with their codes and
// flags, and the driver "#" commands.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "plat/sync.h"
#include "driverclient.h"
#include "serverprocess.h"
#include "sqlclient.h"
#include "testutil.h"

namespace {

using sqlclient::Connection;
using sqlclient::Packet;

// Runs a real server process per scratch device root and compares what it sends, logs or exits
// with against fixed expectations. Start writes the settings file and launches the process, so a
// test that needs other files puts them in place first. Connect then waits for a first answered
// "#version", and from there Ask gathers the packets up to the last flag for expectAnswer to
// compare. Tests of a failing start skip the connection and check the exit code and the log. The
// row counts in the tests rest on this schema: T holds three records, Leer none.
const char kSchema[] =
    "DATABASE \"E2E Anlage\"\r\n"
    "DIR_DATA \\VarnFlash\\data\r\n"
    "DBGMSG\r\n"
    "TABLE k7Log Log 100 80\r\nITEM AUTO_ID N Y\r\nITEM TIME DT Y\r\nITEM CLIENT A Y\r\nITEM TEXT A Y\r\nEND\r\n"
    "TABLE T\r\nITEM AUTO_ID N Y\r\nITEM Name A Y I\r\nITEM Wert I Y\r\nEND\r\n"
    "SQL INSERT INTO T (Name, Wert) VALUES ('a', 1);\r\n"
    "SQL INSERT INTO T (Name, Wert) VALUES ('b', 2);\r\n"
    "SQL INSERT INTO T (Name, Wert) VALUES ('c', 3);\r\n"
    "TABLE Leer\r\nITEM AUTO_ID N Y\r\nITEM X I Y\r\nEND\r\n";

using e2e::ServerProcess;

class Tablehost : public ::testing::Test {
protected:
    k7test::ScratchRoot root{"th-e2e"};

    // An empty schema writes no file, which is how a test gets a root without settings. When
    // called a second time, the new process is launched before the assignment destroys the old
    // ServerProcess, so a test that restarts must drop the old one itself.
    void Start(const std::string& schema = kSchema, const char* where = "VarnFlash/DBSchema.txt") {
        if (!schema.empty()) root.write(where, schema);
        server_ = std::make_unique<ServerProcess>(root.path());
    }
    // A client connected to the running server (waits while it starts).
    bool Connect(Connection* c) { return e2e::ConnectWhenReady(c); }
    // The packets of one answer, up to the one flagged as last (or a time-out).
    std::vector<Packet> Ask(Connection& c, const std::string& text, const uint8_t* tag = nullptr) {
        return e2e::Ask(c, text, tag);
    }
    std::string Log() { return e2e::ReadFile(root.at("log/dbgout-Tabs.log")); }
    // The search resumes one character after each hit, so overlapping matches count too: "aa"
    // occurs twice in "aaa".
    int Count(const std::string& text, const std::string& part) {
        int n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    }
    // Declared after root, so it is destroyed first and the ServerProcess object is gone before
    // its scratch directory object.
    std::unique_ptr<ServerProcess> server_;
};

// One expected packet. Code 0xFF marks a normal answer, other values are the error number; a text
// of "*" accepts whatever text arrives, for messages whose wording is not pinned here.
struct Want {
    int code;
    int flags;
    std::string text;
};

// Renders packets for failure messages, one per line with code and flags in hex, such as "[ff 80]
// OK".
std::string show(const std::vector<Packet>& ps) {
    std::string s;
    for (const auto& p : ps) {
        char h[16];
        snprintf(h, sizeof h, "[%02x %02x] ", p.code, p.flags);
        s += h + p.text + "\n";
    }
    return s;
}

void expectAnswer(const std::vector<Packet>& got, const std::vector<Want>& want, const std::string& req) {
    // The sizes must agree before the loop indexes both vectors. A mismatch leaves only this
    // function; the calling test carries on with its next case.
    ASSERT_EQ(got.size(), want.size()) << req << "\n" << show(got);
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].code, want[i].code) << req << " #" << i;
        EXPECT_EQ(got[i].flags, want[i].flags) << req << " #" << i;
        if (want[i].text != "*") {
            EXPECT_EQ(got[i].text, want[i].text) << req << " #" << i;
        }
    }
}

TEST_F(Tablehost, AnswersCarryCodeAndFlags) {
    Start();
    Connection c;
    ASSERT_TRUE(Connect(&c));
    // The cases run in order on one connection and share the table, so a new case that changes T
    // affects those below it. Flag 0x80 marks the last packet: three rows give 0x00, 0x00, 0x80,
    // and an empty table still gives one packet with empty text. COUNT(*) and UPDATE answer with
    // 0xC0, which has the 0x80 bit as well.
    const struct {
        std::string request;
        std::vector<Want> answer;
    } cases[] = {
        {"SELECT Name, Wert FROM T;", {{0xFF, 0x00, "'a'\t1"}, {0xFF, 0x00, "'b'\t2"}, {0xFF, 0x80, "'c'\t3"}}},
        {"select wert from t where name = 'b';", {{0xFF, 0x80, "2"}}},
        {"SELECT * FROM Leer;", {{0xFF, 0x80, ""}}},
        {"SELECT COUNT(*) FROM T;", {{0xFF, 0xC0, "3"}}},
        {"UPDATE T SET Wert = 20 WHERE Name = 'b';", {{0xFF, 0xC0, "OK"}}},
        {"SELECT * FROM Nix;", {{1, 0x80, "*"}}},       // error number as code, its text
        {"SELECT * FROM T", {{7, 0x80, "*"}}},
        {"#VERSION", {{0xFF, 0x80, "Tabsrv 2.00FS"}}},  // word tests ignore case
        {"#version", {{0xFF, 0x80, "Tabsrv 2.00FS"}}},
        {"#signatur", {{0xFF, 0x80, "E2E Anlage"}}},
        {"#COUNT T", {{0xFF, 0x80, "3\t0"}}},
        {"#count k7Log", {{0xFF, 0x80, "1\t100"}}},  // the start line
        {"#COUNT Nix", {{0xFF, 0x80, ""}}},
        {"#tr", {{0xFF, 0x80, "OK"}}},
        {"#versionen", {{5, 0x80, "*"}}},  // no command: a statement, and a syntax error
        {"#log+", {{5, 0x80, "*"}}},       // a TCP command only
    };
    for (const auto& k : cases) expectAnswer(Ask(c, k.request), k.answer, k.request);

    std::vector<Packet> ti = Ask(c, "#ti");
    ASSERT_EQ(ti.size(), 1u);
    // Starting at -1 makes a value that sscanf did not fill fail the check on total too.
    int total = -1, last = -1, high = -1;
    EXPECT_EQ(sscanf(ti[0].text.c_str(), "Tabsrv %d %d %d", &total, &last, &high), 3) << ti[0].text;
    EXPECT_GE(total, 7);  // the statements above, the schema's and the log's own
}

TEST_F(Tablehost, AnswersBelongToTheirRequest) {
    Start();
    Connection a, b;
    ASSERT_TRUE(Connect(&a));
    ASSERT_TRUE(Connect(&b));
    const uint8_t tagA[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const uint8_t tagB[8] = {9, 9, 9, 9, 0, 0, 0, 1};
    // Both requests go out before either answer is read, so the server deals with two clients
    // whose answers may overlap. The differing tags show which request each packet belongs to.
    ASSERT_TRUE(a.Send("SELECT Name FROM T;", tagA));
    ASSERT_TRUE(b.Send("#version", tagB));
    for (auto* c : {&a, &b}) {
        std::vector<Packet> got;
        Packet p;
        while (c->Read(&p, 5000) == Connection::ReadResult::Packet) {
            got.push_back(p);
            if (sqlclient::IsLast(p.flags)) break;
        }
        ASSERT_FALSE(got.empty());
        for (const auto& g : got) EXPECT_EQ(memcmp(g.tag, c == &a ? tagA : tagB, 8), 0);
        // Client a gets one packet for each of the three records, client b the single version
        // line.
        EXPECT_EQ(got.size(), c == &a ? 3u : 1u);
    }
}

TEST_F(Tablehost, HeaderOnlyPacketIsIgnored) {
    Start();
    Connection c;
    ASSERT_TRUE(Connect(&c));
    const uint8_t empty[8] = {'e', 'm', 'p', 't', 'y', 0, 0, 0};
    const uint8_t real[8] = {'r', 'e', 'a', 'l', 0, 0, 0, 0};
    // Sent ahead of the real request on the same connection, so an answer to it would arrive first
    // and fail the tag comparison below.
    ASSERT_TRUE(c.Send("", empty));  // 16 bytes: the header alone
    std::vector<Packet> got = Ask(c, "#version", real);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(memcmp(got[0].tag, real, 8), 0);
    Packet p;
    // Catches an answer to the empty packet that comes late. A passing run spends the full 800 ms
    // here.
    EXPECT_EQ(c.Read(&p, 800), Connection::ReadResult::Timeout);
}

TEST_F(Tablehost, CloseIsAPrefixAndForgetsTheClient) {
    Start();
    Connection c;
    ASSERT_TRUE(Connect(&c));
    // The extra X shows that only the start of the word is compared.
    ASSERT_TRUE(c.Send("#CLOSEX"));
    Packet p;
    EXPECT_EQ(c.Read(&p, 800), Connection::ReadResult::Timeout);  // no answer
    // The same program talks again: a new client object for its number.
    expectAnswer(Ask(c, "#version"), {{0xFF, 0x80, "Tabsrv 2.00FS"}}, "#version");
    std::string log = Log();
    // The log is read after the second "#version" is answered. Connect caused the first "New
    // Client" line and that request the second, with one close between them.
    EXPECT_EQ(Count(log, "Tabsrv: Client closed "), 1) << log;
    EXPECT_EQ(Count(log, "Tabsrv: New Client "), 2) << log;
}

TEST_F(Tablehost, AClientThatHasGoneIsDroppedAtOnce) {
    Start();
    {
        Connection gone;
        ASSERT_TRUE(Connect(&gone));
        ASSERT_TRUE(gone.Send("SELECT * FROM T;"));
    }  // closed before the answer
    Connection c;
    ASSERT_TRUE(Connect(&c));
    uint64_t t0 = e2e::NowMs();
    expectAnswer(Ask(c, "#version"), {{0xFF, 0x80, "Tabsrv 2.00FS"}}, "#version");
    EXPECT_LT(e2e::NowMs() - t0, 1500u);  // no 2 s of retries for a client that is not there
    std::string log = Log();
    // The SELECT would give three rows, yet a single failed write is expected: the client is
    // dropped at the first failure and the other rows are not tried.
    EXPECT_EQ(Count(log, "*** Tabsrv: Answer Write failed"), 1) << log;
    EXPECT_EQ(Count(log, "Tabsrv: Del Client"), 1) << log;
}

TEST_F(Tablehost, AnAnswerEndsEvenWhenARecordCannotBeRead) {
    Start();
    Connection c;
    ASSERT_TRUE(Connect(&c));
    // Done after Connect, so that the server has started with the records in place and meets the
    // empty file only when it reads.
    ASSERT_EQ(truncate(root.at("VarnFlash/data/T.dat").c_str(), 0), 0);  // the records are gone under the server
    std::vector<Packet> got = Ask(c, "SELECT Name, Wert FROM T;");
    ASSERT_FALSE(got.empty());
    // Only the final packet is checked, as the number before it is left open. Without the last
    // flag a client reading like Ask would wait until its time-out.
    EXPECT_EQ(got.back().flags, 0x80) << show(got);
    EXPECT_EQ(got.back().code, 0) << show(got);
    EXPECT_EQ(got.back().text, "Reading record failed");
}

TEST_F(Tablehost, ReadyStepLogsTheStartAndSetsPoolVariable13) {
    Start();
    Connection c;
    ASSERT_TRUE(Connect(&c));
    std::vector<Packet> rows = Ask(c, "SELECT CLIENT, TEXT FROM k7Log;");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text, "'Tabs'\t'Start'");
    // Only the first two characters are compared, so a line end after the value does not matter.
    EXPECT_EQ(e2e::ReadFile(root.at("dev/pool/13")).substr(0, 2), "10");
    EXPECT_NE(Log().find("Tabsrv: Tabsrv ready ;-)"), std::string::npos);
}

TEST_F(Tablehost, SettingsInTheFlashFolderWin) {
    root.write("Windows/DBSchema.txt", std::string("DATABASE windows\r\n") + kSchema);
    root.write("DBSchema.txt", std::string("DATABASE root\r\n") + kSchema);
    // The schema already names a database, and the line added behind it takes effect, so "flash"
    // is expected rather than "E2E Anlage". In the other two files the added line stands in front.
    // They must be written before Start launches the server.
    Start(std::string(kSchema) + "DATABASE flash\r\n");
    Connection c;
    ASSERT_TRUE(Connect(&c));
    expectAnswer(Ask(c, "#signatur"), {{0xFF, 0x80, "flash"}}, "#signatur");
}

TEST_F(Tablehost, ApplicationTablesNeedTheExactName) {
    // With application tables a SELECT that finds nothing is error 16.
    for (const char* appl : {"ombrel7", "Ombrel7"}) {
        SCOPED_TRACE(appl);
        // The old process object has to go before Start, which would otherwise launch the new
        // server beside it on the same root; a second server there ends with result 2.
        ServerProcess* old = server_.release();
        delete old;
        Start(std::string(kSchema) + "APPL " + appl + "\r\n");
        Connection c;
        ASSERT_TRUE(Connect(&c));
        std::vector<Packet> got = Ask(c, "SELECT * FROM Leer;");
        ASSERT_EQ(got.size(), 1u);
        // Only the exact spelling turns the application tables on and gives error 16. With
        // "ombrel7" the server still runs and answers the empty SELECT with one normal, empty
        // packet.
        EXPECT_EQ(got[0].code, strcmp(appl, "Ombrel7") == 0 ? 16 : 0xFF);
    }
}

TEST_F(Tablehost, WithoutSettingsFileTheResultIs1) {
    Start("");
    EXPECT_EQ(server_->WaitExit(10000), 1);
    // This message is looked for in the general log, not in dbgout-Tabs.log, which Log() reads.
    EXPECT_NE(e2e::ReadFile(root.at("log/dbgout.log")).find("No DBSchema.txt file found!"), std::string::npos);
}

TEST_F(Tablehost, ABrokenSchemaGivesResult2) {
    // Item X has the type INT, where the working schema writes I.
    Start("DBGMSG\r\nTABLE T\r\nITEM AUTO_ID N Y\r\nITEM X INT Y\r\nEND\r\n");
    EXPECT_EQ(server_->WaitExit(10000), 2);
    std::string log = Log();
    EXPECT_NE(log.find("CreateSchema failed"), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to initialize drivers!"), std::string::npos) << log;
}

TEST_F(Tablehost, ASecondServerOnTheSameDeviceGivesResult2) {
    Start();
    Connection c;
    // Waiting for an answer makes sure the first server holds the device before the second is
    // launched; otherwise either could win.
    ASSERT_TRUE(Connect(&c));
    // Built directly and not through Start, which would replace server_ and with it the first
    // server that must keep answering.
    ServerProcess second(root.path());
    EXPECT_EQ(second.WaitExit(10000), 2);
    EXPECT_NE(Log().find("*** Tabsrv: SetServer failed"), std::string::npos);
    expectAnswer(Ask(c, "#version"), {{0xFF, 0x80, "Tabsrv 2.00FS"}}, "#version");  // the first serves on
}

}  // namespace
