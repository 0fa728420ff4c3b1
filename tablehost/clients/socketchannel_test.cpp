// SocketChannel over real loopback connections: the line rules of readLine and the sender thread.
#include "clients/socketchannel.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "plat/sync.h"
#include "plat/winsock.h"
#include "testutil.h"

namespace {

// Each test gets a connected pair: peer is a plain socket playing the remote program, and ch wraps
// the accepted end with its sender thread running.
class Channel : public ::testing::Test {
protected:
    k7test::ScratchRoot root{"channel"};
    SOCKET peer = INVALID_SOCKET;
    std::unique_ptr<SocketChannel> ch;

    void SetUp() override {
        WSADATA d;
        ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &d), 0);
        SOCKET ls = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in a is 0, so the system picks a free one; getsockname then fetches it for the
        // connect.
        ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(listen(ls, 1), 0);
        int len = sizeof a;
        ASSERT_EQ(getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len), 0);
        peer = socket(AF_INET, SOCK_STREAM, 0);
        // Connecting before accept works in one thread, because the listening socket's queue
        // completes the connection.
        ASSERT_EQ(connect(peer, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        SOCKET s = accept(ls, nullptr, nullptr);
        ASSERT_NE(s, INVALID_SOCKET);
        closesocket(ls);
        ch = std::make_unique<SocketChannel>();
        ASSERT_TRUE(ch->attach(s, "127.0.0.1"));
    }
    void TearDown() override {
        // The channel goes first, so its sender can still deliver to an open peer.
        ch.reset();
        if (peer != INVALID_SOCKET) closesocket(peer);
    }
    void Put(const std::string& bytes) {
        ASSERT_EQ(send(peer, bytes.data(), static_cast<int>(bytes.size()), 0), static_cast<int>(bytes.size()));
    }
    // The lines readLine gives until it fails, at most `max` of them.
    std::vector<std::string> Lines(size_t max) {
        std::vector<std::string> out;
        char buf[2984];
        while (out.size() < max) {
            int n = ch->readLine(buf, sizeof buf);
            if (n < 0) {
                // Marks the failure of readLine, so a case can state both the lines and the point
                // where reading ends.
                out.push_back("<end>");
                break;
            }
            out.emplace_back(buf, static_cast<size_t>(n));
        }
        return out;
    }
    // TCP may split or join what was sent, so this reads until n bytes are there or the connection
    // ends. The result can be longer than n, as each read is taken whole.
    std::string Receive(size_t n) {
        std::string got;
        char buf[4096];
        while (got.size() < n) {
            int r = recv(peer, buf, sizeof buf, 0);
            if (r <= 0) break;
            got.append(buf, static_cast<size_t>(r));
        }
        return got;
    }
};

TEST_F(Channel, LinesEndWithCrLf) {
    struct Case {
        std::vector<std::string> chunks;
        // When false, the peer stays open and readLine has to find the failure itself.
        bool closeAfter;
        std::vector<std::string> lines;
    } cases[] = {
        {{"SELECT 1;\r\n"}, true, {"SELECT 1;", "<end>"}},
        {{"\r\n\r\nabc\r\n"}, true, {"abc", "<end>"}},                // empty lines are skipped
        {{"ab", "c\r", "\nxy\r\n"}, true, {"abc", "xy", "<end>"}},   // pieces join, a CR waits for its LF
        {{"abc\rX\r\n"}, false, {"<end>"}},                          // CR without LF ends the connection
        {{"no line end"}, true, {"<end>"}},
        {{std::string(1013, 'a') + "\r\nb\r\n"}, true, {std::string(1013, 'a'), "b", "<end>"}},
        // An over-long line is lost up to its line end; the next line is served.
        {{std::string(1100, 'x') + "\r\nSELECT 2;\r\n"}, true, {"SELECT 2;", "<end>"}},
        {{std::string(1013, 'x'), std::string(2000, 'y') + "\r", "\nok\r\n"}, true, {"ok", "<end>"}},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        SCOPED_TRACE(i);
        // A case leaves its connection ended or failed, so the next one needs a new pair. Case 0
        // uses the pair the fixture has already made.
        if (i > 0) {
            TearDown();
            SetUp();
        }
        for (const auto& c : cases[i].chunks) {
            Put(c);
            Sleep(20);
        }
        // Closes only the sending half: readLine first gets the bytes under way, then the end.
        if (cases[i].closeAfter) shutdown(peer, SD_SEND);
        // Eight is more than any case yields, so surplus lines would show up in the comparison.
        EXPECT_EQ(Lines(8), cases[i].lines);
    }
}

// The rows have changing lengths and only the last one wakes the sender, so earlier ones leave on
// its timed rounds while more are being added. A fault in growing or swapping the buffers would
// show as lost or misplaced bytes.
TEST_F(Channel, SenderDeliversEverythingInOrder) {
    std::string all;
    for (int i = 0; i < 2000; ++i) {
        std::string row = "row " + std::to_string(i) + std::string(static_cast<size_t>(i % 97), '.') + "\r\n";
        all += row;
        ASSERT_TRUE(ch->send(row.data(), row.size(), i == 1999));
    }
    EXPECT_EQ(Receive(all.size()), all);
}

TEST_F(Channel, CloseSendsWhatIsPending) {
    std::string tail(50000, 'z');
    // Queued without a wake, and larger than twice the first 512 bytes, so the buffer grows
    // straight to 50000.
    ch->send(tail.data(), tail.size(), false);
    ch->close();
    // Asking for one byte more makes Receive read on until the connection ends, so extra bytes
    // would be noticed too.
    EXPECT_EQ(Receive(tail.size() + 1), tail);  // and then the end of the connection
}

}  // namespace
