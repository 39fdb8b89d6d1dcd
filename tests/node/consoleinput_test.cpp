/*
 * Drives CConsoleInput over the two kinds of input it tells apart, a pipe and a pseudo-terminal.
 * The pipe tests pin how command lines and prompt answers come out of one shared buffer. The
 * terminal tests type into the master side and check editing, echo and the return of the terminal
 * settings. Where a read has to block, it runs in a second thread or a forked child, and terminal
 * tests wait for raw mode before they type or send a signal.
 */
#include "node/console/consoleinput.h"

#include "support/polluntil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

// A pipe whose write end the test fills; the read end is the console's input.
struct Pipe {
    // EXPECT and not ASSERT, because a failing ASSERT returns from the function, which a
    // constructor does not allow.
    Pipe() { EXPECT_EQ(pipe(fds), 0); }
    ~Pipe() {
        closeWrite();
        close(fds[0]);
    }
    void write(const std::string& bytes) {
        ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), (ssize_t)bytes.size());
    }
    void closeWrite() {
        if (fds[1] >= 0) close(fds[1]);
        // Marks the end as closed, so the destructor can call this again after a test has done so.
        fds[1] = -1;
    }
    int fds[2] = {-1, -1};
};

TEST(ConsoleInput, PipedLinesAndPromptAnswersShareOneBuffer) {
    Pipe p;
    // Everything arrives in one read: a reader with a buffer of its own for
    // answers would lose the lines after the first.
    p.write("send\n  bob  trailing words\n\n\t\n 12.5\nquit\nlast-no-newline");
    p.closeWrite();
    std::ostringstream echo;
    CConsoleInput in(p.fds[0], echo);
    EXPECT_FALSE(in.isTerminal());
    std::string last;
    EXPECT_EQ(in.readCommandLine(last), "send");
    EXPECT_EQ(last, "send");
    EXPECT_EQ(in.readAnswer(), "bob") << "first word; the rest of the line is dropped";
    EXPECT_EQ(in.readAnswer(), "12.5") << "blank lines are passed over";
    EXPECT_EQ(in.readCommandLine(last), "quit");
    EXPECT_FALSE(in.ended());
    EXPECT_EQ(in.readCommandLine(last), "last-no-newline");
    EXPECT_TRUE(in.ended());
    EXPECT_EQ(in.readCommandLine(last), "");
    EXPECT_EQ(last, "last-no-newline") << "an empty line is not remembered";
    EXPECT_EQ(in.readAnswer(), "");
    EXPECT_EQ(echo.str(), "") << "nothing is echoed off a terminal";
}

TEST(ConsoleInput, LinesWrittenLaterArriveOneByOne) {
    Pipe p;
    std::ostringstream echo;
    CConsoleInput in(p.fds[0], echo);
    std::string last;
    auto first = std::async(std::launch::async, [&] { return in.readCommandLine(last); });
    p.write("pee");
    // "pee" has arrived but no line end, so the read must still be waiting.
    EXPECT_EQ(first.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    p.write("rs\nnext");
    EXPECT_EQ(first.get(), "peers");
    // With the writer gone, "next" counts as a line although nothing ends it.
    p.closeWrite();
    EXPECT_EQ(in.readCommandLine(last), "next");
}

// A pseudo-terminal pair: the test types into the master, the console reads
// the slave.
class Pty {
public:
    Pty() {
        // O_NOCTTY keeps the pair from becoming the controlling terminal of the test process.
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(master_, 0);
        EXPECT_EQ(grantpt(master_), 0);
        EXPECT_EQ(unlockpt(master_), 0);
        slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
        EXPECT_GE(slave_, 0);
    }
    ~Pty() {
        close(slave_);
        close(master_);
    }
    int slave() const { return slave_; }
    void type(const std::string& bytes) {
        ASSERT_EQ(write(master_, bytes.data(), bytes.size()), (ssize_t)bytes.size());
    }
    tcflag_t lflag() const {
        struct termios t {};
        EXPECT_EQ(tcgetattr(slave_, &t), 0);
        return t.c_lflag;
    }
    bool raw() const { return (lflag() & (ICANON | ECHO)) == 0; }
    // Polls until the reader has put the terminal in raw mode.
    bool waitRaw() const {
        return testsupport::pollUntil([this] { return raw(); }, std::chrono::seconds(5), std::chrono::milliseconds(2));
    }

private:
    int master_ = -1;
    int slave_ = -1;
};

TEST(ConsoleInput, TerminalLinesAreEditedInRawModeWithRecall) {
    Pty pty;
    ASSERT_TRUE((pty.lflag() & ICANON) && (pty.lflag() & ECHO));
    std::ostringstream echo;
    CConsoleInput in(pty.slave(), echo);
    ASSERT_TRUE(in.isTerminal());
    std::string last;

    auto first = std::async(std::launch::async, [&] { return in.readCommandLine(last); });
    // Bytes typed earlier would be echoed and edited by the terminal driver instead of the reader.
    ASSERT_TRUE(pty.waitRaw());
    // The text is split in two because a hex escape takes every hex digit that follows: "\x7fe"
    // would swallow the "e" of "ers".
    pty.type(
        "pex\x7f"
        "ers\r");
    EXPECT_EQ(first.get(), "peers");
    EXPECT_TRUE((pty.lflag() & ICANON) && (pty.lflag() & ECHO)) << "settings restored after the line";

    auto second = std::async(std::launch::async, [&] { return in.readCommandLine(last); });
    ASSERT_TRUE(pty.waitRaw());
    pty.type("x\x1b[A\n");
    EXPECT_EQ(second.get(), "peers");
    // Each erased character is echoed as back, blank, back. The up arrow first wipes the typed "x"
    // this way and then writes the remembered line.
    EXPECT_EQ(echo.str(), "pex\b \bers\nx\b \bpeers\n");
}

TEST(ConsoleInput, SignalInRawModeRestoresTheTerminalAndStillEndsTheProcess) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        Pty pty;
        // Flushed before the fork, so the child inherits no copy of pending output.
        std::cout << std::flush;
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::ostringstream echo;
            CConsoleInput in(pty.slave(), echo);
            std::string last;
            in.readCommandLine(last);
            // Reached only if the read returns; the child then exits normally and the signal check
            // below fails.
            _exit(0);
        }
        ASSERT_TRUE(pty.waitRaw());
        kill(child, sig);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "ended by the signal itself";
        EXPECT_TRUE((pty.lflag() & ICANON) && (pty.lflag() & ECHO)) << "terminal given back";
    }
}

}  // namespace
