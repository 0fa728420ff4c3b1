// Subscriptions, change events and access rights against tablehost as a process of its own, with
// two local programs on the request driver.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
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

const char kSchema[] =
    "DATABASE \"Subs Anlage\"\r\n"
    "DIR_DATA \\VarnFlash\\data\r\n"
    "DBGMSG\r\n"
    "TABLE k7Log Log 100 80\r\nITEM AUTO_ID N Y\r\nITEM TIME DT Y\r\nITEM CLIENT A Y\r\nITEM TEXT A Y\r\nEND\r\n"
    "TABLE T\r\nITEM AUTO_ID N Y\r\nITEM ID I Y I\r\nITEM A I Y\r\nITEM B I Y\r\nITEM C I Y\r\nEND\r\n"
    "SQL INSERT INTO T (ID, A, B, C) VALUES (4, 40, 41, 42);\r\n"
    "SQL INSERT INTO T (ID, A, B, C) VALUES (5, 1, 2, 3);\r\n"
    "TABLE L Log 100 80\r\nITEM AUTO_ID N Y\r\nITEM X I Y\r\nEND\r\n"
    "TABLE Zugriff\r\nITEM AUTO_ID N Y\r\nITEM IP A Y\r\nITEM Recht I Y\r\nEND\r\n"
    "SQL INSERT INTO Zugriff (IP, Recht) VALUES ('10.0.0.9', 0);\r\n"
    "SQL INSERT INTO Zugriff (IP, Recht) VALUES ('10.0.0.1', 1);\r\n"
    "SQL INSERT INTO Zugriff (IP, Recht) VALUES ('10.0.0.2', 2);\r\n"
    "SQL INSERT INTO Zugriff (IP, Recht) VALUES ('10.0.0.3', 3);\r\n"
    "SQL INSERT INTO Zugriff (IP, Recht) VALUES ('10.0.0.4', 4);\r\n";

using e2e::ServerProcess;

struct Want {
    int code;
    int flags;
    std::string text;
};

std::string show(const std::vector<Packet>& ps) {
    std::string s;
    for (const auto& p : ps) {
        char h[16];
        snprintf(h, sizeof h, "[%02x %02x] ", p.code, p.flags);
        s += h + p.text + "\n";
    }
    return s;
}

void expectPackets(const std::vector<Packet>& got, const std::vector<Want>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what << "\n" << show(got);
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].code, want[i].code) << what << " #" << i << "\n" << show(got);
        EXPECT_EQ(got[i].flags, want[i].flags) << what << " #" << i << "\n" << show(got);
        EXPECT_EQ(got[i].text, want[i].text) << what << " #" << i;
    }
}

class Subs : public ::testing::Test {
protected:
    k7test::ScratchRoot root{"th-subs"};
    std::unique_ptr<ServerProcess> server;
    Connection a, b;

    void Start(const std::string& schema = kSchema) {
        root.write("VarnFlash/DBSchema.txt", schema);
        server = std::make_unique<ServerProcess>(root.path());
        ASSERT_TRUE(Connect(&a));
        ASSERT_TRUE(Connect(&b));
    }
    bool Connect(Connection* c) { return e2e::ConnectWhenReady(c); }
    // The packets of one answer, up to the one flagged as last.
    std::vector<Packet> Ask(Connection& c, const std::string& text, const uint8_t* tag = nullptr) {
        return e2e::Ask(c, text, tag);
    }
    // One answer packet (single-packet answers only).
    Packet One(Connection& c, const std::string& text) {
        std::vector<Packet> got = Ask(c, text);
        EXPECT_EQ(got.size(), 1u) << text << "\n" << show(got);
        return got.empty() ? Packet{} : got.back();
    }
    // Events that arrived without being asked for: whatever comes within a short wait. The server
    // sends a statement's events before its answer, so after that answer they are all there.
    std::vector<Packet> Events(Connection& c, DWORD waitMs = 300) {
        std::vector<Packet> out;
        Packet p;
        while (c.Read(&p, waitMs) == Connection::ReadResult::Packet) out.push_back(p);
        return out;
    }
    std::string Log() { return e2e::ReadFile(root.at("log/dbgout-Tabs.log")); }
    static int Count(const std::string& text, const std::string& part) {
        int n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    }
};

TEST_F(Subs, RecordAndTableSubscriptionsSendTheirEvents) {
    Start();
    const uint8_t tagSub[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    expectPackets(Ask(a, "SELSUB A, B FROM T WHERE ID = 5;", tagSub), {{0xFF, 0x04, "1\t2"}, {0xFF, 0x84, ""}},
                  "SELSUB");

    // Another program changes B: the subscriber gets its row, behind the subscribing request's tag.
    EXPECT_EQ(One(b, "UPDATE T SET B = 20 WHERE ID = 5;").text, "OK");
    std::vector<Packet> ev = Events(a);
    expectPackets(ev, {{0xFF, 0x01, "1\t20"}}, "update of B");
    if (!ev.empty()) {
        EXPECT_EQ(0, memcmp(ev[0].tag, tagSub, 8));
    }
    EXPECT_TRUE(Events(b).empty());

    // A column it does not watch, a value that stays, and its own change: nothing.
    EXPECT_EQ(One(b, "UPDATE T SET C = 7 WHERE ID = 5;").text, "OK");
    EXPECT_EQ(One(b, "UPDATE T SET B = 20 WHERE ID = 5;").text, "OK");
    EXPECT_EQ(One(a, "UPDATE T SET B = 21 WHERE ID = 5;").text, "OK");
    expectPackets(Events(a), {}, "unwatched, unchanged, own");

    // SELALL without condition: every record at once, then inserts and deletes of others.
    expectPackets(Ask(a, "SELALL ID, A FROM T;"), {{0xFF, 0x04, "4\t40"}, {0xFF, 0x04, "5\t1"}, {0xFF, 0x84, ""}},
                  "SELALL");
    EXPECT_EQ(One(b, "INSERT INTO T (ID, A) VALUES (9, 90);").text, "OK");
    expectPackets(Events(a), {{0xFF, 0x02, "9\t90"}}, "insert");
    EXPECT_EQ(One(b, "DELETE FROM T WHERE ID = 9;").text, "OK");
    expectPackets(Events(a), {{0xFF, 0x03, "9\t90"}}, "delete of one");
    // A changes for both: the table-wide subscription first, then the record's.
    EXPECT_EQ(One(b, "UPDATE T SET A = 11 WHERE ID = 5;").text, "OK");
    expectPackets(Events(a), {{0xFF, 0x01, "5\t11"}, {0xFF, 0x01, "11\t21"}}, "update of A");

    // SELREM ends the table-wide subscription only.
    expectPackets(Ask(a, "SELREM ID FROM T;"), {{0xFF, 0x80, ""}}, "SELREM");
    EXPECT_EQ(One(b, "UPDATE T SET A = 12 WHERE ID = 5;").text, "OK");
    expectPackets(Events(a), {{0xFF, 0x01, "12\t21"}}, "after SELREM");
    EXPECT_EQ(One(b, "INSERT INTO T (ID, A) VALUES (10, 100);").text, "OK");
    expectPackets(Events(a), {}, "insert after SELREM");

    // DELETE FROM T; tells the table-wide subscribers with an empty event; the records' own
    // subscriptions go with their records.
    expectPackets(Ask(a, "SELALL ID FROM T WHERE ID = 999;"), {{0xFF, 0x84, ""}}, "SELALL with condition");
    expectPackets(Ask(a, "SELCHG ID FROM T;"), {{0xFF, 0x84, ""}}, "SELCHG has no initial rows");
    expectPackets(Ask(a, "SELALL A FROM T;"), {{0xFF, 0x04, "40"}, {0xFF, 0x04, "12"}, {0xFF, 0x04, "100"}, {0xFF, 0x84, ""}},
                  "SELALL again");
    EXPECT_EQ(One(b, "DELETE FROM T;").text, "OK");
    expectPackets(Events(a), {{0xFF, 0x03, ""}}, "delete of all");
    EXPECT_EQ(One(b, "INSERT INTO T (ID, A, B) VALUES (5, 1, 2);").text, "OK");
    EXPECT_EQ(One(b, "UPDATE T SET A = 2, B = 3 WHERE ID = 5;").text, "OK");
    expectPackets(Events(a), {{0xFF, 0x02, "1"}, {0xFF, 0x01, "2"}}, "the new record 5 is not the old one");
    EXPECT_TRUE(server->Alive());
    EXPECT_EQ(Count(Log(), "CSubsInfo mRefCount != 0"), 0);
}

TEST_F(Subs, FillLevelOfALogTable) {
    Start();
    expectPackets(Ask(a, "SELPROZ X FROM L;"), {{0xFF, 0x80, ""}}, "SELPROZ");
    expectPackets(Ask(a, "SELPROZ ID FROM T;"), {{0xFF, 0x80, ""}}, "SELPROZ on an ordinary table");
    EXPECT_EQ(Count(Log(), "SELPROZ Error no Log table"), 1);
    auto insert = [&](int from, int to) {
        for (int i = from; i <= to; ++i)
            ASSERT_EQ(One(b, "INSERT INTO L (X) VALUES (" + std::to_string(i) + ");").text, "OK");
    };
    insert(1, 79);
    expectPackets(Events(a, 100), {}, "below 80");
    insert(80, 80);
    expectPackets(Events(a), {{0xFF, 0x05, ""}}, "80 of 100");
    insert(81, 85);
    expectPackets(Events(a, 100), {}, "above 80, once");
    // Below the level again (75 records), then up to it.
    EXPECT_EQ(One(b, "DELETE FROM L WHERE X <= 10;").text, "OK");
    insert(86, 89);
    expectPackets(Events(a, 100), {}, "climbing back");
    insert(90, 90);
    expectPackets(Events(a), {{0xFF, 0x05, ""}}, "80 again");
}

TEST_F(Subs, ASubscriberThatWentAwayIsRemovedAtItsNextEvent) {
    Start();
    expectPackets(Ask(a, "SELSUB A FROM T;"), {{0xFF, 0x04, "40"}, {0xFF, 0x04, "1"}, {0xFF, 0x84, ""}}, "SELSUB");
    expectPackets(Ask(a, "SELALL A FROM T;"), {{0xFF, 0x04, "40"}, {0xFF, 0x04, "1"}, {0xFF, 0x84, ""}}, "SELALL");
    a.Close();  // without "#CLOSE"

    // Record 4: the table-wide event fails and the client goes; its record subscription then finds
    // no client. Record 5 finds none either, and from then on nothing is tried.
    EXPECT_EQ(One(b, "UPDATE T SET A = 400 WHERE ID = 4;").text, "OK");
    EXPECT_EQ(One(b, "UPDATE T SET A = 500 WHERE ID = 5;").text, "OK");
    std::string log = Log();
    EXPECT_EQ(Count(log, "Del Client"), 1) << log;
    EXPECT_EQ(Count(log, "SendSubscribed client not found"), 2) << log;
    EXPECT_EQ(One(b, "UPDATE T SET A = 401 WHERE ID = 4;").text, "OK");
    EXPECT_EQ(One(b, "UPDATE T SET A = 501 WHERE ID = 5;").text, "OK");
    EXPECT_EQ(One(b, "INSERT INTO T (ID, A) VALUES (6, 6);").text, "OK");
    std::string later = Log().substr(log.size());
    EXPECT_EQ(Count(later, "SendSubscribed"), 0) << later;
    EXPECT_EQ(Count(later, "Del Client"), 0) << later;

    // A subscriber that closes properly, and records that go with their subscriptions.
    Connection c;
    ASSERT_TRUE(Connect(&c));
    Ask(c, "SELSUB A FROM T;");
    Ask(c, "#CLOSE");
    EXPECT_EQ(One(b, "DELETE FROM T;").text, "OK");
    EXPECT_EQ(One(b, "#version").text, "Tabsrv 2.00FS");
    EXPECT_TRUE(server->Alive());
    EXPECT_EQ(Count(Log(), "CSubsInfo mRefCount != 0"), 0);
}

TEST_F(Subs, RightsOfRemoteUsers) {
    Start();
    struct Case {
        const char* ip;
        const char* stmt;
        bool allowed;
    };
    const Case cases[] = {
        {"10.0.0.9", "SELECT A FROM T WHERE ID = 5;", false},  // right 0
        {"10.0.0.77", "SELECT A FROM T WHERE ID = 5;", false}, // not in Zugriff
        {"no.address", "SELECT A FROM T WHERE ID = 5;", false},
        {"10.0.0.1", "SELECT A FROM T WHERE ID = 5;", true},
        {"10.0.0.1", "UPDATE T SET A = 1 WHERE ID = 5;", false},
        {"10.0.0.2", "UPDATE T SET A = 1 WHERE ID = 5;", true},
        {"10.0.0.2", "INSERT INTO T (ID) VALUES (7);", false},
        {"10.0.0.2", "DELETE FROM T WHERE ID = 7;", false},
        {"10.0.0.3", "INSERT INTO T (ID) VALUES (7);", true},
        {"10.0.0.3", "DELETE FROM T WHERE ID = 7;", true},
        {"10.0.0.4", "DELETE FROM T WHERE ID = 7;", true},
        // the subscription commands read like SELECT
        {"10.0.0.9", "SELSUB A FROM T WHERE ID = 5;", false},
        {"10.0.0.9", "SELALL A FROM T;", false},
        {"10.0.0.9", "SELPROZ X FROM L;", false},
        {"10.0.0.1", "SELCHG A FROM T WHERE ID = 5;", true},
    };
    for (const Case& k : cases) {
        std::string req = std::string("#IP") + k.ip + ";" + k.stmt;
        std::vector<Packet> got = Ask(a, req);
        ASSERT_FALSE(got.empty()) << req;
        if (k.allowed) {
            EXPECT_NE(got.back().code, 15) << req << "\n" << show(got);
        } else {
            EXPECT_EQ(got.back().code, 15) << req << "\n" << show(got);
            std::string word(k.stmt, strchr(k.stmt, ' '));
            std::string table = word == "SELPROZ" ? "L" : "T";
            EXPECT_EQ(got.back().text, "Unberechtigter Zugriff auf Tabelle " + table + " mit Befehl " + word) << req;
        }
    }
    // Without the prefix nothing is checked.
    EXPECT_EQ(One(a, "UPDATE T SET A = 2 WHERE ID = 5;").text, "OK");
    EXPECT_EQ(One(a, "#IP10.0.0.1;").code, 5);  // no statement behind the prefix
}

TEST_F(Subs, ChangedRightsTakeEffectWithTheNextRequest) {
    Start();
    EXPECT_EQ(One(a, "#IP10.0.0.1;UPDATE T SET A = 1 WHERE ID = 5;").code, 15);
    EXPECT_EQ(One(a, "#IP10.0.0.1;SELECT A FROM T WHERE ID = 5;").code, 0xFF);
    EXPECT_EQ(Count(Log(), "Access IPs in Zugriff"), 1);  // the second one came from the cache
    EXPECT_EQ(One(b, "UPDATE Zugriff SET Recht = 2 WHERE IP = '10.0.0.1';").text, "OK");
    EXPECT_EQ(One(a, "#IP10.0.0.1;UPDATE T SET A = 1 WHERE ID = 5;").text, "OK");
    EXPECT_EQ(Count(Log(), "Access IPs in Zugriff"), 2);
    // Even a read of Zugriff forgets the cache; an address of all zeros never hits the empty cache.
    EXPECT_EQ(One(b, "SELECT COUNT(*) FROM Zugriff;").text, "5");
    EXPECT_EQ(One(a, "#IP0.0.0.0;SELECT A FROM T WHERE ID = 5;").code, 15);
    EXPECT_EQ(One(a, "#IP10.0.0.1;UPDATE T SET A = 3 WHERE ID = 5;").text, "OK");
    EXPECT_EQ(Count(Log(), "Access IPs in Zugriff"), 4);
    // A field longer than 31 characters is refused, not cut into another address.
    EXPECT_EQ(One(a, "#IP10.0.0.4                         ;SELECT A FROM T;").code, 15);
}

TEST_F(Subs, ApplicationTablesRaiseTheLevels) {
    std::string schema = std::string("APPL Ombrel7\r\n") + kSchema +
                         "TABLE IP\r\nITEM AUTO_ID N Y\r\nITEM IP_ID I Y I\r\nITEM Wert F Y\r\nITEM Bez A Y\r\n"
                         "ITEM Typ I Y\r\nEND\r\n"
                         "SQL INSERT INTO IP (IP_ID, Wert, Bez, Typ) VALUES (1, 0.5, 'x', 1);\r\n"
                         "TABLE GW\r\nITEM AUTO_ID N Y\r\nITEM G I Y\r\nEND\r\n"
                         "SQL INSERT INTO GW (G) VALUES (1);\r\n";
    Start(schema);
    const std::string kLongSet = "UPDATE IP SET Wert = 1.5," + std::string(150, ' ') + "Bez = 'z' WHERE IP_ID = 1;";
    struct Case {
        const char* ip;
        const char* stmt;
        bool allowed;
    };
    const Case cases[] = {
        {"10.0.0.2", "UPDATE IP SET Wert = 1.5 WHERE IP_ID = 1;", true},
        {"10.0.0.2", "UPDATE IP SET Bez = 'y' WHERE IP_ID = 1;", false},
        {"10.0.0.2", "UPDATE IP SET Wert = 2.5 WHERE TYP = 1;", false},
        {"10.0.0.3", "UPDATE IP SET Bez = 'y' WHERE IP_ID = 1;", true},
        {"10.0.0.2", "UPDATE GW SET G = 2;", false},
        {"10.0.0.3", "UPDATE GW SET G = 2;", true},
        {"10.0.0.3", "UPDATE T SET A = 1 WHERE ID = 5;", false},
        {"10.0.0.4", "UPDATE T SET A = 1 WHERE ID = 5;", true},
        {"10.0.0.3", "INSERT INTO GW (G) VALUES (3);", true},
        {"10.0.0.3", "INSERT INTO T (ID) VALUES (8);", false},
        {"10.0.0.4", "INSERT INTO T (ID) VALUES (8);", true},
        {"10.0.0.3", "DELETE FROM T WHERE ID = 8;", false},
        {"10.0.0.1", "SELECT G FROM GW;", true},
        // set beyond the scanned part of the text, or behind a TAB: the parsed columns still count
        {"10.0.0.2", kLongSet.c_str(), false},
        {"10.0.0.2", "UPDATE IP SET Bez\t= 'z' WHERE IP_ID = 1;", false},
    };
    for (const Case& k : cases) {
        std::string req = std::string("#IP") + k.ip + ";" + k.stmt;
        std::vector<Packet> got = Ask(a, req);
        ASSERT_FALSE(got.empty()) << req;
        if (k.allowed) EXPECT_NE(got.back().code, 15) << req << "\n" << show(got);
        else EXPECT_EQ(got.back().code, 15) << req << "\n" << show(got);
    }
}

}  // namespace
