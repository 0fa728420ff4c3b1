// Drives a control protocol (LCP or IPCP) on a bare test link into each RFC 1661 state and
// checks what one stimulus does: the packets sent (by code and identifier), the next state and
// the link events.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "configprotocol.h"
#include "testlink.h"

namespace ppptest {

// Stimuli.
enum Stim { UP, DOWN, OPEN, CLOSE, RCRp, RCRm, RCA, RCN, RCJ, RTR, RTA, RXJ };

inline const char* StimName(Stim s) {
    static const char* n[] = {"Up", "Down", "Open", "Close", "RCR+", "RCR-", "RCA", "RCN", "RCJ", "RTR", "RTA", "RXJ"};
    return n[s];
}

struct Row {
    DWORD state;
    Stim stim;
    std::string sent;  // codes of the packets sent, e.g. "1 2" (Configure-Request, then Ack)
    DWORD next;
    std::vector<DWORD> events;
};

class Driver {
public:
    Driver(CConfigProtocol* sm, CTestLink* link, WORD proto) : sm(sm), link(link), proto(proto) {}

    void frame(const Bytes& packet) { static_cast<CStateMachine*>(sm)->DoFrame(static_cast<CBuffer*>(MakeFrame(proto, packet))); }

    // A packet answering our current request identifier.
    Bytes answer(BYTE code, const char* options) {
        Bytes p{code, sm->GetIdentifier(), 0, 0};
        Bytes o = Hex(options);
        p.insert(p.end(), o.begin(), o.end());
        p[3] = static_cast<BYTE>(p.size());
        return p;
    }

    void apply(Stim s) {
        switch (s) {
        case UP: sm->Up(); break;
        case DOWN: sm->Down(); break;
        case OPEN: sm->Open(); break;
        case CLOSE: sm->Close(); break;
        case RCRp: frame(Hex(nextId("01 ?? 00 04").c_str())); break;
        case RCRm: frame(Hex(nextId("01 ?? 00 0A 99 06 11 22 33 44").c_str())); break;
        case RCA: frame(answer(2, "")); break;
        case RCN: frame(answer(3, "42 02")); break;
        case RCJ: frame(answer(4, "42 02")); break;
        case RTR: frame(Hex("05 77 00 04")); break;
        case RTA: frame(Hex("06 78 00 04")); break;
        case RXJ: frame(Hex("07 79 00 08 0C 00 00 04")); break;
        }
    }

    // Brings a fresh automaton into `state` with stimuli whose own rows are tested too.
    void reach(DWORD state) {
        switch (state) {
        case SM_STATE_INITIAL: break;
        case SM_STATE_STARTING: apply(OPEN); break;
        case SM_STATE_CLOSED: apply(UP); break;
        case SM_STATE_STOPPED: reach(SM_STATE_REQSENT); apply(RXJ); break;
        case SM_STATE_CLOSING: reach(SM_STATE_REQSENT); apply(CLOSE); break;
        case SM_STATE_STOPPING: reach(SM_STATE_OPENED); apply(RTR); break;
        case SM_STATE_REQSENT: apply(OPEN); apply(UP); break;
        case SM_STATE_ACKRCVD: reach(SM_STATE_REQSENT); apply(RCA); break;
        case SM_STATE_ACKSENT: reach(SM_STATE_REQSENT); apply(RCRp); break;
        case SM_STATE_OPENED: reach(SM_STATE_ACKRCVD); apply(RCRp); break;
        }
        ASSERT_EQ(sm->GetState(), state) << "setup";
        link->TakeSent();
        link->TakeEvents();
    }

    std::string sentCodes() {
        std::string s;
        for (const auto& p : link->TakeSent()) {
            EXPECT_EQ(p.protocol, proto);
            if (!s.empty()) s += ' ';
            s += std::to_string(p.packet.empty() ? -1 : p.packet[0]);
        }
        return s;
    }

private:
    // Requests of the peer get identifiers of their own, a new one each time.
    std::string nextId(const char* tmpl) {
        char id[3];
        snprintf(id, sizeof id, "%02X", peerId++);
        std::string t = tmpl;
        t.replace(t.find("??"), 2, id);
        return t;
    }

    CConfigProtocol* sm;
    CTestLink* link;
    WORD proto;
    BYTE peerId = 0x40;
};

// Runs every row on a fresh automaton made by `make`.
template <class Make>
void RunTable(const std::vector<Row>& rows, WORD proto, Make make) {
    for (const Row& r : rows) {
        CTestLink link(false, false);
        auto sm = make(&link);
        Driver d(sm.get(), &link, proto);
        d.reach(r.state);
        if (::testing::Test::HasFatalFailure()) return;
        d.apply(r.stim);
        std::string where = "state " + std::to_string(r.state) + " on " + StimName(r.stim);
        EXPECT_EQ(d.sentCodes(), r.sent) << where;
        EXPECT_EQ(sm->GetState(), r.next) << where;
        EXPECT_EQ(link.TakeEvents(), r.events) << where;
    }
}

}  // namespace ppptest
