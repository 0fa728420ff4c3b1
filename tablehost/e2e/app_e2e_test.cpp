// The application tables of tablehost as a process of its own, reached over the request driver:
// the rules of table IP, setpoints that the date thread applies when the controller's clock (moved
// from outside through dev/clock) reaches them, the clock from table Datum, REBOOT, RESET and
// DOWNLOADMODE with their files, CMOS, registry and reboot requests, and all of it off without APPL.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "plat/portio.h"
#include "plat/registry.h"
#include "plat/root.h"
#include "plat/sync.h"
#include "driverclient.h"
#include "serverprocess.h"
#include "sqlclient.h"
#include "testutil.h"

namespace {

using sqlclient::Connection;
using sqlclient::Packet;

const char kTables[] =
    "TABLE k7Log Log 200 80\r\nITEM AUTO_ID N Y\r\nITEM TIME DT Y\r\nITEM CLIENT A Y\r\nITEM TEXT A Y\r\nEND\r\n"
    "TABLE k7Info\r\nITEM AUTO_ID N Y\r\nITEM what A Y I\r\nITEM info A Y\r\nEND\r\n"
    "SQL INSERT INTO k7Info (what, info) VALUES ('Tabsrv', '-');\r\n"
    "SQL INSERT INTO k7Info (what, info) VALUES ('reqdrv', '-');\r\n"
    "SQL INSERT INTO k7Info (what, info) VALUES ('HWD', '-');\r\n"
    "TABLE TEST\r\nITEM _ID N Y\r\nITEM PStr A Y\r\nEND\r\n"
    "SQL INSERT INTO TEST (PStr) VALUES ('-');\r\nSQL INSERT INTO TEST (PStr) VALUES ('-');\r\n"
    "SQL INSERT INTO TEST (PStr) VALUES ('-');\r\nSQL INSERT INTO TEST (PStr) VALUES ('-');\r\n"
    "SQL INSERT INTO TEST (PStr) VALUES ('-');\r\n"
    "TABLE Datum\r\nITEM AUTO_ID N Y\r\nITEM Jahr I Y\r\nITEM Monat I Y\r\nITEM Tag I Y\r\nITEM Stunde I Y\r\n"
    "ITEM Minute I Y\r\nITEM Sekunde I Y\r\nITEM Wochentag I Y\r\nITEM KW I Y\r\nEND\r\n"
    "SQL INSERT INTO Datum (Jahr) VALUES (2000);\r\n"
    "TABLE IP\r\nITEM AUTO_ID N Y\r\nITEM IP_ID N Y I\r\nITEM Wert F3 Y\r\nITEM Datum DT Y\r\nITEM SollWert F3 Y\r\n"
    "ITEM SollDatum DT Y\r\nITEM Zust I Y\r\nITEM Lst I Y\r\nEND\r\n"
    "SQL INSERT INTO IP (IP_ID, Wert, Datum, Zust, Lst) VALUES (7, 1, '2020.01.01.00.00.00', 0, 0);\r\n"
    "SQL INSERT INTO IP (IP_ID, Wert, Datum, Zust, Lst) VALUES (8, 1, '2020.01.01.00.00.00', 1, 0);\r\n"
    "TABLE UST\r\nITEM AUTO_ID N Y\r\nITEM UST_ID A Y\r\nEND\r\n"
    "SQL INSERT INTO UST (UST_ID) VALUES ('4711-0815');\r\n";

std::string schema(bool appl, const std::string& extra = "") {
    std::string s = "DATABASE Appl\r\nDIR_DATA \\VarnFlash\\data\r\nDBGMSG\r\n";
    if (appl) s += "APPL Ombrel7\r\n";
    return s + extra + kTables;
}

// The controller's local time as the date text, seconds ahead of its clock now (offset in ms).
std::string dateText(long long offsetMs, int aheadSeconds) {
    time_t t = time(nullptr) + static_cast<time_t>(offsetMs / 1000) + aheadSeconds;
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[32];
    snprintf(buf, sizeof buf, "%04d.%02d.%02d.%02d.%02d.%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

class Appl : public ::testing::Test {
protected:
    k7test::ScratchRoot root{"th-appl"};
    std::unique_ptr<e2e::ServerProcess> server;
    Connection c;

    void SetUp() override { k7::SetRoot(root.path()); }

    void Start(bool appl, const std::string& extra = "", const std::vector<std::pair<std::string, std::string>>& env = {}) {
        root.write("VarnFlash/DBSchema.txt", schema(appl, extra));
        c.Close();
        server = std::make_unique<e2e::ServerProcess>(root.path(), env);
        ASSERT_TRUE(Connect());
    }
    bool Connect() { return e2e::ConnectWhenReady(&c); }
    std::vector<Packet> Ask(const std::string& text, const uint8_t* tag = nullptr) { return e2e::Ask(c, text, tag, 8000); }
    // The text of a one-packet answer ("<code>:" in front when it is an error).
    std::string One(const std::string& text, const uint8_t* tag = nullptr) {
        std::vector<Packet> ps = Ask(text, tag);
        if (ps.size() != 1) return "<" + std::to_string(ps.size()) + " packets>";
        return ps[0].code == 0xFF ? ps[0].text : std::to_string(ps[0].code) + ":" + ps[0].text;
    }
    // Waits until the one-row answer is `want`.
    bool WaitFor(const std::string& stmt, const std::string& want, int ms) {
        for (uint64_t end = e2e::NowMs() + static_cast<uint64_t>(ms); e2e::NowMs() < end; Sleep(100))
            if (One(stmt) == want) return true;
        return false;
    }
    void MoveClock(long long offsetMs) {
        root.write("dev/clock.tmp", std::to_string(offsetMs) + "\n");
        ASSERT_EQ(0, rename(root.at("dev/clock.tmp").c_str(), root.at("dev/clock").c_str()));
    }
    std::string Reboots() { return e2e::ReadFile(root.at("run/reboot")); }
    bool HasSerialValue(const char16_t* key) {
        HKEY k = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
        DWORD v = 0, type = 0, size = sizeof v;
        LONG r = RegQueryValueExW(k, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size);
        RegCloseKey(k);
        return r == ERROR_SUCCESS && type == REG_DWORD && v == 1;
    }
};

TEST_F(Appl, FutureSetpointIsAppliedWhenTheClockReachesIt) {
    Start(true);
    std::string due = dateText(0, 3600);
    EXPECT_EQ(One("UPDATE IP SET Wert = 3, Datum = '" + due + "' WHERE IP_ID = 7;"), "OK");
    EXPECT_EQ(One("SELECT Wert, SollWert, SollDatum FROM IP WHERE IP_ID = 7;"), "1.000\t3.000\t'" + due + "'");
    Sleep(1500);
    EXPECT_EQ(One("SELECT Wert FROM IP WHERE IP_ID = 7;"), "1.000");  // not yet due

    // one hour later on the controller's clock (the Linux clock stays)
    MoveClock(3600 * 1000 + 2000);
    EXPECT_TRUE(WaitFor("SELECT Wert, SollDatum FROM IP WHERE IP_ID = 7;", "3.000\t'null'", 5000));
    std::string datum = One("SELECT Datum FROM IP WHERE IP_ID = 7;");
    EXPECT_GE(datum, "'" + due + "'") << datum;

    // the date thread mirrors the moved clock into Datum
    std::string year = dateText(3600 * 1000 + 2000, 0).substr(0, 4);
    EXPECT_EQ(One("SELECT Jahr FROM Datum;").substr(0, 4), year);
}

TEST_F(Appl, SetpointsOfTheTableAreLoadedAtStart) {
    Start(true);
    std::string due = dateText(0, 600);
    EXPECT_EQ(One("UPDATE IP SET Wert = 5, Datum = '" + due + "' WHERE IP_ID = 7;"), "OK");
    // a new process finds the setpoint in the table
    server.reset();
    Start(true);
    MoveClock(600 * 1000 + 2000);
    EXPECT_TRUE(WaitFor("SELECT Wert, SollDatum FROM IP WHERE IP_ID = 7;", "5.000\t'null'", 5000));
}

TEST_F(Appl, RulesOfTableIP) {
    Start(true);
    const struct {
        std::string stmt;
        std::string answer;
    } cases[] = {
        {"UPDATE IP SET IP_ID = 950000 WHERE IP_ID = 7;", "28:*"},
        {"UPDATE IP SET IP_ID = 900000 WHERE IP_ID = 7;", "28:*"},
        {"UPDATE IP SET IP_ID = 1000000 WHERE IP_ID = 7;", "28:*"},
        {"INSERT INTO IP (IP_ID, Wert) VALUES (950000, 1);", "28:*"},
        {"INSERT INTO IP (IP_ID, Wert, Zust) VALUES (1000001, 1, 0);", "OK"},
        {"SELECT COUNT(*) FROM IP;", "3"},
        // a record in state Zust 1 keeps its Wert
        {"UPDATE IP SET Wert = 9 WHERE IP_ID = 8;", "OK"},
        {"SELECT Wert FROM IP WHERE IP_ID = 8;", "1.000"},
        {"UPDATE IP SET Wert = 9, Zust = 0 WHERE IP_ID = 8;", "OK"},
        {"SELECT Wert FROM IP WHERE IP_ID = 8;", "9.000"},
        // a Datum in the past with Wert is no setpoint: both are written
        {"UPDATE IP SET Wert = 4, Datum = '2021.05.05.05.05.05' WHERE IP_ID = 7;", "OK"},
        {"SELECT Wert, Datum, SollDatum FROM IP WHERE IP_ID = 7;", "4.000\t'2021.05.05.05.05.05'\t'null'"},
        {"UPDATE IP SET Wert = 2 WHERE IP_ID = 99;", "17:*"},
    };
    for (const auto& k : cases) {
        std::string got = One(k.stmt);
        if (k.answer.size() > 2 && k.answer.substr(k.answer.size() - 2) == ":*")
            EXPECT_EQ(got.substr(0, k.answer.size() - 1), k.answer.substr(0, k.answer.size() - 1)) << k.stmt << " " << got;
        else
            EXPECT_EQ(got, k.answer) << k.stmt;
    }
    EXPECT_NE(One("UPDATE IP SET IP_ID = 950000 WHERE IP_ID = 7;").find("IP_ID"), std::string::npos);

    // a changed Wert from a client stamps Datum with the controller's time
    std::string before = dateText(0, -1);
    EXPECT_EQ(One("UPDATE IP SET Wert = 6 WHERE IP_ID = 7;"), "OK");
    std::string stamped = One("SELECT Datum FROM IP WHERE IP_ID = 7;");
    EXPECT_GE(stamped, "'" + before + "'");
    // the same Datum given again does not keep the stamp away
    EXPECT_EQ(One("UPDATE IP SET Wert = 7, Datum = " + stamped + " WHERE IP_ID = 7;"), "OK");
    EXPECT_GE(One("SELECT Datum FROM IP WHERE IP_ID = 7;"), stamped);
    // an unchanged Wert leaves Datum
    EXPECT_EQ(One("UPDATE IP SET Wert = 7, Datum = '2022.02.02.02.02.02' WHERE IP_ID = 7;"), "OK");
    EXPECT_EQ(One("SELECT Datum FROM IP WHERE IP_ID = 7;"), "'2022.02.02.02.02.02'");

    // one statement, several records: only those whose Wert changes get the stamp
    EXPECT_EQ(One("INSERT INTO IP (IP_ID, Wert, Datum, Zust) VALUES (9, 5, '2019.09.09.09.09.09', 0);"), "OK");
    EXPECT_EQ(One("UPDATE IP SET Wert = 5 WHERE Zust = 0;"), "OK");
    EXPECT_EQ(One("SELECT Datum FROM IP WHERE IP_ID = 9;"), "'2019.09.09.09.09.09'");
    EXPECT_GE(One("SELECT Datum FROM IP WHERE IP_ID = 7;"), "'" + before + "'");
    EXPECT_EQ(One("SELECT Wert FROM IP WHERE IP_ID = 7;"), "5.000");

    // header word 2 marks Lst
    const uint8_t mark1[8] = {0x67, 0x12, 0, 0, 0, 0, 0, 0};  // 4711
    const uint8_t mark3[8] = {0x68, 0x12, 0, 0, 0, 0, 0, 0};  // 4712
    EXPECT_EQ(One("UPDATE IP SET Zust = 0 WHERE IP_ID = 8;", mark1), "OK");
    EXPECT_EQ(One("SELECT Lst FROM IP WHERE IP_ID = 8;"), "1");
    EXPECT_EQ(One("UPDATE IP SET Zust = 0 WHERE IP_ID = 8;", mark3), "OK");
    EXPECT_EQ(One("SELECT Lst FROM IP WHERE IP_ID = 8;"), "3");
}

TEST_F(Appl, ClientUpdateOfDatumSetsTheControllerClock) {
    Start(true);
    EXPECT_EQ(One("UPDATE Datum SET Jahr = 2031, Monat = 3, Tag = 4, Stunde = 5, Minute = 6, Sekunde = 7;"), "OK");
    EXPECT_TRUE(e2e::WaitForText(root.at("dev/clock"), "", 100));
    long long offset = atoll(e2e::ReadFile(root.at("dev/clock")).c_str());
    EXPECT_GT(offset, 3LL * 365 * 24 * 3600 * 1000);  // years ahead of the Linux clock
    EXPECT_TRUE(WaitFor("SELECT Jahr, Monat, Tag FROM Datum;", "2031\t3\t4", 3000));
    EXPECT_NE(e2e::ReadFile(root.at("log/dbgout-Tabs.log")).find("SetTime:"), std::string::npos);
}

TEST_F(Appl, DownloadModeSwitchesFilesCmosAndRegistry) {
    root.write("VarnFlash/sys.ini", "old");
    root.write("VarnFlash/sysprogon.ini", "progon");
    root.write("VarnFlash/sysprogoff.ini", "progoff");
    root.write("VarnFlash/clipfile", "0123\n");
    root.write("VarnFlash/pwfile", "user\npass\n");
    const std::vector<std::pair<std::string, std::string>> fast = {{"K7_CLOCK_SCALE", "20"}};

    Start(true, "", fast);
    EXPECT_EQ(One("DOWNLOADMODE on;"), "OK");
    EXPECT_EQ(server->WaitExit(10000), 86);  // reboot request
    EXPECT_NE(Reboots().find("warm cmos0f=0x00"), std::string::npos) << Reboots();
    EXPECT_EQ(root.read("VarnFlash/sys.ini"), "progon");
    EXPECT_FALSE(root.exists("VarnFlash/clipfile"));
    EXPECT_EQ(root.read("VarnFlash/clipfileoff"), "0123\n");
    EXPECT_EQ(root.read("VarnFlash/pwfileoff"), "user\npass\n");
    EXPECT_EQ(k7::portio::ReadCmos(0x48), 0xAA);
    EXPECT_TRUE(HasSerialValue(u"Drivers\\BuiltIn\\Serial7"));
    EXPECT_FALSE(HasSerialValue(u"Drivers\\BuiltIn\\Serial5"));
    EXPECT_TRUE(root.exists("Registry/saved.reg"));  // the flash commit

    // on again: no clipfile, "OK" and no restart
    Start(true, "", fast);
    EXPECT_EQ(One("DOWNLOADMODE ON;"), "OK");
    EXPECT_EQ(server->WaitExit(500), -1);
    EXPECT_EQ(One("#version"), "Tabsrv 2.00FS");  // one answer only: the next belongs to its request
    EXPECT_EQ(One("DOWNLOADMODE AN;"), "Schluesselwort fehlt");

    EXPECT_EQ(One("DOWNLOADMODE Off;"), "OK");
    EXPECT_EQ(server->WaitExit(10000), 86);
    EXPECT_EQ(root.read("VarnFlash/sys.ini"), "progoff");
    EXPECT_EQ(root.read("VarnFlash/clipfile"), "0123\n");
    EXPECT_FALSE(root.exists("VarnFlash/clipfileoff"));
    EXPECT_FALSE(root.exists("VarnFlash/pwfileoff"));
    EXPECT_EQ(root.read("VarnFlash/pwfile"), "user\npass\n");
    EXPECT_EQ(k7::portio::ReadCmos(0x48), 0x00);
    EXPECT_TRUE(HasSerialValue(u"Drivers\\BuiltIn\\Serial5"));
    EXPECT_FALSE(HasSerialValue(u"Drivers\\BuiltIn\\Serial7"));
}

TEST_F(Appl, ResetPasswordAndReboot) {
    const std::vector<std::pair<std::string, std::string>> fast = {{"K7_CLOCK_SCALE", "20"}};
    root.write("VarnFlash/pwfile", "old\nold\n");
    Start(true, "PWPREFIX Z\r\n", fast);
    EXPECT_EQ(One("RESET PASSWORD;"), "Schluesselwort fehlt");
    EXPECT_EQ(One("REBOOT ust2;"), "Schluesselwort fehlt");
    EXPECT_EQ(One("RESET passwort;"), "OK");
    EXPECT_EQ(server->WaitExit(10000), 86);
    EXPECT_EQ(root.read("VarnFlash/pwfile"), "Z4711-0815\nZ4711-0815\n");
    // the password shows in no debug output
    for (const char* log : {"log/dbgout-Tabs.log", "log/kernel.log", "log/dbgout.log"})
        EXPECT_EQ(e2e::ReadFile(root.at(log)).find("Z4711-0815"), std::string::npos) << log;

    Start(true, "", fast);
    EXPECT_EQ(One("REBOOT UST;"), "OK");
    EXPECT_EQ(server->WaitExit(10000), 86);
    EXPECT_NE(Reboots().find("\nwarm cmos0f=0x00"), std::string::npos) << Reboots();
}

TEST_F(Appl, WithoutApplOnlyTheGeneralJobsRun) {
    root.write("VarnFlash/clipfile", "0123\n");
    root.write("VarnFlash/pwfile", "old\nold\n");
    Start(false);
    for (const char* cmd : {"REBOOT UST;", "RESET PASSWORT;", "DOWNLOADMODE ON;"}) {
        std::vector<Packet> ps = Ask(cmd);
        ASSERT_EQ(ps.size(), 1u) << cmd;
        EXPECT_EQ(ps[0].code, 0xFF);
        EXPECT_EQ(ps[0].flags, 0x80);
        EXPECT_EQ(ps[0].text, "") << cmd;
    }
    EXPECT_EQ(server->WaitExit(1500), -1);
    EXPECT_EQ(root.read("VarnFlash/pwfile"), "old\nold\n");
    EXPECT_TRUE(root.exists("VarnFlash/clipfile"));
    EXPECT_EQ(One("UPDATE IP SET IP_ID = 950000 WHERE IP_ID = 7;"), "OK");
    std::string due = dateText(0, 3600);
    EXPECT_EQ(One("UPDATE IP SET Wert = 3, Datum = '" + due + "' WHERE IP_ID = 8;"), "OK");
    EXPECT_EQ(One("SELECT Wert, SollDatum FROM IP WHERE IP_ID = 8;"), "3.000\t'null'");
    EXPECT_EQ(One("SELECT Jahr FROM Datum;"), "2000");  // no date thread

    // version rows and the load test
    EXPECT_EQ(One("SELECT info FROM k7Info WHERE what = 'Tabsrv';"), "'2.00FS'");
    EXPECT_NE(One("SELECT info FROM k7Info WHERE what = 'reqdrv';"), "'-'");
    EXPECT_EQ(One("#tr"), "OK");
    Sleep(1500);  // the thread looks at the switch once a second while it is off
    EXPECT_EQ(One("#tr"), "OK");
    std::string pstr = One("SELECT PStr FROM TEST WHERE _ID = 5;");
    EXPECT_NE(pstr.find(" ***************************************************************************'"), std::string::npos) << pstr;
    int n = atoi(pstr.c_str() + 1);
    EXPECT_GT(n, 10);
    // the statements of the load test count in #ti: last full second and the highest so far
    Sleep(2500);
    std::string ti = One("#ti");
    int total = 0, last = -1, high = -1;
    ASSERT_EQ(sscanf(ti.c_str(), "Tabsrv %d %d %d", &total, &last, &high), 3) << ti;
    EXPECT_GT(total, n);
    EXPECT_GE(high, last);
    EXPECT_GT(high, 0);
}

}  // namespace
