// The rules of the application tables inside the executor, with the server's own environment: the
// setpoint list, the Zust rule, and statements of the server itself
// (no client) that neither stamp Datum nor set the clock.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/applrules.h"
#include "app/setpoints.h"
#include "clients/client.h"
#include "plat/time.h"
#include "server/serverenv.h"
#include "server/settings.h"
#include "server/textfile.h"
#include "sql/csql.h"
#include "storage/dbtables.h"
#include "storage/pfile.h"
#include "storage/test_support.h"
#include "testutil.h"

namespace {

// Stands in for a connected client and keeps each text sent to it. Its packet is zero filled, so
// header word 2 is 0 and matches neither Lst mark.
class RecordingClient : public CClient {
public:
    RecordingClient() : CClient(1) { mPacket = &mOwn; }
    bool Send(RequestPacket* p, BYTE, BYTE) override {
        sent.push_back(p->text);
        return true;
    }
    std::vector<std::string> sent;
    RequestPacket mOwn{};
};

// Both IP records start with Zust 0, so their Wert can be changed. NoState has a Wert but no Zust,
// which shows that the Zust rule stops at table IP.
const char kSchema[] =
    "TABLE IP\nITEM AUTO_ID N Y\nITEM IP_ID N Y I\nITEM Wert F1 Y\nITEM Datum DT Y\nITEM SollWert F1 Y\n"
    "ITEM SollDatum DT Y\nITEM Zust I Y\nITEM Lst I Y\nEND\n"
    "SQL INSERT INTO IP (IP_ID, Wert, Datum, Zust) VALUES (1, 1, '2020.01.01.00.00.00', 0);\n"
    "SQL INSERT INTO IP (IP_ID, Wert, Datum, Zust) VALUES (2, 1, '2020.01.01.00.00.00', 0);\n"
    "TABLE NoState\nITEM AUTO_ID N Y\nITEM Wert F1 Y\nEND\n"
    "SQL INSERT INTO NoState (Wert) VALUES (1);\n";

class ApplRules : public ::testing::Test {
protected:
    k7test::ScratchRoot root{"appl"};
    CServerEnv env;
    RecordingClient client;
    std::unique_ptr<CDBTables> cat;
    CSQL* sql = nullptr;

    // The switch and the data directory are set before doInit, because doInit already creates the
    // tables and runs the INSERT lines of the schema.
    void SetUp() override {
        gSettings.applTables = true;
        CPFile::SetDataDir("\\VarnFlash");
        std::string text = thtest::Crlf(kSchema);
        CTextFile f;
        f.SetText(text.data(), text.size());
        cat = std::make_unique<CDBTables>();
        ASSERT_TRUE(cat->doInit(&f, MakeSQLExecutor, &env));
        sql = static_cast<CSQL*>(cat->GetExecutor());
        ASSERT_NE(sql, nullptr);
    }
    void TearDown() override {
        // The setpoint list is shared by the whole process, so entries left here would turn up in
        // the next test.
        appl::DeleteSetpoints();
        cat.reset();
        CPFile::SetDataDir("");
        gSettings.applTables = false;
    }
    // The one row (or the result text) of a statement.
    std::string Run(const std::string& stmt, bool fromClient = true) {
        client.sent.clear();
        sql->doSQL(fromClient ? &client : nullptr, stmt.c_str());
        if (sql->GetErrorText()[0]) return sql->GetErrorText();
        // The rows go to the recording client even when the statement ran without one, because
        // that is where the texts are collected. Several rows are joined with "|".
        sql->SendRows(&client, 0x80);
        std::string out;
        for (const auto& s : client.sent) out += (out.empty() ? "" : "|") + s;
        return out;
    }
    // Packs the dotted text as it stands, with no time zone shift, so the result equals the file
    // time the table holds for the same date.
    static uint64_t FileTime(const char* text) {
        SYSTEMTIME st{};
        sscanf(text, "%hu.%hu.%hu.%hu.%hu.%hu", &st.wYear, &st.wMonth, &st.wDay, &st.wHour, &st.wMinute, &st.wSecond);
        FILETIME ft{};
        SystemTimeToFileTime(&st, &ft);
        return k7::FileTimeValue(ft);
    }
};

TEST_F(ApplRules, SetpointListKeepsOneEntryPerIdAndWritesOnlyDueOnes) {
    appl::AddSetpoint(1, FileTime("2030.01.01.00.00.00"), 5);
    appl::AddSetpoint(1, FileTime("2025.01.01.00.00.00"), 6);  // replaces the first
    appl::AddSetpoint(2, FileTime("2030.01.01.00.00.00"), 7);
    ASSERT_EQ(appl::Setpoints().GetCount(), 2);

    // Entry 1 was due in 2025 and is written; entry 2 waits for 2030.
    appl::RunDueSetpoints(*sql, FileTime("2026.06.01.12.00.00"));
    EXPECT_EQ(appl::Setpoints().GetCount(), 1);
    // Datum takes the time passed to RunDueSetpoints, not the time at which the entry fell due.
    EXPECT_EQ(Run("SELECT Wert, Datum FROM IP WHERE IP_ID = 1;"), "6.0\t'2026.06.01.12.00.00'");
    EXPECT_EQ(Run("SELECT Wert FROM IP WHERE IP_ID = 2;"), "1.0");

    appl::RunDueSetpoints(*sql, FileTime("2030.01.01.00.00.00"));  // due at exactly its time
    EXPECT_EQ(appl::Setpoints().GetCount(), 0);
    EXPECT_EQ(Run("SELECT Wert FROM IP WHERE IP_ID = 2;"), "7.0");
}

TEST_F(ApplRules, SetpointsAreLoadedFromTheTable) {
    // SollWert and SollDatum are set directly here, which is no Wert/Datum pair, so the list stays
    // empty until LoadSetpoints reads the table.
    EXPECT_EQ(Run("UPDATE IP SET SollWert = 9, SollDatum = '2031.01.01.00.00.00' WHERE IP_ID = 2;"), "OK");
    appl::LoadSetpoints(*sql);
    ASSERT_EQ(appl::Setpoints().GetCount(), 1);
    CIpUpd* u = static_cast<CIpUpd*>(appl::Setpoints().GetAt(0));
    EXPECT_EQ(u->mIpId, 2u);
    EXPECT_EQ(u->mDue, FileTime("2031.01.01.00.00.00"));
    EXPECT_FLOAT_EQ(u->mValue, 9.0f);
    // a future Wert/Datum of a client replaces it
    EXPECT_EQ(Run("UPDATE IP SET Datum = '2032.02.02.00.00.00', Wert = 4 WHERE IP_ID = 2;"), "OK");
    ASSERT_EQ(appl::Setpoints().GetCount(), 1);
    u = static_cast<CIpUpd*>(appl::Setpoints().GetAt(0));
    EXPECT_EQ(u->mDue, FileTime("2032.02.02.00.00.00"));
    EXPECT_FLOAT_EQ(u->mValue, 4.0f);
    // The pair went to SollWert and SollDatum, so Wert still holds 1.0. This needs a machine clock
    // earlier than the Datum given above.
    EXPECT_EQ(Run("SELECT Wert, SollWert FROM IP WHERE IP_ID = 2;"), "1.0\t4.0");
}

TEST_F(ApplRules, ServerStatementsAndTablesWithoutState) {
    // no client: Wert is written as given and Datum stays
    EXPECT_EQ(Run("UPDATE IP SET Wert = 3 WHERE IP_ID = 1;", false), "OK");
    // Without a client UpdateRecord skips the Datum rule, and the stored Zust of 0 lets the new
    // Wert through.
    EXPECT_EQ(Run("SELECT Wert, Datum FROM IP WHERE IP_ID = 1;"), "3.0\t'2020.01.01.00.00.00'");
    // the rules are those of table IP: another table's Wert is a column like any other
    EXPECT_EQ(Run("UPDATE NoState SET Wert = 3;"), "OK");
    // UpdateRecord returns true at once for a table other than IP, so the absent Zust does not
    // hold the value back.
    EXPECT_EQ(Run("SELECT Wert FROM NoState;"), "3.0");
    EXPECT_EQ(Run("UPDATE IP SET Zust = 1 WHERE IP_ID = 1;"), "OK");
    EXPECT_EQ(Run("UPDATE IP SET Wert = 8 WHERE IP_ID = 1;"), "OK");
    // The UPDATE answered "OK" although the record kept its 3.0: a non-zero Zust holds the value
    // back without an error.
    EXPECT_EQ(Run("SELECT Wert FROM IP WHERE IP_ID = 1;"), "3.0");
    // without APPL nothing of it holds
    gSettings.applTables = false;
    EXPECT_EQ(Run("UPDATE IP SET Wert = 8 WHERE IP_ID = 1;"), "OK");
    // Zust is still 1 at this point, so the 8.0 shows that the rule is off and not merely
    // satisfied.
    EXPECT_EQ(Run("SELECT Wert FROM IP WHERE IP_ID = 1;"), "8.0");
    // 950000 lies between kIpIdFirst and kIpIdLast and would be refused with APPL on.
    EXPECT_EQ(Run("UPDATE IP SET IP_ID = 950000 WHERE IP_ID = 2;"), "OK");
}

}  // namespace
