// Subscriptions in-process, where the sanitizers see every CSubsInfo that is deleted twice or never.
#include "subs/subscriptions.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "clients/client.h"
#include "clients/requests.h"
#include "server/debugout.h"
#include "server/serverenv.h"
#include "server/tabsrv.h"
#include "server/textfile.h"
#include "sql/csql.h"
#include "storage/dbtable.h"
#include "storage/dbtables.h"
#include "storage/pfile.h"
#include "storage/recindex.h"
#include "storage/test_support.h"
#include "testutil.h"

namespace {

struct Sent {
    DWORD client;
    int code;
    int flags;
    std::string text;
};

// What the clients received; outlives clients that the server deletes.
std::vector<Sent> gSent;

// Plays a program behind the driver: what would be sent is noted in gSent, and with fail set Send
// returns false, which the delivery code treats as a lost client.
class ProgramClient : public CClient {
public:
    explicit ProgramClient(DWORD id) : CClient(id) { mPacket = &own; }
    bool Send(RequestPacket* p, BYTE code, BYTE flags) override {
        if (fail) return false;
        gSent.push_back({mId, code, flags, p->text});
        return true;
    }
    RequestPacket own{};
    bool fail = false;
};

// Runs whole requests against a catalogue of two tables: T with three records from the schema's
// SQL lines, and the Log table L. The global state points at the fixture's objects only between
// SetUp and TearDown.
class Subscriptions : public ::testing::Test {
protected:
    k7test::ScratchRoot root{"subs"};
    CServerEnv env;
    std::unique_ptr<CDBTables> tables;
    CyaList clients;
    std::vector<std::string> lines;

    void SetUp() override {
        CPFile::SetDataDir("\\VarnFlash");
        std::string schema = thtest::Crlf(
            "TABLE T\nITEM AUTO_ID N Y\nITEM A I Y\nITEM S1 A Y\nITEM S2 A Y\nITEM S3 A Y\nITEM S4 A Y\nITEM S5 A Y\n"
            "ITEM S6 A Y\nITEM S7 A Y\nITEM S8 A Y\nITEM S9 A Y\nITEM S10 A Y\nITEM S11 A Y\nITEM S12 A Y\nEND\n"
            "SQL INSERT INTO T (A) VALUES (1);\nSQL INSERT INTO T (A) VALUES (2);\n"
            "SQL INSERT INTO T (A) VALUES (3);\n"
            "TABLE L Log 10 50\nITEM AUTO_ID N Y\nITEM X I Y\nEND\n");
        CTextFile f;
        f.SetText(schema.data(), schema.size());
        tables = std::make_unique<CDBTables>();
        ASSERT_TRUE(tables->doInit(&f, MakeSQLExecutor, &env));
        tabsrv::State().tables = tables.get();
        tabsrv::State().sql = static_cast<CSQL*>(tables->GetExecutor());
        tabsrv::State().env = &env;
        tabsrv::State().clients = &clients;
        tabsrv::SetDebugCapture([this](const std::string& l) { lines.push_back(l); });
        gSent.clear();
    }
    // The capture goes first because its lambda writes into this fixture. The global pointers are
    // cleared before the catalogue and the clients they name are deleted.
    void TearDown() override {
        tabsrv::SetDebugCapture(nullptr);
        tabsrv::State().clients = nullptr;
        tabsrv::State().tables = nullptr;
        tabsrv::State().sql = nullptr;
        tabsrv::State().env = nullptr;
        tables.reset();
        clients.DeleteAll();
        CPFile::SetDataDir("");
    }
    ProgramClient* Add(DWORD id) {
        auto* c = new ProgramClient(id);
        clients.AddTail(c);
        return c;
    }
    // One request of the client, as the main loop hands it on.
    std::vector<Sent> Ask(CClient* c, const char* text) {
        gSent.clear();
        c->GetPacket()->ClearHeader();
        DWORD id = c->GetId();
        memcpy(c->GetPacket()->header, &id, sizeof id);
        c->GetPacket()->SetText(text);
        // The subscription commands OR their bits into the flags. A bit left over from SELSUB
        // would make ownChange let through the events of the client's own next UPDATE.
        c->SetRequestFlags(0);
        handleRequest(c);
        return gSent;
    }
    int Lines(const std::string& part) {
        int n = 0;
        for (const auto& l : lines) n += l.find(part) != std::string::npos;
        return n;
    }
    CRecEntry* Record(const char* table, DWORD id) { return tables->FindTable(table)->GetFile()->GetIndex()->Find(id); }
};

// SELSUB without a condition sends one row for each of the 3 records and then the answer, 4
// messages in all. The shared object's count goes 3, 2, 1, 0 as the records are deleted, so it
// goes with the last one.
TEST_F(Subscriptions, OneSubscriptionOnManyRecordsGoesOnceWithTheLastOfThem) {
    ProgramClient* sub = Add(7);
    ProgramClient* other = Add(8);
    std::vector<Sent> got = Ask(sub, "SELSUB A FROM T;");
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[3].flags, 0x84);
    ASSERT_NE(Record("T", 1)->GetSubs(false), nullptr);
    EXPECT_EQ(Record("T", 1)->GetSubs(false)->GetAt(0), Record("T", 3)->GetSubs(false)->GetAt(0));

    Ask(other, "DELETE FROM T WHERE A = 1;");
    got = Ask(other, "UPDATE T SET A = 20 WHERE A = 2;");
    ASSERT_EQ(got.size(), 2u);  // the event, then the answer
    EXPECT_EQ(got[0].client, 7u);
    EXPECT_EQ(got[0].flags, 1);
    EXPECT_EQ(got[0].text, "20");
    Ask(other, "DELETE FROM T WHERE A = 20;");
    Ask(other, "DELETE FROM T;");
    EXPECT_EQ(Lines("CSubsInfo mRefCount != 0"), 0);
}

// Client 7 holds three subscriptions: on record 1, on T and on L. The UPDATE reaches two of them:
// the first delivery fails and removes the client, the second finds no client, so both lists end
// empty but Del Client is printed once.
TEST_F(Subscriptions, AFailedDeliveryTakesTheSubscriptionAndTheClient) {
    ProgramClient* sub = Add(7);
    ProgramClient* other = Add(8);
    Ask(sub, "SELSUB A FROM T WHERE A = 1;");
    Ask(sub, "SELALL A FROM T;");
    Ask(sub, "SELPROZ X FROM L;");
    sub->fail = true;
    Ask(other, "UPDATE T SET A = 10 WHERE A = 1;");
    EXPECT_EQ(findClient(7), nullptr);
    EXPECT_EQ(Lines("Del Client 7"), 1);
    EXPECT_EQ(Record("T", 1)->GetSubs(false)->GetCount(), 0);
    EXPECT_EQ(tables->FindTable("T")->GetSubs()->GetCount(), 0);
    // The fill-level subscription is not counted by any record; it must still go when it fails.
    for (int i = 0; i < 5; ++i) Ask(other, "INSERT INTO L (X) VALUES (1);");
    // The entry leaves the list with its first failed event, so the lookup fails just once over
    // the five inserts.
    EXPECT_EQ(Lines("SendEvent client not found"), 1);
    EXPECT_EQ(tables->FindTable("L")->GetFillSubs(false)->GetCount(), 0);
}

// With id 0 createSubscription gives null, so no list is made or filled, and SELSUB still gets its
// one empty answer.
TEST_F(Subscriptions, OnlyProgramsCanSubscribe) {
    ProgramClient* tcp = Add(0);
    std::vector<Sent> got = Ask(tcp, "SELSUB A FROM T;");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].flags, 0x84);
    EXPECT_EQ(got[0].text, "");
    EXPECT_EQ(Record("T", 1)->GetSubs(false), nullptr);
    Ask(tcp, "SELALL A FROM T;");
    Ask(tcp, "SELPROZ X FROM L;");
    EXPECT_EQ(tables->FindTable("T")->GetSubs()->GetCount(), 0);
    EXPECT_EQ(tables->FindTable("L")->GetFillSubs(false), nullptr);
}

TEST_F(Subscriptions, AnEventRowIsCutBeforeTheValueThatDoesNotFitAPacket) {
    ProgramClient* sub = Add(7);
    // 1 + 12 x 249 = 2989 characters: more than a packet carries, less than a subscription row's 3000
    std::string v(246, 'v'), row = "1", select = "SELSUB A";
    for (int i = 1; i <= 12; ++i) {
        std::string col = "S" + std::to_string(i);
        ASSERT_EQ(Ask(sub, ("UPDATE T SET " + col + " = '" + v + "' WHERE A = 1;").c_str()).back().text, "OK");
        // Each further value takes a tab, two quotes and 246 characters. Eleven of them make 1 +
        // 11 x 249 = 2740, which fits; the twelfth would reach 2989, above 2983, so the expected
        // row leaves it out.
        if (i < 12) row += "\t'" + v + "'";
        select += ", " + col;
    }
    // Lines from the updates are dropped, so that the overflow count below covers only the select.
    lines.clear();
    std::vector<Sent> got = Ask(sub, (select + " FROM T WHERE A = 1;").c_str());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].text, row);
    EXPECT_EQ(Lines("Output buffer overflow"), 1);
}

}  // namespace
