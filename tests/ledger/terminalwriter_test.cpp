#include "ledger/terminalwriter.h"

#include "support/screentext.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

using W = CTerminalWriter;

// The writer's bytes into strings for one test, the standard streams again
// after it.
struct Captured {
    explicit Captured(bool terminal) : targets{&out, terminal ? &out : &err, terminal, terminal} {
        W::setTargets(&targets);
    }
    ~Captured() { W::setTargets(nullptr); }
    std::ostringstream out, err;
    W::targets targets;
};

// On a terminal the status line and the console's line stay at the bottom,
// in that order, whatever other threads write, and what has been typed is
// drawn again whole.
TEST(TerminalWriter, OnATerminalOpenLinesStayAtTheBottom) {
    Captured c(true);
    W::writeConsole(">");
    W::showStatus("Synchronizing: | -1-waiting for genesis");
    EXPECT_EQ(testsupport::screenText(c.out.str()), "Synchronizing: | -1-waiting for genesis\n>");
    W::writeConsole("bal");
    W::writeLines(W::target::out, "Delete: chain:first_block");
    W::writeConsole("x\b \b");
    W::showStatus("Synchronizing: / -1-waiting for genesis");
    W::writeLines(W::target::err, "Varnel path: /home/varnel\n");
    W::writeConsole("ance");
    EXPECT_EQ(testsupport::screenText(c.out.str()),
              "Delete: chain:first_block\nVarnel path: /home/varnel\n"
              "Synchronizing: / -1-waiting for genesis\n>balance");

    // The ended status line stays where it was; later lines go below it.
    W::endStatus();
    W::writeLines(W::target::out, "Creating genesis block for a new network named t\n");
    W::writeConsole("\n Your balance: 0 vnl\n>");
    W::endConsole();
    EXPECT_EQ(testsupport::screenText(c.out.str()),
              "Delete: chain:first_block\nVarnel path: /home/varnel\n"
              "Synchronizing: / -1-waiting for genesis\n"
              "Creating genesis block for a new network named t\n>balance\n Your balance: 0 vnl\n>\n");
}

// Off a terminal nothing is taken back: an open line is ended before other
// text, frames share a line of their own, and a prompt that was cut off is
// written again before the console goes on; standard error apart gets its
// lines as they are.
TEST(TerminalWriter, OffATerminalEveryLineIsWhole) {
    Captured c(false);
    W::writeConsole(">");
    W::showStatus("S |");
    W::showStatus("S /");
    W::writeLines(W::target::out, "Delete: a\n");
    W::writeLines(W::target::err, "Varnel path: .");
    W::writeConsole(" Default transaction fee: 0 vnl\n>");
    W::showStatus("S -");
    W::writeConsole(" Block creator mode: on\n>");
    W::endStatus();
    W::endConsole();
    EXPECT_EQ(c.out.str(),
              ">\n\rS |\rS /\nDelete: a\n> Default transaction fee: 0 vnl\n>\n\rS -\n> Block creator mode: on\n>\n");
    EXPECT_EQ(c.err.str(), "Varnel path: .\n");
}

// Off a terminal a prompt that its input has answered is done once another
// thread's text ends it: the next prompt is written once. A prompt cut off
// before its input came is written again before the command's answer.
TEST(TerminalWriter, OffATerminalOnePromptPerCommand) {
    Captured c(false);
    W::writeConsole(">");
    W::consoleInputTaken();  // "tests", whose lines are whole lines
    W::writeLines(W::target::out, "Running ECDSA tests. \n");
    W::writeConsole(">");
    W::consoleInputTaken();  // "fee"
    W::writeConsole(" Default transaction fee: 0 vnl\n>");
    W::writeLines(W::target::out, "Delete: a\n");
    W::consoleInputTaken();  // cut off before it was answered
    W::writeConsole(" Block creator mode: on\n>");
    W::endConsole();
    EXPECT_EQ(
        c.out.str(),
        ">\nRunning ECDSA tests. \n> Default transaction fee: 0 vnl\n>\nDelete: a\n> Block creator mode: on\n>\n");
}

// On a terminal the editor's echo ends the answered line: nothing changes.
TEST(TerminalWriter, OnATerminalAnInputTakenChangesNothing) {
    Captured c(true);
    W::writeConsole(">tests\n");
    W::consoleInputTaken();
    W::writeLines(W::target::out, "Running ECDSA tests. \n");
    W::writeConsole(">");
    EXPECT_EQ(testsupport::screenText(c.out.str()), ">tests\nRunning ECDSA tests. \n>");
}

// A stream hands the console's text on at every flush, other text a whole
// line at a time, whatever pieces it was written in.
TEST(TerminalWriter, StreamsHandOnWholeLines) {
    Captured c(false);
    {
        W::stream out(W::kind::out);
        out << " Your balance: " << 2.5 << std::flush;
        EXPECT_EQ(c.out.str(), "") << "half a line is kept";
        out << " vnl\n Network up to date: ";
        EXPECT_EQ(c.out.str(), " Your balance: 2.5 vnl\n");
        out << "no";
    }
    EXPECT_EQ(c.out.str(), " Your balance: 2.5 vnl\n Network up to date: no\n") << "the rest, ended, at the end";
    W::stream console(W::kind::console);
    console << ">" << std::flush;
    EXPECT_EQ(c.out.str().back(), '>') << "a prompt goes out when flushed";
    W::endConsole();
}

}  // namespace
