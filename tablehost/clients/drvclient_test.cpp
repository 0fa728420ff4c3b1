// Answers of a request-driver client through the real request driver: a client that is busy gets
// its answer once it reads again, within 102 writes 20 ms apart; one that has gone gets no retries.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "clients/client.h"
#include "drivers/reqdriver.h"
#include "plat/clock.h"
#include "plat/sync.h"
#include "sqlclient.h"
#include "storage/test_support.h"
#include "testutil.h"

namespace {

class DrvClient : public ::testing::Test {
protected:
    k7test::ScratchRoot root{"drvclient"};
    CReqDriver drv;
    sqlclient::Connection prog;
    RequestPacket packet{};
    std::unique_ptr<CDrvClient> client;

    void SetUp() override {
        k7::clock::SetScale(10);  // the 20 ms pauses pass ten times as fast
        ASSERT_TRUE(drv.Open());
        ASSERT_TRUE(drv.BecomeServer());
        ASSERT_TRUE(prog.Open());
        ASSERT_TRUE(prog.Send("SELECT * FROM T;"));
        DWORD got = 0;
        ASSERT_TRUE(drv.Read(&packet, &got));
        ASSERT_EQ(got, 16u + 16u);
        client = std::make_unique<CDrvClient>(packet.Id(), &drv);
    }
    void TearDown() override { k7::clock::SetScale(1); }

    // Answers until the program's queue is full and the driver reports it busy.
    void FillQueue() {
        packet.SetText(std::string(2000, 'r').c_str());
        packet.SetAnswer(0xFF, 0);
        DWORD len = static_cast<DWORD>(16 + packet.TextLength());
        for (int i = 0; i < 100000 && drv.Write(&packet, len); ++i) {
        }
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUSY));
    }
};

TEST_F(DrvClient, ABusyClientGetsItsAnswerWhenItReadsAgain) {
    FillQueue();
    std::atomic<int> read{0};
    std::thread reader([&] {
        Sleep(300);  // platform time: within the 102 writes
        sqlclient::Packet p;
        while (prog.Read(&p, 2000) == sqlclient::Connection::ReadResult::Packet)
            if (++read, sqlclient::IsLast(p.flags)) break;
    });
    packet.SetText("last");
    EXPECT_TRUE(client->Send(&packet, 0xFF, 0x80));
    reader.join();
    EXPECT_GT(read.load(), 1);
    EXPECT_FALSE(client->IsGone());
}

TEST_F(DrvClient, ABusyClientIsGivenUpAfter102Writes) {
    FillQueue();
    thtest::DebugLines lines;
    uint64_t t0 = k7::clock::NowMs();
    packet.SetText("lost");
    EXPECT_FALSE(client->Send(&packet, 0xFF, 0x80));
    EXPECT_GE(k7::clock::NowMs() - t0, 101u * 20u);
    EXPECT_TRUE(lines.HasLine("*** Tabsrv: Answer Write failed 170")) << lines.lines.size();
    EXPECT_FALSE(client->IsGone());  // still there, only slow
}

TEST_F(DrvClient, AClientThatHasGoneGetsNoRetries) {
    prog.Close();
    Sleep(50);
    thtest::DebugLines lines;
    uint64_t t0 = k7::clock::NowMs();
    packet.SetText("nobody");
    EXPECT_FALSE(client->Send(&packet, 0xFF, 0x80));
    EXPECT_LT(k7::clock::NowMs() - t0, 20u);
    EXPECT_TRUE(lines.HasLine("*** Tabsrv: Answer Write failed 1167"));
    EXPECT_TRUE(client->IsGone());
}

}  // namespace
