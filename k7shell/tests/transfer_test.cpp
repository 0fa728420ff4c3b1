// "copy" and "getfile" against the shell process: the command on one connection, the file's bytes
// on a second one (the data channel), as the PC tool does it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "netns.h"
#include "shell_harness.h"
#include "testutil.h"

namespace {

using namespace k7shelltest;

// Runs during static initialisation, before gtest starts a test and so before any shell process
// exists. An assertion cannot be used at this point, so the result is kept for SetUp to check.
const bool gPrivateNet = k7test::EnterPrivateNetwork();

// Every byte value, several times, so that line ends, '0' and NUL bytes sit inside blocks.
std::string binary(size_t n) {
    std::string s(n, '\0');
    // 7 is odd, so i * 7 passes through all 256 values in every 256 bytes, and i / 256 shifts each
    // such run by one. Bytes 0 and 1024 are therefore 0 and 4: the 1024-byte blocks of a test
    // differ, and a swapped or repeated block shows up in the comparison.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
    return s;
}

// Each test gets its own root, shell process and command connection, so files and session state do
// not carry over from one test to the next.
class Transfer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(gPrivateNet);
        // These entries are there for their folders: the tests copy into them, and a copy into a
        // missing folder is aborted.
        root_.write("VarnFlash/.keep", "");
        root_.write("Windows/.keep", "");
        shell_ = std::make_unique<ShellProcess>(root_.path());
        // The shell must have been started before this. The banner is dealt with here so that the
        // first Answer of a test belongs to its own command.
        ASSERT_TRUE(cmd_.Connect());
        cmd_.Banner();
    }

    // Sends the command and opens the data channel for it.
    void open(const std::string& line, Client* data) {
        // The command goes first, since the data connection belongs to it. ASSERT_TRUE needs a
        // function returning void, so the caller passes its client in; a failed connection ends
        // this helper only, not the calling test.
        cmd_.Send(line + "\r\n");
        ASSERT_TRUE(data->Connect());
    }

    // Sends blocks (flag byte + data) one at a time, each after the previous answer; the answers.
    std::string blocks(Client& data, const std::vector<std::string>& list) {
        std::string answers;
        for (const auto& b : list) {
            // Flag '0' marks the last block and is answered with "done", other flags with "ack".
            // Exactly one line is taken per block, so a list must not go on after its '0' block.
            data.Send(b);
            answers += data.TakeLine();
        }
        return answers;
    }

    // Members are destroyed in reverse order: the command connection, then the shell, and last the
    // root it works on.
    k7test::ScratchRoot root_;
    std::unique_ptr<ShellProcess> shell_;
    Client cmd_;
};

TEST_F(Transfer, CopyOfANewFileInBlocks) {
    const std::string content = binary(3000);
    // The first case splits 3000 bytes into 1024, 1024 and 952. Its middle block carries the flag
    // 'x' to show that '1' is not the only flag for "more follows".
    struct Case {
        std::string name;
        std::vector<std::string> blocks;
        std::string answers, file;
    } cases[] = {
        {"bin.dat",
         {"1" + content.substr(0, 1024), "x" + content.substr(1024, 1024), "0" + content.substr(2048)},
         "ack\r\nack\r\ndone\r\n",
         content},
        // The last block may hold only its flag.
        {"flag.dat", {"1" + content.substr(0, 1024), "0"}, "ack\r\ndone\r\n", content.substr(0, 1024)},
        {"empty.dat", {"0"}, "done\r\n", ""},
    };
    for (const auto& c : cases) {
        Client data;
        open("copy \\VarnFlash\\" + c.name, &data);
        // "cont" says that the target does not exist yet, "ok" that blocks may come. A file that
        // cannot be created gets the first line without the second.
        EXPECT_EQ(data.TakeLine(), "cont\r\n") << c.name;
        EXPECT_EQ(data.TakeLine(), "ok\r\n") << c.name;
        EXPECT_EQ(blocks(data, c.blocks), c.answers) << c.name;
        EXPECT_TRUE(data.ClosedWithin(2000)) << c.name;
        // The final result comes on the command connection, not on the data channel. It must be
        // taken in each pass, or the next pass would read it as its own.
        EXPECT_EQ(cmd_.Answer(), "successfully write file \\VarnFlash\\" + c.name + " ok\r\n");
        EXPECT_EQ(root_.read("VarnFlash/" + c.name), c.file) << c.name;
    }
}

TEST_F(Transfer, CopyOverAnExistingFileAsksFirst) {
    const std::string old = binary(5000);
    root_.write("VarnFlash/app.cfg", old);

    // Any reply but "continue..." keeps the file as it was.
    for (const char* reply : {"no\r\n", "\r\n\r\ncontinu\r\n", "Continue\r\n"}) {
        // The replies cover a plain refusal, a word one letter short after two empty lines, and a
        // capital letter, so the comparison is case-sensitive. The file name is not: APP.CFG finds
        // app.cfg.
        Client data;
        open("copy \\VarnFlash\\APP.CFG", &data);
        EXPECT_EQ(data.TakeLine(), "exists\r\n");
        data.Send(reply);
        EXPECT_TRUE(data.ClosedWithin(2000)) << reply;
        EXPECT_EQ(cmd_.Answer(), "aborted\r\n???\r\n") << reply;
        EXPECT_EQ(root_.read("VarnFlash/app.cfg"), old);
    }

    // Empty lines are skipped; "continue" replaces the content, cut at the new length.
    Client data;
    open("copy \\VarnFlash\\app.cfg", &data);
    EXPECT_EQ(data.TakeLine(), "exists\r\n");
    data.Send("\r\ncontinue please\r\n");
    EXPECT_EQ(data.TakeLine(), "ok\r\n");
    // One flag byte and three bytes of content replace 5000 bytes; any old tail left behind would
    // fail the comparison below.
    EXPECT_EQ(blocks(data, {"0new"}), "done\r\n");
    EXPECT_EQ(cmd_.Answer(), "successfully write file \\VarnFlash\\app.cfg ok\r\n");
    EXPECT_EQ(root_.read("VarnFlash/app.cfg"), "new");
}

TEST_F(Transfer, CopyWhoseDataChannelEndsEarlyIsReportedAsFailed) {
    const std::string content = binary(2048);
    Client data;
    open("copy \\VarnFlash\\part.bin", &data);
    EXPECT_EQ(data.TakeLine(), "cont\r\n");
    EXPECT_EQ(data.TakeLine(), "ok\r\n");
    // Flag '1' promises another block that never comes. Waiting for its "ack" before closing makes
    // sure that the shell has taken these 1024 bytes.
    EXPECT_EQ(blocks(data, {"1" + content.substr(0, 1024)}), "ack\r\n");
    data.Close();
    EXPECT_EQ(cmd_.Answer(), "error write file \\VarnFlash\\part.bin ???\r\n");
    EXPECT_EQ(root_.read("VarnFlash/part.bin"), content.substr(0, 1024));  // what came stays
    // The failed transfer must not end the command session.
    EXPECT_EQ(cmd_.Cmd("echo still"), "still ok\r\n");
}

TEST_F(Transfer, CopyArgumentsCutThePathAtADashAndTakeOptionX) {
    // '-' begins an option: the path ends before it.
    {
        Client data;
        open("copy \\VarnFlash\\my-file.txt", &data);
        EXPECT_EQ(data.TakeLine(), "cont\r\n");
        EXPECT_EQ(data.TakeLine(), "ok\r\n");
        EXPECT_EQ(blocks(data, {"0abc"}), "done\r\n");
        EXPECT_EQ(cmd_.Answer(), "successfully write file \\VarnFlash\\my ok\r\n");
        EXPECT_EQ(root_.read("VarnFlash/my"), "abc");
        EXPECT_FALSE(root_.exists("VarnFlash/my-file.txt"));
    }
    // x starts the copied program (without parameters); its working folder is the root.
    const std::string script = "#!/bin/sh\necho \"started $#\" > started.txt\n";
    struct Case {
        std::string line, answer;
    } cases[] = {
        {"copy -x \\Windows\\run.sh", "successfully write file \\Windows\\run.sh ok\r\n"},
        {"copy \\Windows\\run2.sh /x", "successfully write file \\Windows\\run2.sh ok\r\n"},
    };
    for (const auto& c : cases) {
        // Without this the second case could pass on the file left by the first.
        unlink(root_.at("started.txt").c_str());
        Client data;
        open(c.line, &data);
        EXPECT_EQ(data.TakeLine(), "cont\r\n");
        EXPECT_EQ(data.TakeLine(), "ok\r\n");
        EXPECT_EQ(blocks(data, {"0" + script}), "done\r\n");
        EXPECT_EQ(cmd_.Answer(), c.answer);
        // Polled, because the script runs as a program of its own and may write its file after the
        // answer has arrived.
        EXPECT_TRUE(waitFor([&] { return root_.read("started.txt") == "started 0\n"; })) << c.line;
    }
    // A file that cannot be started leaves the result as it is.
    Client data;
    open("copy -x \\Windows\\notes.txt", &data);
    data.TakeLine();
    data.TakeLine();
    EXPECT_EQ(blocks(data, {"0plain text"}), "done\r\n");
    EXPECT_EQ(cmd_.Answer(), "successfully write file \\Windows\\notes.txt ok\r\n");
}

TEST_F(Transfer, CopyThatCannotCreateTheFileAborts) {
    Client data;
    open("copy \\NoSuchFolder\\x.bin", &data);
    EXPECT_EQ(data.TakeLine(), "cont\r\n");
    // The channel closes without an "ok" line, so no block is ever asked for.
    EXPECT_TRUE(data.ClosedWithin(2000));
    EXPECT_EQ(cmd_.Answer(), "aborted\r\n???\r\n");
    EXPECT_FALSE(root_.exists("NoSuchFolder"));
}

TEST_F(Transfer, GetfileSendsBlocksOfAtMost1025BytesEachAfterTheAcknowledgement) {
    const std::string content = binary(3000);
    root_.write("VarnFlash/log.bin", content);
    Client data;
    open("getfile \\VarnFlash\\LOG.BIN", &data);
    EXPECT_EQ(data.TakeLine(), "size 3000\r\n");
    std::string got;
    // 3000 bytes arrive as 1025 + 1025 + 950. Blocks in this direction carry no flag byte; the
    // receiver knows the end from the size line.
    for (size_t want : {1025u, 1025u, 950u}) {
        std::string block = data.Take(want);
        EXPECT_EQ(block.size(), want);
        EXPECT_EQ(data.ReadFor(150), "") << "nothing before the acknowledgement";
        got += block;
        // The last block is acknowledged too, before the channel is expected to close.
        data.Send("ack\r\n");
    }
    EXPECT_TRUE(data.ClosedWithin(2000));
    EXPECT_EQ(got, content);
    // The answer repeats the path as typed, not in the case stored on disk.
    EXPECT_EQ(cmd_.Answer(), "successfully send file \\VarnFlash\\LOG.BIN ok\r\n");
}

TEST_F(Transfer, GetfileOfAnEmptyAndOfAMissingFile) {
    root_.write("VarnFlash/empty.txt", "");
    {
        Client data;
        open("getfile \\VarnFlash\\empty.txt", &data);
        EXPECT_TRUE(data.ClosedWithin(2000));
        EXPECT_EQ(data.ReadFor(0), "");  // nothing at all
        EXPECT_EQ(cmd_.Answer(), "successfully send file \\VarnFlash\\empty.txt ok\r\n");
    }
    for (const char* path : {"\\VarnFlash\\none.txt", "\\VarnFlash"}) {
        Client data;
        open(std::string("getfile ") + path, &data);
        EXPECT_EQ(data.TakeLine(), "error\r\n") << path;
        EXPECT_TRUE(data.ClosedWithin(2000));
        EXPECT_EQ(cmd_.Answer(), std::string("error send file ") + path + " ok\r\n");
    }
}

TEST_F(Transfer, AGetfileWhosePcLeavesEndsAndTheSessionGoesOn) {
    root_.write("VarnFlash/big.bin", binary(10000));
    {
        Client data;
        open("getfile \\VarnFlash\\big.bin", &data);
        EXPECT_EQ(data.TakeLine(), "size 10000\r\n");
        // The first of ten blocks is taken but not acknowledged, so the shell is still waiting
        // when the client goes out of scope.
        EXPECT_EQ(data.Take(1025).size(), 1025u);
    }
    EXPECT_EQ(cmd_.Answer(), "error send file \\VarnFlash\\big.bin ok\r\n");
    EXPECT_EQ(cmd_.Cmd("echo next"), "next ok\r\n");
}

}  // namespace
