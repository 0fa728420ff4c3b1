// A local program on the request driver, for the end-to-end tests: connecting while the server
// starts, and reading one whole answer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plat/sync.h"
#include "serverprocess.h"
#include "sqlclient.h"

namespace e2e {

// Opens the connection once the server answers "#version" (it may still be starting: 20 s at most).
inline bool ConnectWhenReady(sqlclient::Connection* c) {
    for (uint64_t end = NowMs() + 20000; NowMs() < end; Sleep(50)) {
        if (!c->IsOpen() && !c->Open()) continue;
        sqlclient::Packet p;
        if (c->Send("#version") && c->Read(&p, 5000) == sqlclient::Connection::ReadResult::Packet) return true;
        c->Close();
    }
    return false;
}

// The packets of one answer, up to the one flagged as last (or a packet that does not come in ms).
inline std::vector<sqlclient::Packet> Ask(sqlclient::Connection& c, const std::string& text,
                                          const uint8_t* tag = nullptr, int ms = 5000) {
    std::vector<sqlclient::Packet> out;
    if (!c.Send(text, tag)) return out;
    for (;;) {
        sqlclient::Packet p;
        if (c.Read(&p, ms) != sqlclient::Connection::ReadResult::Packet) break;
        out.push_back(p);
        if (sqlclient::IsLast(p.flags)) break;
    }
    return out;
}

}  // namespace e2e
