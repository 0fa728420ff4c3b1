// k7sh against a real shell process on a scratch root, in a private network namespace.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "netns.h"
#include "testutil.h"

namespace {

const bool gPrivateNet = k7test::EnterPrivateNetwork();

std::string hostName() {
    char h[256] = {};
    gethostname(h, sizeof h - 1);
    return h;
}

pid_t startShell(const std::string& root, const char* scale) {
    pid_t pid = fork();
    if (pid == 0) {
        setenv("K7_ROOT", root.c_str(), 1);
        if (scale) setenv("K7_CLOCK_SCALE", scale, 1);
        execl(K7SHELL_PATH, "k7shell", static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

void drainInto(int fd, std::string* to) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) to->append(buf, static_cast<size_t>(n));
}

// Runs k7sh with `args`; `input` is written to its standard input piece by piece, with a pause of
// `pauseMs` before each piece after the first. Standard error goes to a pipe, or with `errTty` to a
// pseudo-terminal.
ToolRun k7sh(const std::vector<std::string>& args, const std::vector<std::string>& input = {}, int pauseMs = 0,
             bool errTty = false) {
    int in[2], out[2], err[2];
    ToolRun r;
    if (pipe(in) || pipe(out)) return r;
    if (errTty ? openpty(&err[0], &err[1], nullptr, nullptr, nullptr) != 0 : pipe(err) != 0) return r;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(in[1]);
        close(out[0]);
        close(err[0]);
        std::vector<char*> argv{const_cast<char*>("k7sh")};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(K7SH_PATH, argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    for (size_t i = 0; i < input.size(); ++i) {
        if (i > 0) usleep(static_cast<useconds_t>(pauseMs) * 1000);
        if (write(in[1], input[i].data(), input[i].size()) < 0) break;
    }
    close(in[1]);
    drainInto(out[0], &r.out);
    close(out[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    drainInto(err[0], &r.err);  // a pseudo-terminal ends with EIO once the child is gone
    close(err[0]);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// Waits until the shell accepts connections (k7sh exits 0 on a bare "LiveAccept").
bool shellUp() {
    for (int i = 0; i < 200; ++i) {
        if (k7sh({"-q", "-c", "LiveAccept", "127.0.0.1"}).status == 0) return true;
        usleep(50000);
    }
    return false;
}

class K7sh : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(gPrivateNet); }
    void TearDown() override {
        if (shell_ > 0) {
            kill(shell_, SIGKILL);
            waitpid(shell_, nullptr, 0);
        }
    }
    k7test::ScratchRoot root_;
    pid_t shell_ = -1;
};

TEST_F(K7sh, CommandsFromArgumentsAndTheExitStatus) {
    ToolRun none = k7sh({"-c", "echo hi", "127.0.0.1"});
    EXPECT_EQ(none.status, 2);  // nobody listens yet

    shell_ = startShell(root_.path(), nullptr);
    ASSERT_TRUE(shellUp());
    ToolRun r = k7sh({"-q", "-c", "echo hi", "-c", "ECHO x", "-c", "echo again", "127.0.0.1"});
    EXPECT_EQ(r.out, "hi ok\nunknown command\n???\nagain ok\n");
    EXPECT_EQ(r.status, 1);

    ToolRun raw = k7sh({"-r", "-c", "echo a", "127.0.0.1"});
    EXPECT_EQ(raw.out, "\r\nK7Shell \r\nHost-Name: " + hostName() +
                           "     IP-Address: 127.0.0.1\r\nConnected to: 127.0.0.1\r\na ok\r\n");
    EXPECT_EQ(raw.status, 0);
    EXPECT_EQ(k7sh({"-c", "echo", "-z", "127.0.0.1"}).status, 2);  // unknown option
}

TEST_F(K7sh, LinesFromStandardInputWithLiveSignsAnsweredQuietly) {
    // 200 times as fast: live signs would come every 600 ms while the user pauses for 2 s.
    shell_ = startShell(root_.path(), "200");
    ASSERT_TRUE(shellUp());
    ToolRun r = k7sh({"-q", "127.0.0.1"}, {"echo one\n\n", "echo two\r\nexit\n"}, 2000);
    EXPECT_EQ(r.out, "one ok\ntwo ok\nok\n");
    EXPECT_EQ(r.status, 0);
}

std::string fileText(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST_F(K7sh, SendsAndFetchesFilesOverTheDataChannel) {
    shell_ = startShell(root_.path(), nullptr);
    ASSERT_TRUE(shellUp());
    root_.write("VarnFlash/.keep", "");
    std::string content(5000, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 % 251);
    const std::string local = root_.at("pc.bin"), back = root_.at("back.bin");
    { std::ofstream(local, std::ios::binary) << content; }

    ToolRun r = k7sh({"-q", "-s", local, "\\VarnFlash\\pc.bin", "-g", "\\VarnFlash\\pc.bin", back, "127.0.0.1"});
    EXPECT_EQ(r.out, "successfully write file \\VarnFlash\\pc.bin ok\nsuccessfully send file \\VarnFlash\\pc.bin ok\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(root_.read("VarnFlash/pc.bin"), content);
    EXPECT_EQ(fileText(back), content);

    // The controller has it now: without -y it stays as it is.
    { std::ofstream(local, std::ios::binary) << "changed"; }
    r = k7sh({"-q", "-s", local, "\\VarnFlash\\pc.bin", "127.0.0.1"});
    EXPECT_EQ(r.out, "aborted\n???\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("exists on the controller"), std::string::npos) << r.err;
    EXPECT_EQ(root_.read("VarnFlash/pc.bin"), content);
    // With -y it is overwritten; progress goes to standard error as one plain line.
    r = k7sh({"-y", "-s", local, "\\VarnFlash\\pc.bin", "127.0.0.1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(root_.read("VarnFlash/pc.bin"), "changed");
    EXPECT_NE(r.err.find(local + " -> \\VarnFlash\\pc.bin: 7 bytes in "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\r'), std::string::npos);

    // A missing file: nothing is written on the PC.
    r = k7sh({"-q", "-g", "\\VarnFlash\\none.bin", back + ".none", "127.0.0.1"});
    EXPECT_EQ(r.out, "error send file \\VarnFlash\\none.bin ok\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(access((back + ".none").c_str(), F_OK), -1);
    EXPECT_EQ(access((back + ".none.part").c_str(), F_OK), -1);
    // An empty file comes as an empty file.
    root_.write("VarnFlash/empty", "");
    r = k7sh({"-q", "-g", "\\VarnFlash\\empty", back, "127.0.0.1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(fileText(back), "");

    // Paths the shell would cut, and missing local files, are refused before anything is sent.
    EXPECT_EQ(k7sh({"-s", local, "\\VarnFlash\\a-b", "127.0.0.1"}).status, 2);
    EXPECT_EQ(k7sh({"-g", "/VarnFlash/x", back, "127.0.0.1"}).status, 2);
    r = k7sh({"-q", "-s", root_.at("missing"), "\\VarnFlash\\m", "-c", "echo on", "127.0.0.1"});
    EXPECT_EQ(r.out, "on ok\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(root_.exists("VarnFlash/m"));
}

TEST_F(K7sh, ShowsAProgressBarOnATerminal) {
    shell_ = startShell(root_.path(), nullptr);
    ASSERT_TRUE(shellUp());
    root_.write("VarnFlash/.keep", "");
    const std::string local = root_.at("big.bin");
    { std::ofstream(local, std::ios::binary) << std::string(200000, 'b'); }
    ToolRun r = k7sh({"-s", local, "\\VarnFlash\\big.bin", "127.0.0.1"}, {}, 0, true);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("\r" + local + " -> \\VarnFlash\\big.bin ["), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[##############################] 100%"), std::string::npos) << r.err;
    EXPECT_EQ(root_.read("VarnFlash/big.bin").size(), 200000u);
}

}  // namespace
