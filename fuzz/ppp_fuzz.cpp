// Fuzz target for the PPP core: frame decoding, option parsing and the handlers of received
// packets. The input is a script of records [op][length][bytes]:
//   op 0: received bytes of a stuffed frame: Decode, then hand it to the automaton of its protocol
//   op 1..4: an event (the first byte) to LCP, IPCP, CHAP or PAP
//   op 5..8: a packet (unstuffed) for LCP, IPCP, CHAP or PAP
//   op 9: the link's role flips (server/client)
// Every frame the automata send is encoded and decoded again; it must come back unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "chap.h"
#include "frame.h"
#include "ipcp.h"
#include "lcp.h"
#include "pap.h"
#include "plat/root.h"
#include "plat/text.h"
#include "pppdefs.h"

namespace {

class FuzzLink : public CPppLink {
public:
    FuzzLink() {
        mLocalAddress = 0x0A000001;
        k7::WidenInto("fuzz", mParams.UserName, 32);
        k7::WidenInto("secret", mParams.PassWord, 64);
    }
    bool Reply(CFrame* frame) override {
        CBuffer* enc = frame->Encode(this);
        if (enc) {
            CFrame back(enc);
            if (!back.Decode() || back.Length() != frame->Length() ||
                memcmp(back.Data(), frame->Data(), frame->Length()) != 0) {
                fprintf(stderr, "encoded frame did not decode to itself\n");
                abort();
            }
        }
        delete frame;
        return true;
    }
    DWORD State(DWORD) override { return 0; }
    BYTE ISServer(int mode) override {
        if (mode == 1) mServer = 1;
        if (mode == 2) mServer = 0;
        return mServer;
    }
    const DialParams& GetDialParams() override { return mParams; }
    void Reset() {
        mMRU = 1500;
        mACCM = 0xFFFFFFFF;
        mAuthProtocol = 0;
    }
    BYTE mServer = 0;

private:
    DialParams mParams{};
};

// A plain decoder written straight from RFC 1662, to compare the fast one with.
bool referenceDecode(const BYTE* in, size_t n, std::vector<BYTE>& out) {
    if (n < 2 || in[0] != 0x7E) return false;
    std::vector<BYTE> u;
    size_t i = 1;
    bool closed = false;
    while (i < n) {
        BYTE b = in[i++];
        if (b == 0x7E) {
            closed = true;
            break;
        }
        if (b == 0x7D) {
            if (i >= n || in[i] == 0x7E) return false;
            b = in[i++] ^ 0x20;
        }
        u.push_back(b);
    }
    if (!closed) return false;
    WORD fcs = 0xFFFF;
    for (BYTE b : u) {
        fcs ^= b;
        for (int k = 0; k < 8; k++) fcs = fcs & 1 ? (fcs >> 1) ^ 0x8408 : fcs >> 1;
    }
    if (fcs != 0xF0B8) return false;
    out = {0x7E, 0xFF, 0x03};
    size_t at = 0;
    if (u.size() >= 2 && u[0] == 0xFF && u[1] == 0x03) at = 2;
    if (at < u.size() && (u[at] & 1)) out.push_back(0x00);
    out.insert(out.end(), u.begin() + at, u.end());
    out.push_back(0x7E);
    return out.size() >= 8;
}

struct Stack {
    FuzzLink link;
    CLcp lcp{&link};
    CIpcp ipcp{&link};
    CChap chap{&link};
    CPap pap{&link};
    CStateMachine* byIndex(int i) {
        CStateMachine* all[4] = {&lcp, &ipcp, &chap, &pap};
        return all[i & 3];
    }
    CStateMachine* byProtocol(WORD p) {
        switch (p) {
        case PPP_PROTO_LCP: return &lcp;
        case PPP_PROTO_IPCP: return &ipcp;
        case PPP_PROTO_CHAP: return &chap;
        case PPP_PROTO_PAP: return &pap;
        default: return nullptr;
        }
    }
};

Stack& stack() {
    // Built once: each automaton owns a timer thread. A root with a pwfile serves CHAP as server.
    static Stack* s = [] {
        const char* base = getenv("K7_TEST_TMP");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/ppp_fuzz.XXXXXX";
        mkdir(tmpl.substr(0, tmpl.rfind('/')).c_str(), 0755);
        char* dir = tmpl.data();
        if (!mkdtemp(dir)) abort();
        k7::SetRoot(dir);
        std::string flash = std::string(dir) + "/VarnFlash";
        mkdir(flash.c_str(), 0755);
        FILE* f = fopen((flash + "/pwfile").c_str(), "w");
        if (f) {
            fputs("fuzz\nsecret\n", f);
            fclose(f);
        }
        return new Stack;
    }();
    return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Stack& s = stack();
    s.link.Reset();
    s.link.mServer = 0;
    for (int i = 0; i < 4; i++) s.byIndex(i)->ResetAutomaton();
    s.lcp.BuildOptionList();
    s.ipcp.BuildOptionList();
    size_t at = 0;
    while (at + 2 <= size) {
        BYTE op = data[at] % 10;
        size_t len = data[at + 1];
        at += 2;
        if (len > size - at) len = size - at;
        const BYTE* p = data + at;
        at += len;
        switch (op) {
        case 0: {
            CFrame* f = new CFrame(new CBuffer(p, static_cast<DWORD>(len)));
            std::vector<BYTE> want;
            bool ok = f->Decode();
            if (ok != referenceDecode(p, len, want) ||
                (ok && (want.size() != f->Length() || memcmp(want.data(), f->Data(), want.size()) != 0))) {
                fprintf(stderr, "Decode differs from the reference decoder\n");
                abort();
            }
            if (!ok) {
                delete f;
                break;
            }
            CStateMachine* sm = s.byProtocol(f->GetProtocol());
            if (sm)
                sm->DoFrame(static_cast<CBuffer*>(f));
            else {
                s.lcp.SendProtocolReject(f);
                delete f;
            }
            break;
        }
        case 1:
        case 2:
        case 3:
        case 4:
            if (len) s.byIndex(op - 1)->DoEvent(p[0] % 6);
            break;
        case 5:
        case 6:
        case 7:
        case 8: {
            static const WORD protos[4] = {PPP_PROTO_LCP, PPP_PROTO_IPCP, PPP_PROTO_CHAP, PPP_PROTO_PAP};
            CFrame* f = new CFrame(new CBuffer(p, static_cast<DWORD>(len)), &s.link, protos[op - 5]);
            s.byIndex(op - 5)->DoFrame(static_cast<CBuffer*>(f));
            break;
        }
        case 9:
            s.link.mServer ^= 1;
            break;
        }
    }
    // A frame built from raw bytes (the ISDN path) with a whole protocol field survives the line.
    CFrame raw(data, static_cast<DWORD>(size));
    CBuffer* enc = raw.Length() >= CFrame::kOverhead ? raw.Encode(&s.link) : nullptr;
    if (enc) {
        CFrame back(enc);
        if (!back.Decode() || back.Length() != raw.Length() || memcmp(back.Data(), raw.Data(), raw.Length()) != 0) {
            fprintf(stderr, "raw frame did not survive encoding\n");
            abort();
        }
    }
    return 0;
}
