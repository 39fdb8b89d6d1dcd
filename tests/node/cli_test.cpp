/*
 * Checks the console's command handling in two layers. The dispatch tests put single lines
 * straight to findCommand, firstCommandToken and commandArgument, without a session. The session
 * tests pipe a whole input through runSession, capture stdout and compare prompts and views with
 * text taken from the printing functions themselves, so the shape of the help is pinned in one
 * test alone. The closing test joins both layers: it looks a line up in the table, then runs it in
 * a store directory of its own.
 */
#include "node/console/cli.h"

#include "node/console/consoleinput.h"
#include "support/chainfixture.h"
#include "support/consolecommand.h"
#include "support/workdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <set>
#include <string>

#include <unistd.h>

namespace {

// The word of the entry that takes the line; "help" when none does.
std::string dispatched(const std::string& line) {
    // An alias reports the first word of its entry, so "pending" comes back as "mempool" and
    // "launchgui" as "gui".
    const CCLI::command_entry* entry = CCLI::findCommand(line);
    return entry == nullptr ? "help" : entry->words.front();
}

// Entries are compared by address, so commands() has to hand out the very table that findCommand
// searches; a copy would fail here even with equal words.
TEST(ConsoleDispatch, FortyFiveWordsOnceEach) {
    std::set<std::string> words;
    std::size_t count = 0;
    for (const CCLI::command_entry& entry : CCLI::commands()) {
        for (const std::string& word : entry.words) {
            words.insert(word);
            ++count;
            // No earlier test takes a word written alone.
            EXPECT_EQ(CCLI::findCommand(word), &entry) << word;
        }
    }
    // The counter takes in repeats and the set drops them, so equal totals prove that no word is
    // listed twice. A word added to the table changes both numbers here and the row count in
    // EveryWordRunsItsOwnHandler.
    EXPECT_EQ(count, 45u);
    EXPECT_EQ(words.size(), 45u);
}

// Where a line fits several entries, the expected word tells which one is tried first: "balance
// join" goes to join although it starts with balance, and "chain tests" goes to tests. Moving an
// entry in the table can therefore change what a line does. Case counts as well: "Quit" finds
// nothing.
TEST(ConsoleDispatch, OrderSettlesEveryOverlap) {
    struct Case {
        std::string line;
        std::string word;
    };
    const Case cases[] = {
        // Contained words take any line holding them, in table order.
        {"join", "join"},
        {"balance join", "join"},
        {"rejoined", "join"},
        {"show balance", "balance"},
        {"balances", "balance"},
        {"networkx", "network"},
        {"my network balance", "balance"},
        {"quitting", "quit"},
        {"quit now", "quit"},
        {"Quit", "help"},
        {"advanced quit", "quit"},
        {"xadvanced", "advanced"},
        {"mytests", "tests"},
        {"tests quit", "quit"},
        {"chain tests", "tests"},
        {"resetall network", "network"},
        // Whole-line words match only alone.
        {"fee", "fee"},
        {"fee 0.1", "help"},
        {" fee", "help"},
        {"send", "send"},
        {"send 5", "help"},
        {"sent", "sent"},
        {"received", "received"},
        {"receive", "receive"},
        {"reorg", "reorgs"},
        {"reorgs", "reorgs"},
        {"mempool", "mempool"},
        {"pending", "mempool"},
        {"printqueue", "printqueue"},
        {"members", "memberships"},
        {"memberships", "memberships"},
        {"messages", "blockchain"},
        {"carryforward", "carryforward"},
        {"gui", "gui"},
        {"launchgui", "gui"},
        {"chain", "chain"},
        {"sync", "sync"},
        {"syncfull", "syncfull"},
        {"vote", "vote"},
        {"votes", "votes"},
        {"users", "users"},
        // First-word commands take arguments.
        {"creatormode", "creatormode"},
        {"creatormode on", "creatormode"},
        {"  creatormode off", "creatormode"},
        {"creatormodeon", "help"},
        {"setfee 0.5", "setfee"},
        {"setfee", "setfee"},
        // Listed in the help, no handler: the help again.
        {"switch main", "help"},
        {"debug", "help"},
        {"", "help"},
    };
    for (const Case& c : cases) EXPECT_EQ(dispatched(c.line), c.word) << '"' << c.line << '"';
}

// The token skips leading blanks, while the argument starts after the first blank of the line as
// typed, trimmed at both ends. For "setfee 0.5" that gives "0.5", but for " creatormode on" the
// first blank is the leading one, so the argument is the whole "creatormode on". Blanks inside an
// argument stay as they are, as in "0.5 2".
TEST(ConsoleDispatch, FirstTokenAndArgument) {
    struct Case {
        std::string line;
        std::string token;
        std::string argument;
    };
    const Case cases[] = {
        {"setfee 0.5", "setfee", "0.5"},
        {"setfee \t 0.5 2 ", "setfee", "0.5 2"},
        {"setfee 0.05 \t\r", "setfee", "0.05"},
        {" creatormode on", "creatormode", "creatormode on"},
        {"creatormode", "creatormode", ""},
        {"creatormode   ", "creatormode", ""},
        {"", "", ""},
        {"   ", "", ""},
        {"\tx\ty", "x", "x\ty"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CCLI::firstCommandToken(c.line), c.token) << '"' << c.line << '"';
        EXPECT_EQ(CCLI::commandArgument(c.line), c.argument) << '"' << c.line << '"';
    }
}

// What a console session printed and what it returned.
struct SessionRun {
    // True when a command ended the console, false when the input ran out first.
    bool result = false;
    std::string out;
};

// A console session with input piped in as its whole input, in the working
// directory.
SessionRun runSessionOver(const std::string& input) {
    // The descriptor belongs to this function, which closes it only after the reader, living
    // inside the lambda, is gone.
    const int piped = consoletest::pipedInput(input);
    SessionRun run;
    run.out = chaintest::captureStdout([&] {
        CConsoleInput in(piped, std::cout);
        run.result = CCLI::runSession(in);
    });
    close(piped);
    return run;
}

// A console session over piped input in a directory without a wallet.
SessionRun runWith(const std::string& input) {
    // Has to outlive the session, so it is a named local: the result is complete before the
    // directory guard is destroyed.
    testsupport::ScopedWorkDir work("varnel-cli");
    return runSessionOver(input);
}

std::string helpText() {
    return chaintest::captureStdout([] { CCLI::printCommands(); });
}

std::string advancedText() {
    return chaintest::captureStdout([] { CCLI::printAdvancedCommands(); });
}

TEST(ConsoleSession, EveryLineRunsAndQuitEndsWithTrue) {
    // The session opens with the help and a prompt, "advanced" prints its list, "debug 5" fits no
    // entry and brings the help again, and "quit" prints nothing, so the output stops right after
    // the third prompt.
    const SessionRun run = runWith("advanced\n\n\ndebug 5\nquit\npeers\n");
    EXPECT_TRUE(run.result);
    // Empty lines are read past without a new prompt; "peers" after "quit"
    // is never read.
    EXPECT_EQ(run.out, helpText() + ">" + advancedText() + ">" + helpText() + ">");
}

TEST(ConsoleSession, EndOfInputEndsWithFalse) {
    EXPECT_FALSE(runWith("").result);
    // No word ends this session: the help for "debug" is followed by one more prompt, and only
    // then does the reader find the input used up.
    const SessionRun run = runWith("debug");
    EXPECT_FALSE(run.result);
    EXPECT_EQ(run.out, helpText() + ">" + helpText() + ">") << "a last line without a line end still runs";
}

TEST(ConsoleSession, HelpTexts) {
    const std::string help = helpText();
    EXPECT_EQ(help.substr(0, 9), "Commands:");
    EXPECT_EQ(help.substr(help.size() - 2), "\n\n");
    std::size_t lines = 0;
    // The comparison adds 0 or 1, so the sum is the number of line ends: 30 for the help, made of
    // a heading, 28 lines and the blank line at the end.
    for (char c : help) lines += c == '\n';
    EXPECT_EQ(lines, 1u + 28u + 1u);
    const std::string advanced = advancedText();
    EXPECT_EQ(advanced.substr(0, 12), " Advanced: \n");
    lines = 0;
    for (char c : advanced) lines += c == '\n';
    EXPECT_EQ(lines, 1u + 14u + 1u);
    EXPECT_NE(advanced.find(" syncfull               - Push the full connected chain to local peers. \n"),
              std::string::npos);
}

}  // namespace

namespace {

// One line through a console session in a fresh store directory: what the
// session printed after the opening help and its first prompt, and whether
// it ended the console.
SessionRun runInStore(const std::string& line) {
    // A new store for each line, so that no command meets a store another one has worked on.
    chaintest::ScopedStoreDir store("varnel-cli-words");
    SessionRun run = runSessionOver(line + "\n");
    const std::string opening = helpText() + ">";
    // This check does not stop the function, so output shorter than the opening still reaches the
    // cut below; the minimum there keeps substr from throwing on a start past the end.
    EXPECT_EQ(run.out.substr(0, opening.size()), opening) << line;
    run.out = run.out.substr(std::min(opening.size(), run.out.size()));
    // A session that goes on prompts again before the input ends.
    if (!run.result && !run.out.empty() && run.out.back() == '>') run.out.pop_back();
    // What remains is the command's own text, which is why the output of an unmatched line can be
    // compared directly with the bare help.
    return run;
}

}  // namespace

TEST(ConsoleDispatch, EveryWordRunsItsOwnHandler) {
    struct Case {
        std::string line;
        std::string shows;  // what its view begins with
    };
    // Each line is the session's whole input, so a command that asks for something gets an empty
    // answer: "join" prompts and then refuses the name. Two values of shows are marks and not
    // text: "!" for a word that ends the console, "*" for a view of which only the difference from
    // the help is checked.
    const Case cases[] = {
        {"join", "Enter public user name: \n\nName not accepted. Use 3-32 characters"},
        {"setname", " Join the network before updating your public name.\n"},
        {"heartbeat", " Join the network before sending a heartbeat.\n"},
        {"creatormode", " Block creator mode: on\n"},
        {"fee", " Default transaction fee: 0 vnl\n"},
        {"setfee 0.1", " Default transaction fee set to 0.1 vnl.\n"},
        {"balance", " Your balance: 0 vnl\n"},
        {"history", " No blockchain records found.\n"},
        {"sent", " No blockchain records found.\n"},
        {"received", "Your receiving address is: \n\n No blockchain records found.\n"},
        {"receive", "Your receiving address is: \n\n"},
        {"send", "Enter destination address: \n\n"},
        {"network", " Network up to date: no \n"},
        {"blockchain", " No blockchain records found.\n"},
        {"messages", " No blockchain records found.\n"},
        {"mempool", " Mempool is empty.\n"},
        {"pending", " Mempool is empty.\n"},
        {"peers", " Local peers: 0\n"},
        {"nextblock", " Block creator selection:\n"},
        {"memberships", " No blockchain records found.\n"},
        {"members", " No blockchain records found.\n"},
        {"carryforwards", " No blockchain records found.\n"},
        {"carryforward", " Wallet public key is not available.\n"},
        {"gui", " "},
        {"launchgui", " "},
        {"advanced", " Advanced: \n"},
        {"tests", "*"},
        {"chainid", " Chain identity:\n"},
        {"chain", " Chain diagnostics:\n"},
        {"forks", " Fork diagnostics:\n"},
        {"reorgs", " Reorg diagnostics:\n"},
        {"reorg", " Reorg diagnostics:\n"},
        {"repairchain", " Chain repair:\n"},
        {"printchain", " Blockchain detail: \n"},
        {"printqueue", " Mempool is empty.\n"},
        {"reindex", " Reindex: \n"},
        {"requestblock", " Request block... \n id: -1\n"},
        {"sync", " Syncing local peers... \n"},
        {"recover", " Chain recovery:\n"},
        {"syncfull", " Full syncing local peers... \n"},
        {"users", "Users: \nUser count: 0\n"},
        {"votes", " No blockchain records found.\n"},
        {"vote", " Vote name: \n"},
        {"quit", "!"},
        {"resetall", "!"},
    };
    // A table word without a row here would go untested, so the rows must match the word count of
    // the table.
    ASSERT_EQ(sizeof cases / sizeof cases[0], 45u);
    const std::string help = helpText();
    for (const Case& c : cases) {
        const CCLI::command_entry* entry = CCLI::findCommand(c.line);
        // Stops the test on a null entry, because the entry is dereferenced below.
        ASSERT_NE(entry, nullptr) << c.line;
        const SessionRun run = runInStore(c.line);
        ASSERT_NE(entry->handle, nullptr) << c.line;
        // A line that reached no handler would print exactly the help.
        EXPECT_NE(run.out, help) << c.line;
        if (c.shows == "!") {
            // The two words that end the console.
            EXPECT_TRUE(run.result) << c.line;
            // The purge heading is 21 characters long with its line end, so "resetall" is checked
            // by its first line, while "quit" must print nothing at all.
            EXPECT_EQ(run.out.substr(0, std::min<std::size_t>(run.out.size(), 21)),
                      c.line == "quit" ? "" : " Purging node data: \n");
        } else if (c.shows != "*") {
            EXPECT_FALSE(run.result) << c.line;
            EXPECT_EQ(run.out.substr(0, c.shows.size()), c.shows) << c.line;
        }
    }
    // Here the whole output has to equal the help, not just its beginning.
    for (const std::string line : {"switch main", "debug", "unknown words"}) EXPECT_EQ(runInStore(line).out, help);
}
