// sqlq as a separate process against a small fake table server on the request driver: what it
// sends, how it prints answers and events, and its exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plat/devices.h"
#include "plat/files.h"
#include "plat/reqdrv.h"
#include "plat/sync.h"
#include "testutil.h"

namespace {

// One scripted packet: code and flags go into bytes 12 and 13 of the 16-byte header, and text
// follows the header.
struct Reply {
    uint8_t code;
    uint8_t flags;
    std::string text;
    // Slept on the server thread just before this packet is sent, so it also holds back the
    // replies after it and the reading of the next request.
    DWORD delayMs = 0;
    // Counts from 0 over all requests the server has taken in, answered or not, and must name one
    // that has already arrived.
    int headerOf = -1;  // send with the header of the n-th request (an event); -1: this request
};

// A received packet taken apart: header bytes 0 to 3 as a number in host byte order, bytes 4 to 11
// as raw tag, and everything from byte 16 as text.
struct Request {
    uint32_t client;
    std::string tag;
    std::string text;
};

// Answers each request text with the replies the script gives for it (none when not found).
class FakeServer {
public:
    // The device must be registered before this runs. The thread starts in the body, when all
    // members are constructed, and only if both the open and the switch to server role worked;
    // tests check ok() before they go on.
    explicit FakeServer(std::map<std::string, std::vector<Reply>> script) : script_(std::move(script)) {
        h_ = CreateFileW(u"SQL0:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ok_ = h_ != INVALID_HANDLE_VALUE &&
              DeviceIoControl(h_, REQDRV_IOCTL_SETSERVER, nullptr, 0, nullptr, 0, nullptr, nullptr);
        if (ok_) thread_ = std::thread([this] { loop(); });
    }
    // The order matters: loop() uses h_ until it ends, so the handle is closed only after the
    // join. The flag is looked at between reads, so the join waits for a pending ReadFile or a
    // running script to finish.
    ~FakeServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    }
    bool ok() const { return ok_; }
    // Returns a copy made under the lock, because the server thread may still be appending.
    std::vector<Request> requests() {
        std::lock_guard<std::mutex> l(mu_);
        return requests_;
    }

private:
    void loop() {
        std::vector<std::string> headers;
        std::vector<char> buf(2999);
        while (!stop_) {
            DWORD got = 0;
            // Failed reads and packets shorter than a header are skipped; this also keeps
            // substr(16) below in range. A packet of exactly 16 bytes counts as a request with
            // empty text.
            if (!ReadFile(h_, buf.data(), 2999, &got, nullptr) || got < 16) continue;
            std::string pkt(buf.data(), got);
            // Kept before the script lookup, so that headerOf counts unanswered requests too.
            headers.push_back(pkt.substr(0, 16));
            uint32_t id;
            memcpy(&id, pkt.data(), 4);
            {
                std::lock_guard<std::mutex> l(mu_);
                // Recorded before any reply goes out: once a client has its answer, its request is
                // already visible to requests().
                requests_.push_back({id, pkt.substr(4, 8), pkt.substr(16)});
            }
            auto it = script_.find(pkt.substr(16));
            if (it == script_.end()) continue;
            for (const Reply& r : it->second) {
                if (r.delayMs) Sleep(r.delayMs);
                // Bytes 0 to 11 go back as the client sent them, which ties the packet to its
                // request. With headerOf 0 during the second request, the first request's header
                // is used, and sqlq -n shows the packet as #1.
                std::string out = headers[r.headerOf < 0 ? headers.size() - 1 : static_cast<size_t>(r.headerOf)];
                out[12] = static_cast<char>(r.code);
                out[13] = static_cast<char>(r.flags);
                out += r.text;
                DWORD put = 0;
                WriteFile(h_, out.data(), static_cast<DWORD>(out.size()), &put, nullptr);
            }
        }
    }

    std::map<std::string, std::vector<Reply>> script_;
    HANDLE h_ = INVALID_HANDLE_VALUE;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::vector<Request> requests_;
};

struct Result {
    int status;
    std::string out;
    std::string err;
};

// Runs sqlq with the given arguments and standard input; K7_ROOT names the root unless rootByEnv is false.
Result RunSqlq(const k7test::ScratchRoot& root, const std::vector<std::string>& args, const std::string& input = "",
               bool rootByEnv = true) {
    root.write("sqlq.in", input);
    // Empties the stdio buffers so that the child does not start with a copy of pending output.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int in = open(root.at("sqlq.in").c_str(), O_RDONLY);
        int out = open(root.at("sqlq.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(root.at("sqlq.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (rootByEnv)
            setenv("K7_ROOT", root.path().c_str(), 1);
        else
            unsetenv("K7_ROOT");
        std::vector<char*> argv{const_cast<char*>(SQLQ_PATH)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(SQLQ_PATH, argv.data());
        // Reached only when execv fails; _exit leaves without running the exit handlers inherited
        // from the test process.
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    // The child has ended by now, so both output files are complete. A status of -1 means it did
    // not exit normally, for instance through a signal.
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, root.read("sqlq.out"), root.read("sqlq.err")};
}

std::vector<std::string> Texts(const std::vector<Request>& rs) {
    std::vector<std::string> t;
    for (const Request& r : rs) t.push_back(r.text);
    return t;
}

class SqlqTest : public ::testing::Test {
protected:
    // Provides the SQL0: device that FakeServer opens, so it has to come before any server is
    // built in a test body.
    void SetUp() override { ASSERT_NE(RegisterDevice(u"SQL", 0, u"reqdrv.dll", 0), nullptr); }
    k7test::ScratchRoot root_{"sqlq"};
};

TEST_F(SqlqTest, EachArgumentOneRequestAndEveryPacketPrintedWithCodeAndFlags) {
    // In this script 0x80 is set in the last packet of each answer. The 200 ms pause before the
    // third row shows that sqlq waits for that packet and does not send the next request early.
    FakeServer server({
        {"SELECT a FROM T;", {{0xFF, 0x00, "1\tx"}, {0xFF, 0x00, "2\ty"}, {0xFF, 0x80, "3\tz", 200}}},
        {"SELECT b FROM U;", {{0x2A, 0x80, "Tabelle U unbekannt"}}},
        {"#version", {{0xFF, 0xC0, "Tabsrv 2.00FS"}}},
        {"#COUNT X", {{0xFF, 0x80, ""}}},
    });
    ASSERT_TRUE(server.ok());
    Result r = RunSqlq(root_, {"SELECT a FROM T;", "SELECT b FROM U;", "#version", "#COUNT X"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "[ff 00] 1\tx\n"
              "[ff 00] 2\ty\n"
              "[ff 80] 3\tz\n"
              "[2a 80] Tabelle U unbekannt\n"
              "[ff c0] Tabsrv 2.00FS\n"
              "[ff 80]\n");
    // Each request only after the answer before it ended; then the client says goodbye.
    auto reqs = server.requests();
    EXPECT_EQ(Texts(reqs), (std::vector<std::string>{"SELECT a FROM T;", "SELECT b FROM U;", "#version",
                                                     "#COUNT X", "#CLOSE"}));
    // The tag starts with a request number counting from 1, followed by four zero bytes; the
    // client number stays the same throughout the run.
    for (size_t i = 0; i < reqs.size(); i++) {
        uint32_t n;
        memcpy(&n, reqs[i].tag.data(), 4);
        EXPECT_EQ(n, i + 1);
        EXPECT_EQ(reqs[i].tag.substr(4), std::string(4, '\0'));
        EXPECT_EQ(reqs[i].client, reqs[0].client);
    }
}

TEST_F(SqlqTest, StandardInputLinesAndLaterEventsWhileListening) {
    FakeServer server({
        {"SELSUB A FROM T WHERE ID = 5;", {{0xFF, 0x04, "5\ta"}, {0xFF, 0x84, ""}}},
        // Events for the subscription (request 1) come unasked, after the last answer.
        {"#ti", {{0xFF, 0xC0, "Tabsrv 3 0 1"}, {0xFF, 0x01, "5\tb", 300, 0}, {0xFF, 0x03, "", 100, 0}}},
    });
    ASSERT_TRUE(server.ok());
    // The carriage return is stripped, and the empty and the blank line send nothing, so four
    // input lines give two requests. The events follow 300 and 400 ms after the #ti answer and
    // must fall within the listening time.
    Result r = RunSqlq(root_, {"-n", "--listen", "3"}, "SELSUB A FROM T WHERE ID = 5;\r\n\n   \n#ti\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "[ff 04 #1] 5\ta\n"
              "[ff 84 #1]\n"
              "[ff c0 #2] Tabsrv 3 0 1\n"
              "[ff 01 #1] 5\tb\n"
              "[ff 03 #1]\n");
    EXPECT_EQ(Texts(server.requests()),
              (std::vector<std::string>{"SELSUB A FROM T WHERE ID = 5;", "#ti", "#CLOSE"}));
}

TEST_F(SqlqTest, TextsConvertedForUtf8Terminals) {
    // The key holds the single byte E4, so an unconverted C3 A4 from the command line would find
    // no answer. The literal is split after DF because the following e would otherwise be read as
    // part of the hex escape.
    FakeServer server({{"SELECT * FROM T WHERE N = '\xE4';", {{0xFF, 0x80, "gr\xF6\xDF" "er\r\nzwei"}}}});
    ASSERT_TRUE(server.ok());
    Result r = RunSqlq(root_, {"-u", "--root", root_.path(), "SELECT * FROM T WHERE N = '\xC3\xA4';"}, "", false);
    EXPECT_EQ(r.status, 0) << r.err;
    // F6 and DF come out as C3 B6 and C3 9F, and the line break inside the answer is printed as
    // visible escapes, so one packet stays one line.
    EXPECT_EQ(r.out, "[ff 80] gr\xC3\xB6\xC3\x9F" "er\\r\\nzwei\n");
}

TEST_F(SqlqTest, FailuresGiveTheirExitStatus) {
    FakeServer server({
        {"SELECT bad;", {{0x10, 0x80, "Syntaxfehler"}}},
        {"SELECT ok;", {{0xFF, 0x80, "1"}}},
    });
    ASSERT_TRUE(server.ok());
    // Stop at the first error answer: the request behind it is not sent.
    Result r = RunSqlq(root_, {"-e", "SELECT bad;", "SELECT ok;"});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.out, "[10 80] Syntaxfehler\n");
    // A request the server would not read whole is refused; the others are served.
    r = RunSqlq(root_, {std::string(3000, 'S'), "SELECT ok;"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("too long"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "[ff 80] 1\n");
    // No answer at all.
    r = RunSqlq(root_, {"-t", "0.3", "SELECT unanswered;", "SELECT ok;"});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("no answer"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    // One server saw all three runs: each ended with #CLOSE, even the failed ones, and the
    // overlong request never arrived.
    EXPECT_EQ(Texts(server.requests()), (std::vector<std::string>{"SELECT bad;", "#CLOSE", "SELECT ok;", "#CLOSE",
                                                                 "SELECT unanswered;", "#CLOSE"}));
    // Usage errors.
    EXPECT_EQ(RunSqlq(root_, {"--bogus"}).status, 1);
    EXPECT_EQ(RunSqlq(root_, {"-t", "soon"}).status, 1);
    EXPECT_EQ(RunSqlq(root_, {"--help"}).status, 0);
    EXPECT_EQ(RunSqlq(root_, {"SELECT ok;"}, "", false).status, 1);  // no root
}

TEST(SqlqNoServer, UnreachableServerExitsWithStatus2) {
    struct {
        const char* what;
        bool endpoint;
    } cases[] = {{"device absent", false}, {"endpoint without server", true}};
    for (auto& c : cases) {
        k7test::ScratchRoot root("sqlq-none");
        // Puts a plain file where the endpoint would be, with no server behind it; both cases must
        // end in the same status and message.
        if (c.endpoint) root.write("dev/SQL0", "");
        Result r = RunSqlq(root, {"#version"});
        EXPECT_EQ(r.status, 2) << c.what;
        EXPECT_NE(r.err.find("cannot reach the table server"), std::string::npos) << c.what << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.what;
    }
}

}  // namespace
