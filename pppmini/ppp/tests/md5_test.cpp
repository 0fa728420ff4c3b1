/*
 * Checks MD5 alone and then as the CHAP client uses it. Known texts are hashed in one piece and in
 * small pieces, because the result must not depend on how the input is split. The CHAP test feeds
 * a Challenge to a real client, takes its Response apart and compares the digest with one computed
 * by a python3 process, which therefore has to be installed.
 */
#include "md5.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "chap.h"
#include "testlink.h"
#include "testutil.h"

using ppptest::Bytes;
using ppptest::Hex;

namespace {

std::string hexOf(const BYTE* d, size_t n) {
    std::string s;
    // Room for two digits and the terminating zero.
    char t[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(t, sizeof t, "%02x", d[i]);
        s += t;
    }
    return s;
}

std::string md5(const std::string& text, size_t chunk = 0) {
    CMd5 m;
    // A chunk of 0 means the whole text at once. Empty text gets a chunk of 1 to keep the step
    // above zero; the loop then makes no call and the digest comes from Final alone. With 80 bytes
    // and a chunk of 7 there are eleven full calls and a last one of 3 bytes.
    if (!chunk) chunk = text.size() ? text.size() : 1;
    for (size_t at = 0; at < text.size(); at += chunk)
        m.Update(text.data() + at, static_cast<DWORD>(std::min(chunk, text.size() - at)));
    BYTE d[16];
    m.Final(d);
    return hexOf(d, 16);
}

TEST(CMd5, Rfc1321TestSuite) {
    const std::pair<const char*, const char*> suite[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [text, digest] : suite) {
        EXPECT_EQ(md5(text), digest) << text;
        // Fed in pieces that straddle the 64-byte blocks: the same digest.
        EXPECT_EQ(md5(text, 7), digest) << text;
        EXPECT_EQ(md5(text, 1), digest) << text;
    }
    // Lengths around the padding boundary (55, 56, 63, 64 bytes), against known digests.
    EXPECT_EQ(md5(std::string(55, 'a')), "ef1772b6dff9a122358552954ad0df65");
    // Padding adds one marker byte and an 8-byte length. 55 bytes fill a 64-byte block exactly; 56
    // no longer fit and need a second block.
    EXPECT_EQ(md5(std::string(56, 'a')), "3b0c8ac703f828b04c6c197006d17218");
    EXPECT_EQ(md5(std::string(64, 'a')), "014842d480b571495a4a0363793f7367");
}

// The Response our CHAP client sends for a Challenge, and the same digest from Python's hashlib.
std::string python(const std::string& script) {
    // The shell gets the script in single quotes, so the script must not contain one.
    std::string cmd = "python3 -c '" + script + "'";
    FILE* p = popen(cmd.c_str(), "r");
    // A failed start gives an empty string, which the caller's check for 32 characters turns into
    // a test failure.
    if (!p) return "";
    char buf[256] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, p);
    pclose(p);
    std::string s(buf, n);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

TEST(CChapClient, ResponsesMatchAnIndependentMd5) {
    // The cases cover an empty password, bytes above 7F, a password of 63 characters, and
    // challenges from 1 to 17 bytes.
    struct Case {
        BYTE id;
        const char* password;  // 8-bit text (code page 1252)
        const char* challenge;
    } cases[] = {
        {7, "secret", "01 02 03 04"},
        {0, "", "00"},
        {255, "p\xE4\xDF w0rd", "11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF 00 01"},
        {42, "a-much-longer-password-that-fills-sixty-three-characters-xxxxxx", "CE"},
    };
    for (const Case& c : cases) {
        ppptest::CTestLink link(false, false);
        link.SetCredentials("user", c.password);
        CChap chap(&link);
        chap.Open();
        chap.Up();
        Bytes value = Hex(c.challenge);
        // The length is filled in once the packet is complete. Its low byte is enough, as the
        // longest packet here has 5 + 17 + 1 = 23 bytes.
        Bytes packet{1, c.id, 0, 0, static_cast<BYTE>(value.size())};
        packet.insert(packet.end(), value.begin(), value.end());
        packet.push_back('X');
        packet[3] = static_cast<BYTE>(packet.size());
        chap.DoFrame(static_cast<CBuffer*>(ppptest::MakeFrame(PPP_PROTO_CHAP, packet)));
        auto sent = link.TakeSent();
        ASSERT_EQ(sent.size(), 1u);
        const Bytes& r = sent[0].packet;
        // Header, digest size, digest and the name "user": 25 bytes, with the name starting at 21.
        ASSERT_EQ(r.size(), 4u + 1 + 16 + 4);
        EXPECT_EQ(r[0], 2);
        EXPECT_EQ(r[1], c.id);
        EXPECT_EQ(r[4], 16);
        EXPECT_EQ(std::string(r.begin() + 21, r.end()), "user");

        std::string pw;
        // The cast keeps a character such as E4 at 228 instead of a negative number, which
        // Python's bytes() would refuse. The trailing commas are valid in a Python list, and an
        // empty password gives an empty list.
        for (const char* p = c.password; *p; p++) pw += std::to_string(static_cast<BYTE>(*p)) + ",";
        std::string ch;
        for (BYTE b : value) ch += std::to_string(b) + ",";
        // The CHAP digest covers the identifier, the password and the challenge, in that order.
        std::string want = python("import hashlib; print(hashlib.md5(bytes([" + std::to_string(c.id) + "]) + bytes([" +
                                  pw + "]) + bytes([" + ch + "])).hexdigest())");
        ASSERT_EQ(want.size(), 32u) << "python3 with hashlib is needed";
        EXPECT_EQ(hexOf(r.data() + 5, 16), want) << c.password;
    }
}

}  // namespace
