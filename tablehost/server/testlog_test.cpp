/*
 * Exercises the ring through local queue objects and the flush through the process-wide queue. The
 * ring tests use 32 bytes, small enough to show wrapping and the refusal of a put that would fill
 * it. The flush tests queue lines with PutTestLog and inspect the statements that FlushTestLog
 * hands to a recording executor, so no database is involved.
 */
#include "server/testlog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/test_support.h"

namespace {

std::string Get(TestLogQueue& q) {
    // Must hold a whole entry, since n is the stored length even for a cut copy; 400 is far above
    // the 32-byte rings used here.
    char buf[400];
    WORD n = q.Get(buf, sizeof buf);
    return std::string(buf, n);
}

TEST(TestLogRing, EntriesWrapAroundTheEnd) {
    TestLogQueue q;
    ASSERT_TRUE(q.Create(32));
    // 2 + 10 bytes per entry: the third and later entries wrap.
    for (int round = 0; round < 10; ++round) {
        // A round moves the positions by 24 of 32 bytes, so the text breaks after 6 bytes in the
        // second round and after 2 in the third.
        std::string a = "entry-" + std::to_string(1000 + round);
        std::string b = "other-" + std::to_string(2000 + round);
        ASSERT_TRUE(q.Put(a.data(), static_cast<WORD>(a.size()))) << round;
        ASSERT_TRUE(q.Put(b.data(), static_cast<WORD>(b.size()))) << round;
        EXPECT_EQ(Get(q), a);
        EXPECT_EQ(Get(q), b);
    }
    EXPECT_EQ(q.Get(nullptr, 0), 0);
}

TEST(TestLogRing, APutThatWouldFillTheRingIsLost) {
    TestLogQueue q;
    ASSERT_TRUE(q.Create(32));
    std::string ten(10, 'a');
    ASSERT_TRUE(q.Put(ten.data(), 10));  // 12 used, 20 free
    ASSERT_TRUE(q.Put(ten.data(), 10));  // 24 used, 8 free
    EXPECT_FALSE(q.Put("123456", 6));    // needs more than 8 free
    EXPECT_TRUE(q.Put("12345", 5));      // 7 of 8: one byte stays free
    EXPECT_EQ(Get(q), ten);
    EXPECT_EQ(Get(q), ten);
    EXPECT_EQ(Get(q), "12345");
    q.Free();
    EXPECT_FALSE(q.Put("x", 1));
}

// The queue outlives each test, so it is created anew before and freed after, and no line carries
// over.
class TestLogFlush : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(tabsrv::TestLog().Create(tabsrv::kTestLogSize)); }
    void TearDown() override { tabsrv::TestLog().Free(); }
    std::vector<std::string> Flush() {
        std::vector<std::string> stmts;
        thtest::RecordingExecutor ex(&stmts);
        FlushTestLog(&ex);
        return stmts;
    }
};

TEST_F(TestLogFlush, LinesBecomeInsertsIntoK7Log) {
    PutTestLog(true, "Start");
    PutTestLog(false, "not queued");
    std::vector<std::string> s = Flush();
    ASSERT_EQ(s.size(), 1u);
    // "INSERT INTO k7Log (TIME, CLIENT, TEXT) VALUES ('yyyy.mm.dd.hh.mm.ss', 'Tabs', |Start|);"
    const std::string head = "INSERT INTO k7Log (TIME, CLIENT, TEXT) VALUES ('";
    ASSERT_EQ(s[0].compare(0, head.size(), head), 0) << s[0];
    // Skips the 19 characters of the date, which change from run to run.
    EXPECT_EQ(s[0].substr(head.size() + 19), "', 'Tabs', |Start|);");
    EXPECT_TRUE(Flush().empty());
}

TEST_F(TestLogFlush, ALineCannotEndItsLiteral) {
    PutTestLog(true, "a|b");          // bars inside: quoted with '
    PutTestLog(true, "it's a|b|c");   // both quotes: bars become '!'
    PutTestLog(true, "it's fine");
    std::vector<std::string> s = Flush();
    ASSERT_EQ(s.size(), 3u);
    EXPECT_NE(s[0].find(", 'a|b');"), std::string::npos) << s[0];
    EXPECT_NE(s[1].find(", |it's a!b!c|);"), std::string::npos) << s[1];
    EXPECT_NE(s[2].find(", |it's fine|);"), std::string::npos) << s[2];
}

TEST_F(TestLogFlush, LongLinesAreRefused) {
    thtest::DebugLines lines;
    // With its zero byte this entry is 300 bytes, the longest that PutTestLog accepts.
    PutTestLog(true, std::string(299, 'x').c_str());
    PutTestLog(true, std::string(300, 'y').c_str());
    std::vector<std::string> s = Flush();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_NE(s[0].find(std::string(299, 'x')), std::string::npos);
    EXPECT_TRUE(lines.HasLine("*** Tabsrv: PutTestLog too long"));
}

}  // namespace
