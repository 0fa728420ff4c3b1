/*
 * Checks the checksum, the building of frames from packets or raw bytes, byte stuffing, and
 * decoding. Small reference versions of the sender's steps, framed() and stuffed(), produce wire
 * bytes independently of CFrame, so the encoder is compared with them and the decoder is fed by
 * them. Unstuffed frames share one layout: flag, address and control (FF 03), a two-byte protocol,
 * the information, a two-byte FCS and the closing flag. Checks on the FCS therefore start at byte
 * 1 and stop before the last flag.
 */
#include "frame.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "plat/debug.h"
#include "pppdefs.h"
#include "testlink.h"
#include "testutil.h"

using ppptest::Bytes;
using ppptest::Hex;
using ppptest::ToHex;

namespace {

Bytes bytesOf(const CBuffer* b) { return Bytes(b->Data(), b->Data() + b->Length()); }

// Appends the FCS (LSB first) over `body` and the flags, as a sender would before stuffing.
Bytes framed(const Bytes& body) {
    // The complemented FCS goes out low byte first, so that running the checksum over body and FCS
    // together ends in the constant PPP_FCS_GOOD.
    WORD fcs = static_cast<WORD>(~PppFcs(PPP_FCS_INIT, body.data(), static_cast<DWORD>(body.size())));
    Bytes f{0x7E};
    f.insert(f.end(), body.begin(), body.end());
    f.push_back(fcs & 0xFF);
    f.push_back(fcs >> 8);
    f.push_back(0x7E);
    return f;
}

// Plain reference stuffing of RFC 1662 for comparison.
Bytes stuffed(const Bytes& frame, DWORD accm) {
    Bytes out{frame.front()};
    for (size_t i = 1; i + 1 < frame.size(); i++) {
        BYTE b = frame[i];
        // The first and last flags stay outside the loop. Bit n of the ACCM asks for control
        // character n to be escaped: 0x000A0000 has bits 17 and 19 set, so 0x11 and 0x13 are
        // stuffed. The b < 0x20 test also keeps the shift below 32. An escaped byte is XORed with
        // 0x20, so 7E travels as 7D 5E.
        if (b == 0x7D || b == 0x7E || (b < 0x20 && ((accm >> b) & 1))) {
            out.push_back(0x7D);
            out.push_back(b ^ 0x20);
        } else {
            out.push_back(b);
        }
    }
    out.push_back(frame.back());
    return out;
}

// Decodes wire bytes; the decoded frame or empty on failure.
Bytes decode(const Bytes& wire, DWORD* error = nullptr) {
    CFrame f(new CBuffer(wire.data(), static_cast<DWORD>(wire.size())));
    bool ok = f.Decode();
    if (error) *error = f.GetError();
    // Each rejected frame passes through here, so the tests for bad input also prove that a failed
    // Decode leaves the buffer unchanged.
    if (!ok) {
        EXPECT_EQ(bytesOf(&f), wire) << "a bad frame keeps its input";
        return {};
    }
    return bytesOf(&f);
}

TEST(Fcs, CheckValueAndGoodResidue) {
    const char* digits = "123456789";
    WORD fcs = static_cast<WORD>(~PppFcs(PPP_FCS_INIT, reinterpret_cast<const BYTE*>(digits), 9));
    EXPECT_EQ(fcs, 0x906E);  // the catalogue check value of this CRC (CRC-16/X-25)
    BYTE withFcs[11];
    memcpy(withFcs, digits, 9);
    withFcs[9] = fcs & 0xFF;
    withFcs[10] = fcs >> 8;
    EXPECT_EQ(PppFcs(PPP_FCS_INIT, withFcs, 11), PPP_FCS_GOOD);
    // The four-bytes-a-step path and the byte path agree for every length.
    BYTE data[37];
    for (int i = 0; i < 37; i++) data[i] = static_cast<BYTE>(i * 37 + 11);
    // Lengths 0 to 37 cover every remainder of a division by four, including inputs too short for
    // a single four-byte step.
    for (DWORD n = 0; n <= 37; n++) {
        WORD slow = PPP_FCS_INIT;
        for (DWORD i = 0; i < n; i++) slow = PppFcs(slow, data + i, 1);
        EXPECT_EQ(PppFcs(PPP_FCS_INIT, data, n), slow) << n;
    }
}

TEST(CFrame, BuildFromPayloadLaysOutTheFrame) {
    ppptest::CTestLink link(false, false);
    CFrame f(new CBuffer(Hex("01 00 00 04").data(), 4), &link, PPP_PROTO_LCP);
    EXPECT_EQ(f.GetError(), 0u);
    Bytes b = bytesOf(&f);
    // Twelve bytes: flag 1, address and control 2, protocol 2, packet 4, FCS 2, flag 1.
    ASSERT_EQ(b.size(), 12u);
    EXPECT_EQ(ToHex(Bytes(b.begin(), b.begin() + 9)), "7E FF 03 C0 21 01 00 00 04");
    EXPECT_EQ(b.back(), 0x7E);
    EXPECT_EQ(PppFcs(PPP_FCS_INIT, b.data() + 1, 10), PPP_FCS_GOOD);
    EXPECT_EQ(f.GetProtocol(), PPP_PROTO_LCP);
    EXPECT_EQ(f.GetCode(), 1);
    EXPECT_EQ(f.GetPacketLength(), 4);
    EXPECT_EQ(f.ValidPacketLength(), 4u);
    EXPECT_EQ(f.GetACCM(), 0xFFFFFFFFu);
}

TEST(CFrame, BuildFromRawBytesRestoresTheHeader) {
    // The same header must result whether or not the raw bytes include FF 03. A leading odd byte
    // such as 21 is a whole protocol field, since the low byte of a protocol number is odd and the
    // high byte even, so it is widened to 00 21. The + 3 in each length is the FCS and the closing
    // flag.
    struct Case {
        const char* raw;
        const char* head;  // expected start of the frame
        size_t length;
    } cases[] = {
        {"FF 03 C0 21 01 00 00 04", "7E FF 03 C0 21 01 00 00 04", 9 + 3},  // no doubled address/control
        {"C0 21 01 00 00 04", "7E FF 03 C0 21 01 00 00 04", 9 + 3},
        {"21 45 00", "7E FF 03 00 21 45 00", 7 + 3},  // compressed protocol field
        {"", "7E FF 03", 3 + 3},
    };
    for (const Case& c : cases) {
        Bytes raw = Hex(c.raw);
        CFrame f(raw.data(), static_cast<DWORD>(raw.size()));
        Bytes b = bytesOf(&f);
        Bytes head = Hex(c.head);
        ASSERT_EQ(b.size(), c.length) << c.raw;
        EXPECT_EQ(Bytes(b.begin(), b.begin() + head.size()), head) << c.raw;
        EXPECT_EQ(PppFcs(PPP_FCS_INIT, b.data() + 1, static_cast<DWORD>(b.size() - 2)), PPP_FCS_GOOD) << c.raw;
    }
}

TEST(CFrame, EncodeStuffsByTheLinksAccm) {
    ppptest::CTestLink link(false, false);
    Bytes all(256);
    for (int i = 0; i < 256; i++) all[i] = static_cast<BYTE>(i);
    CFrame f(new CBuffer(all.data(), 256), &link, PPP_PROTO_IP);
    Bytes plain = bytesOf(&f);
    for (DWORD accm : {0u, 0xFFFFFFFFu, 0x000A0000u}) {
        link.SetACCM(accm);
        CBuffer* enc = f.Encode(&link);
        ASSERT_NE(enc, nullptr);
        Bytes e = bytesOf(enc);
        delete enc;
        // Comparing with the reference pins the exact wire bytes; the round trip alone would miss
        // an encoder and decoder that share the same mistake.
        EXPECT_EQ(e, stuffed(plain, accm)) << std::hex << accm;
        EXPECT_EQ(decode(e), plain) << std::hex << accm;
    }
    // ACCM 0: only 7D and 7E of the payload are stuffed (plus any the FCS happens to hold).
    link.SetACCM(0);
    CBuffer* enc = f.Encode(&link);
    size_t escapes = 0;
    // Counting 7D counts escapes, because a 7D in the payload is itself sent as 7D 5D.
    for (DWORD i = 0; i < enc->Length(); i++) escapes += enc->Data()[i] == 0x7D;
    EXPECT_GE(escapes, 2u);
    EXPECT_LE(escapes, 4u);
    delete enc;
}

TEST(CFrame, EncodeOverflowAbortsWithItsMessage) {
    k7test::ScratchRoot root;
    YADbgInit("NCOM");
    ppptest::CTestLink link(false, false);
    link.SetMRU(40);  // output room 80 bytes
    Bytes flags(36, 0x7E);
    // The 36 flags double to 72 bytes and framing adds 8, which makes 80. The 03 of the control
    // field and the 00 of the protocol are escaped as well, giving 82 for 80 bytes of room.
    CFrame f(new CBuffer(flags.data(), 36), &link, PPP_PROTO_IP);  // 44 bytes, stuffed 80 + 2
    EXPECT_EQ(f.Encode(&link), nullptr);
    // The letter 0x41 needs no escape, so 34 + 8 = 42 bytes grow by at most four and fit.
    Bytes ok(34, 0x41);
    CFrame g(new CBuffer(ok.data(), 34), &link, PPP_PROTO_IP);
    CBuffer* e = g.Encode(&link);
    EXPECT_NE(e, nullptr);
    delete e;
    std::ifstream log(k7::debug::LogFile("yadbgout"));
    std::stringstream s;
    s << log.rdbuf();
    EXPECT_NE(s.str().find("&&& !!! CFrame::Encode() : buffer overflow - encoding aborted"), std::string::npos);
}

TEST(CFrame, DecodeRestoresCompressedFields) {
    struct Case {
        const char* received;  // between the flags, FCS over exactly these bytes
        const char* decoded;   // flag through information field
        bool ac, pfc;
    } cases[] = {
        {"FF 03 C0 21 01 02 00 04", "7E FF 03 C0 21 01 02 00 04", false, false},
        {"C0 21 01 02 00 04", "7E FF 03 C0 21 01 02 00 04", true, false},
        {"FF 03 21 45 00 00 14", "7E FF 03 00 21 45 00 00 14", false, true},
        {"21 45 00 00 14", "7E FF 03 00 21 45 00 00 14", true, true},
    };
    for (const Case& c : cases) {
        // The FCS covers the compressed bytes as sent, while the decoded frame has its fields
        // restored and must still report a good FCS.
        Bytes wire = stuffed(framed(Hex(c.received)), 0xFFFFFFFF);
        CFrame f(new CBuffer(wire.data(), static_cast<DWORD>(wire.size())));
        ASSERT_TRUE(f.Decode()) << c.received;
        Bytes d = bytesOf(&f);
        Bytes want = Hex(c.decoded);
        ASSERT_EQ(d.size(), want.size() + 3) << c.received;
        EXPECT_EQ(Bytes(d.begin(), d.begin() + want.size()), want) << c.received;
        EXPECT_EQ(d.back(), 0x7E);
        EXPECT_EQ(f.GetFCS(), PPP_FCS_GOOD);
        EXPECT_EQ(f.WasACCompressed(), c.ac);
        EXPECT_EQ(f.WasProtocolCompressed(), c.pfc);
    }
}

TEST(CFrame, DecodeRejectsBadFrames) {
    Bytes good = stuffed(framed(Hex("FF 03 C0 21 09 01 00 08 7E 7D 00 01")), 0xFFFFFFFF);
    ASSERT_FALSE(decode(good).empty());
    // The stuffed 7E in the data did not end the frame.
    EXPECT_EQ(decode(good)[9], 0x7E);

    Bytes badFcs = good;
    // Flips one bit in the last byte before the closing flag, which belongs to the FCS.
    badFcs[badFcs.size() - 2] ^= 0x01;

    // Last data byte 0x7D directly before the closing flag (the abort sequence).
    Bytes abort = framed(Hex("FF 03 C0 21 01 00 00 04"));
    abort.insert(abort.end() - 1, 0x7D);

    Bytes noClose = good;
    noClose.pop_back();

    // The last entry has a correct FCS but no protocol field, so a good checksum alone must not be
    // enough. The others lack a flag, or hold too few bytes between them.
    const Bytes cases[] = {badFcs, abort, noClose, Hex("7E 7E"), Hex("7E FF 7E"), Hex("7E FF 03 7E"), Hex("7E"),
                           Hex("FF 03 C0 21 7E"), framed(Hex("FF 03"))};
    for (const Bytes& c : cases) {
        DWORD err = 0;
        EXPECT_TRUE(decode(c, &err).empty()) << ToHex(c);
        EXPECT_EQ(err, PPP_ERR_BAD_FRAME) << ToHex(c);
    }
}

TEST(CFrame, AccessorsStayInsideShortOrLyingFrames) {
    // A length field larger than the information field is not a whole packet.
    CFrame* f = ppptest::MakeFrame(PPP_PROTO_LCP, Hex("01 05 00 40 02 06"));
    EXPECT_EQ(f->GetPacketLength(), 0x40);
    EXPECT_EQ(f->ValidPacketLength(), 0u);
    // The packet has two data bytes, so offset 2 is just past them but still inside the frame,
    // where the FCS follows. An offset beyond the whole frame gives null.
    EXPECT_NE(f->GetData(2), nullptr);
    EXPECT_EQ(f->GetData(1000), nullptr);
    delete f;
    // With a single information byte, the identifier and the length field are absent and read as 0
    // rather than as the FCS bytes that follow.
    CFrame* g = ppptest::MakeFrame(PPP_PROTO_LCP, Hex("01"));
    EXPECT_EQ(g->GetIdentifier(), 0);
    EXPECT_EQ(g->GetPacketLength(), 0);
    EXPECT_EQ(g->ValidPacketLength(), 0u);
    delete g;
}

}  // namespace
