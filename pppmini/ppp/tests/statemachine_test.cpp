/*
 * Tests what the protocol automata share: time-out transitions, start values, the restart timer
 * and its shutdown. A probe class stands in for a protocol and counts sends and finishes; the last
 * tests repeat the timer cases with a real LCP. The timer runs on its own thread, so tests either
 * speed up the platform clock a hundredfold or advance it by hand, and poll in real time for the
 * result. Where a test expects that nothing happens, it sleeps past the due time and checks the
 * counts again.
 */
#include "statemachine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "chap.h"
#include "ipcp.h"
#include "lcp.h"
#include "pap.h"
#include "plat/clock.h"
#include "testlink.h"

using ppptest::Bytes;
using ppptest::CTestLink;
using ppptest::Hex;

namespace {

// The bare automaton with its protected parts opened for the test.
class CProbe : public CStateMachine {
public:
    explicit CProbe(CPppLink* link) : CStateMachine(link, 9) { mRestartTimeout = 1000; }
    // The timer thread has to end while the probe's part of the object still exists, since a
    // time-out calls the virtual Reply and Finished.
    ~CProbe() override { StopTimerThread(); }
    using CStateMachine::DoFrame;
    bool DoFrame(CFrame*) override { return true; }
    void DoEvent(DWORD) override {}
    // Owns the packet and deletes it even when it reports failure. The attempt is counted before
    // the outcome, so a failed send counts too.
    bool Reply(CBuffer* p) override {
        sends++;
        delete p;
        return !failSend;
    }
    void Finished() override { finished++; }
    void SetState(DWORD s) { mState = s; }
    void Request(DWORD counter) { SendRequest(NewPacket(1, 0, 4), counter, 1000); }
    // Starts the timer with a counter but no saved packet, a state that Request cannot produce.
    void ArmWithoutPacket(DWORD counter) {
        mRestartCounter = counter;
        StartTimer();
    }
    // Atomic because the timer thread changes them while the test reads them.
    std::atomic<int> sends{0}, finished{0};
    bool failSend = false;
};

// Waits (real time) until cond holds, at most two seconds.
template <class F>
bool eventually(F cond) {
    for (int i = 0; i < 2000; i++) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
}

TEST(CStateMachine, TimeOutTransitions) {
    CTestLink link(false, false);
    CProbe sm(&link);
    // plus is the state after a time-out with transmissions left, minus the one after the last.
    // Ack-Received, for example, falls back to Request-Sent or ends in Stopped. States that do not
    // wait for an answer stay as they are in both columns.
    struct Case {
        DWORD state, plus, minus;
    } table[] = {
        {SM_STATE_CLOSING, SM_STATE_CLOSING, SM_STATE_CLOSED},     {SM_STATE_STOPPING, SM_STATE_STOPPING, SM_STATE_STOPPED},
        {SM_STATE_REQSENT, SM_STATE_REQSENT, SM_STATE_STOPPED},    {SM_STATE_ACKRCVD, SM_STATE_REQSENT, SM_STATE_STOPPED},
        {SM_STATE_ACKSENT, SM_STATE_ACKSENT, SM_STATE_STOPPED},    {SM_STATE_OPENED, SM_STATE_OPENED, SM_STATE_OPENED},
        {SM_STATE_INITIAL, SM_STATE_INITIAL, SM_STATE_INITIAL},    {SM_STATE_STOPPED, SM_STATE_STOPPED, SM_STATE_STOPPED},
    };
    for (const Case& c : table) {
        sm.SetState(c.state);
        sm.DoTimeOut(true);
        EXPECT_EQ(sm.GetState(), c.plus) << c.state;
        // The first call may have changed the state, so it is set again.
        sm.SetState(c.state);
        sm.DoTimeOut(false);
        EXPECT_EQ(sm.GetState(), c.minus) << c.state;
    }
}

TEST(CStateMachine, ResetAndPerClassConstants) {
    CTestLink link(false, false);
    CLcp lcp(&link);
    CIpcp ipcp(&link);
    CChap chap(&link);
    CPap pap(&link);
    // The four protocols differ here in their id, in the time-out (5 s for LCP, 3 s for the
    // others) and in the number of requests: 10 for LCP and IPCP, 3 for CHAP and PAP.
    struct Case {
        CStateMachine* sm;
        WORD id;
        DWORD timeout;
        WORD maxTerminate, maxConfigure, maxFailure;
    } cases[] = {
        {&lcp, CStateMachine::kLcp, 5000, 2, 10, 10},
        {&ipcp, CStateMachine::kIpcp, 3000, 2, 10, 10},
        {&chap, CStateMachine::kChap, 3000, 2, 3, 10},
        {&pap, CStateMachine::kPap, 3000, 2, 3, 10},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.sm->GetError(), 0u);
        EXPECT_EQ(c.sm->GetProtocolId(), c.id);
        EXPECT_EQ(c.sm->GetState(), SM_STATE_INITIAL);
        EXPECT_EQ(c.sm->GetLastRequestId(), 0xFF);
        EXPECT_EQ(c.sm->GetIdentifier(), 0);
        EXPECT_EQ(c.sm->GetRestartCounter(), 0u);
        EXPECT_EQ(c.sm->GetRestartTimeout(), c.timeout) << c.id;
        EXPECT_EQ(c.sm->MaxTerminate(), c.maxTerminate);
        EXPECT_EQ(c.sm->MaxConfigure(), c.maxConfigure) << c.id;
        EXPECT_EQ(c.sm->MaxFailure(), c.maxFailure);
    }
    // Reset after use: back to Initial, identifiers and counter cleared, nothing saved.
    lcp.Open();
    lcp.Up();
    // This request makes 09 the last identifier seen, so the check for 0xFF below shows that the
    // reset really clears it.
    lcp.DoFrame(static_cast<CBuffer*>(ppptest::MakeFrame(PPP_PROTO_LCP, Hex("01 09 00 04"))));
    lcp.ResetAutomaton();
    EXPECT_EQ(lcp.GetState(), SM_STATE_INITIAL);
    EXPECT_EQ(lcp.GetLastRequestId(), 0xFF);
    EXPECT_EQ(lcp.GetRestartCounter(), 0u);
    EXPECT_EQ(lcp.GetSavedPacket(), nullptr);
}

TEST(CStateMachine, CounterOfNSendsNTimesThenFinishes) {
    // At this scale the probe's time-out of 1000 ms takes about 10 ms of real time.
    k7::clock::SetScale(100);
    CTestLink link(false, false);
    CProbe sm(&link);
    sm.SetState(SM_STATE_REQSENT);
    // The counter includes the first transmission: packets go out at 0, 1 and 2 s, and the third
    // expiry finishes.
    sm.Request(3);
    EXPECT_TRUE(eventually([&] { return sm.finished == 1; }));
    EXPECT_EQ(sm.sends, 3);  // first transmission and two repeats
    EXPECT_EQ(sm.GetState(), SM_STATE_STOPPED);
    EXPECT_EQ(sm.GetSavedPacket(), nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // 5 s of platform time: nothing more
    EXPECT_EQ(sm.sends, 3);
    EXPECT_EQ(sm.finished, 1);
}

TEST(CStateMachine, FailedResendCountsAsExpired) {
    k7::clock::SetScale(100);
    CTestLink link(false, false);
    CProbe sm(&link);
    sm.SetState(SM_STATE_ACKRCVD);
    sm.Request(10);
    // Set only after the first transmission has succeeded, so the first repeat is the one that
    // fails. That makes 2 sends, although the counter allowed 10.
    sm.failSend = true;
    EXPECT_TRUE(eventually([&] { return sm.finished == 1; }));
    EXPECT_EQ(sm.sends, 2);
    EXPECT_EQ(sm.GetState(), SM_STATE_STOPPED);
}

TEST(CStateMachine, TimeOutWithoutSavedPacketStopsTheTimer) {
    // With the manual clock no time-out can fall due before Advance is called.
    k7::clock::SetManual(true);
    CTestLink link(false, false);
    CProbe sm(&link);
    sm.SetState(SM_STATE_REQSENT);
    sm.ArmWithoutPacket(5);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the timer begin its wait
    k7::clock::Advance(1000);
    // With nothing to repeat the time-out clears the counter from 5 to 0, but neither changes the
    // state nor calls Finished.
    EXPECT_TRUE(eventually([&] { return sm.GetRestartCounter() == 0; }));
    EXPECT_EQ(sm.GetState(), SM_STATE_REQSENT);
    EXPECT_EQ(sm.sends, 0);
    EXPECT_EQ(sm.finished, 0);
}

TEST(CStateMachine, StoppedTimerStaysIdle) {
    k7::clock::SetManual(true);
    CTestLink link(false, false);
    CProbe sm(&link);
    sm.SetState(SM_STATE_REQSENT);
    sm.Request(10);
    sm.StopTimer();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Sixty time-outs' worth of time; the single send counted below is the original transmission.
    k7::clock::Advance(60000);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(sm.sends, 1);
    EXPECT_EQ(sm.finished, 0);
}

TEST(CStateMachine, DestroyedWhileItsTimeOutWaitsForTheLock) {
    k7::clock::SetScale(100);
    CTestLink link(false, false);
    auto* sm = new CProbe(&link);
    sm->SetState(SM_STATE_REQSENT);
    sm->Request(10);
    // The test holds the lock that the time-out needs. After 30 ms, or 3 s of platform time, the 1
    // s time-out is overdue and blocked. Deleting the probe before the lock is released shows that
    // its destructor does not depend on the timer thread getting that lock.
    EnterCriticalSection(link.AutomatonLock());
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the time-out is due and waits
    delete sm;                                                   // must not wait for ever
    LeaveCriticalSection(link.AutomatonLock());
    SUCCEED();
}

// The LCP case: no answer at all.
TEST(CLcpTimer, TenRequestsAtFiveSecondsThenStopped) {
    k7::clock::SetScale(100);
    CTestLink link(false, false);
    CLcp lcp(&link);
    lcp.Open();
    // Taken before Up, which sends the first request and starts the first wait.
    DWORD start = GetTickCount();
    lcp.Up();
    ASSERT_TRUE(eventually([&] { return lcp.GetState() == SM_STATE_STOPPED; }));
    DWORD took = GetTickCount() - start;
    auto sent = link.TakeSent();
    ASSERT_EQ(sent.size(), 10u);
    // A repeat sends the saved packet again, so all ten carry identifier 00.
    for (const auto& s : sent) EXPECT_EQ(ppptest::ToHex(s.packet), "01 00 00 0E 02 06 00 00 00 00 07 02 08 02");
    // Ten waits of 5 s each on the platform clock, never less.
    EXPECT_GE(took, 50000u);
    // The 10 s of slack are only 100 ms of real time, left for thread scheduling over ten waits.
    EXPECT_LT(took, 60000u);
    auto events = link.TakeEvents();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), PPP_STATE_LCP_DOWN);  // Finished
}

TEST(CLcpTimer, AnswerInTheLastWaitStopsTheTimer) {
    k7::clock::SetScale(100);
    CTestLink link(false, false);
    CLcp lcp(&link);
    lcp.Open();
    lcp.Up();
    // Wait for the tenth transmission: the last wait runs.
    ASSERT_TRUE(eventually([&] { return lcp.GetRestartCounter() == 1; }));
    CFrame* ack = ppptest::MakeFrame(PPP_PROTO_LCP, Hex("02 00 00 0E 02 06 00 00 00 00 07 02 08 02"));
    lcp.DoFrame(static_cast<CBuffer*>(ack));
    EXPECT_EQ(lcp.GetState(), SM_STATE_ACKRCVD);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // 15 s of platform time
    EXPECT_EQ(lcp.GetState(), SM_STATE_ACKRCVD);
    for (DWORD e : link.TakeEvents()) EXPECT_NE(e, PPP_STATE_LCP_DOWN);
}

TEST(CLcpTimer, TerminateRequestTwiceThenClosed) {
    k7::clock::SetScale(100);
    CTestLink link(false, false);
    CLcp lcp(&link);
    lcp.Open();
    lcp.Up();
    // The Ack for request 00 leads to Ack-Received, and the peer's own request then to Opened.
    lcp.DoFrame(static_cast<CBuffer*>(ppptest::MakeFrame(PPP_PROTO_LCP, Hex("02 00 00 0E 02 06 00 00 00 00 07 02 08 02"))));
    lcp.DoFrame(static_cast<CBuffer*>(ppptest::MakeFrame(PPP_PROTO_LCP, Hex("01 33 00 04"))));
    ASSERT_EQ(lcp.GetState(), SM_STATE_OPENED);
    // Both records are emptied so that the checks below see only the shutdown.
    link.TakeSent();
    link.TakeEvents();
    lcp.Close();
    EXPECT_EQ(lcp.GetState(), SM_STATE_CLOSING);
    ASSERT_TRUE(eventually([&] { return lcp.GetState() == SM_STATE_CLOSED; }));
    auto sent = link.TakeSent();
    ASSERT_EQ(sent.size(), 2u);
    // The Ack moved the identifier on to 01, and both transmissions carry it. Two is the limit for
    // Terminate-Requests.
    for (const auto& s : sent) EXPECT_EQ(ppptest::ToHex(s.packet), "05 01 00 04");
    auto events = link.TakeEvents();
    EXPECT_EQ(events, (std::vector<DWORD>{PPP_STATE_LCP_DOWN, PPP_STATE_LCP_DOWN}));  // tld, then Finished
}

}  // namespace
