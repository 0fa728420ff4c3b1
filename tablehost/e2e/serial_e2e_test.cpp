// The serial link of tablehost over a pseudo-terminal pair: the server on dev/COM2 (the slave end),
// the test as the client on the master end, line by line.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "serverprocess.h"
#include "testutil.h"

namespace {

const char kSchema[] =
    "DATABASE SerialAnlage\r\n"
    "DIR_DATA \\VarnFlash\\data\r\n"
    "DBGMSG\r\n"
    "SERIAL COM2\r\n"
    "TABLE k7Log Log 100 80\r\nITEM AUTO_ID N Y\r\nITEM TIME DT Y\r\nITEM CLIENT A Y\r\nITEM TEXT A Y\r\nEND\r\n"
    "TABLE T\r\nITEM AUTO_ID N Y\r\nITEM Name A Y I\r\nITEM Wert I Y\r\nEND\r\n"
    "SQL INSERT INTO T (Name, Wert) VALUES ('a', 1);\r\n"
    "SQL INSERT INTO T (Name, Wert) VALUES ('b', 2);\r\n"
    "SQL INSERT INTO T (Name, Wert) VALUES ('c', 3);\r\n";

class SerialLink : public ::testing::Test {
protected:
    k7test::ScratchRoot root{"th-serial"};
    int master = -1;
    std::unique_ptr<e2e::ServerProcess> server;

    void SetUp() override {
        int slave = -1;
        char name[128] = {};
        ASSERT_EQ(0, openpty(&master, &slave, name, nullptr, nullptr));
        // The peer's end stays raw; the slave is kept open here until the server has its own, so
        // that nothing written early is lost with a hang-up.
        struct termios t;
        tcgetattr(master, &t);
        cfmakeraw(&t);
        tcsetattr(master, TCSANOW, &t);
        slave_ = slave;
        mkdir(root.at("dev").c_str(), 0755);
        ASSERT_EQ(0, symlink(name, root.at("dev/COM2").c_str()));
        root.write("VarnFlash/DBSchema.txt", kSchema);
        server = std::make_unique<e2e::ServerProcess>(root.path());
        ASSERT_TRUE(e2e::WaitForText(root.at("log/dbgout-Tabs.log"), "Tabsrv ready", 20000));
    }
    void TearDown() override {
        server.reset();
        if (master >= 0) close(master);
        if (slave_ >= 0) close(slave_);
    }

    void Write(const std::string& bytes) { ASSERT_EQ(write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }

    // What the server writes until an empty line ends the answer (or ms pass).
    std::string Answer(int ms = 5000) {
        std::string got;
        for (uint64_t end = e2e::NowMs() + static_cast<uint64_t>(ms); e2e::NowMs() < end;) {
            struct pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            char buf[512];
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
            if (got.size() >= 2 && got.compare(got.size() - 2, 2, "\r\n") == 0 &&
                (got.size() == 2 || got.find("\r\n\r\n") != std::string::npos))
                break;
        }
        return got;
    }
    std::string Ask(const std::string& line) {
        Write(line);
        return Answer();
    }

    int slave_ = -1;
};

TEST_F(SerialLink, StatementsAndDriverCommands) {
    const struct {
        std::string line;
        std::string answer;
    } cases[] = {
        {"SELECT Name, Wert FROM T;\r\n", "'a'\t1\r\n'b'\t2\r\n'c'\t3\r\n\r\n"},  // one line per row
        {"SELECT Wert FROM T WHERE Name = 'b';\r\n", "2\r\n\r\n"},
        {"UPDATE T SET Wert = 20 WHERE Name = 'b';\r\n", "OK\r\n\r\n"},
        {"SELECT Wert FROM T WHERE Name = 'b';\r\n", "20\r\n\r\n"},
        {"SELECT COUNT(*) FROM T;\r\n", "3\r\n\r\n"},
        {"#version\r\n", "Tabsrv 2.00FS\r\n\r\n"},
        {"#VERSION\r\n", "Tabsrv 2.00FS\r\n\r\n"},
        {"#signatur\r\n", "SerialAnlage\r\n\r\n"},
        {"#COUNT T\r\n", "3\t0\r\n\r\n"},
        // the last two bytes are the line end: with LF alone the ';' goes, which is a syntax error
        {"SELECT Wert FROM T WHERE Name = 'a';\n", "Semikolon fehlt\r\n\r\n"},
        {"SELECT Wert FROM T WHERE Name = 'a';;\n", "1\r\n\r\n"},
        {"#log+\r\n", "Schluesselwort ? fehlt\r\n\r\n"},  // a TCP command only: a statement here
    };
    for (const auto& k : cases) {
        EXPECT_EQ(Ask(k.line), k.answer) << k.line;
    }
    // short lines are ignored; the next line is served
    Write("\r\n");
    Write("a\n");
    EXPECT_EQ(Ask("#version\r\n"), "Tabsrv 2.00FS\r\n\r\n");
}

TEST_F(SerialLink, CloseIsIgnoredAndLongLinesAreDropped) {
    // the line state the server set: 19200 8N1, no flow control
    struct termios t;
    ASSERT_EQ(0, tcgetattr(slave_, &t));
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B19200));
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u);

    Write("#CLOSE\r\n");
    EXPECT_EQ(Answer(500), "");
    EXPECT_EQ(Ask("#version\r\n"), "Tabsrv 2.00FS\r\n\r\n");

    // every 2983 bytes without a line end are thrown away; the line behind them is read afresh
    Write(std::string(2 * 2983, 'x'));
    EXPECT_EQ(Ask("#version\r\n"), "Tabsrv 2.00FS\r\n\r\n");

    // traces of the session at level 0x10
    std::string log = e2e::ReadFile(root.at("log/dbgout-Tabs.log"));
    EXPECT_NE(log.find("Tabsrv: Open COM2:"), std::string::npos);
    EXPECT_NE(log.find("Tabsrv: COM: #version"), std::string::npos);
    EXPECT_NE(log.find("Tabsrv: ANS: Tabsrv 2.00FS"), std::string::npos);
}

TEST(SerialLinkMissing, ServerRunsWithoutPort) {
    k7test::ScratchRoot root{"th-serial-none"};
    root.write("VarnFlash/DBSchema.txt", kSchema);
    e2e::ServerProcess server(root.path());
    ASSERT_TRUE(e2e::WaitForText(root.at("log/dbgout-Tabs.log"), "Tabsrv ready", 20000));
    EXPECT_NE(e2e::ReadFile(root.at("log/dbgout-Tabs.log")).find("*** Tabsrv: Can\xB4t open  COM2:"), std::string::npos);
}

}  // namespace
