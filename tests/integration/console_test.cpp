// The node program's console end to end: on a pseudo-terminal with the line
// editor, and with input piped in, from a fresh working directory.
#include "node/console/cli.h"
#include "support/chainfixture.h"
#include "support/nodeprocess.h"
#include "support/workdir.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <utility>
#include <sys/wait.h>

namespace {

using testsupport::NodeProcess;

const std::string kBanner = "\x1b[31mVarnel Digital Currency v0.0.1.03\x1b[0m\n\n";
const std::string kShutdown = "Shutting down... \nDone \n";
const std::string kNoPeers =
    " Local peers: 0\n  No local peers configured. Start a wallet normally or use --peer http://host:port\n";

std::string helpText() {
    return chaintest::captureStdout([] { CCLI::printCommands(); });
}

std::string advancedText() {
    return chaintest::captureStdout([] { CCLI::printAdvancedCommands(); });
}

// The environment of every run: the data directory announcement goes to
// the test's directory, and no desktop session is seen.
std::vector<std::pair<std::string, std::string>> quietEnv(const std::string& dir) {
    return {{"HOME", dir},          {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""},
            {"SSH_CONNECTION", ""}, {"SSH_TTY", ""}, {"VARNEL_NETWORK_TIME_OFFSET", ""}};
}

// What start-up prints on a fresh directory up to the console's help.
std::string freshStartup(const std::string& publicKey) {
    return "No wallet found. Creating a new one...\n"
           " Your public address: " +
           publicKey +
           "\n"
           " Your balance: 0 vnl\n"
           " Network up to date: no\n"
           " Sync Progress: 0% \n"
           " Network time offset: 0s\n"
           " Block creator mode: on\n"
           " Joined network: no\n"
           "\n"
           " Starting networking.    \x1b[32m[ok] \x1b[0m\n"
           " Validating chain.       \x1b[32m[ok] \x1b[0m\n"
           " Interface type.         [cli] \n"
           " Platform.               [Linux] \n"
           "\n";
}

// The public key start-up wrote to the new wallet.
std::string walletKey(const std::string& dir) {
    const std::string wallet = testsupport::slurp(dir + "/wallet.dat");
    const auto at = wallet.find("public:");
    return at == std::string::npos ? std::string() : wallet.substr(at + 7, 66);
}

TEST(ConsoleEndToEnd, TerminalStartupLineEditorAndQuit) {
    testsupport::TempDir dir("varnel-console");
    NodeProcess node(dir.path(), {}, NodeProcess::input::terminal, quietEnv(dir.path()));
    ASSERT_GT(node.pid(), 0);
    ASSERT_TRUE(testsupport::waitForQuietOutput(node, helpText() + ">")) << node.output();
    ASSERT_TRUE(node.waitRawMode());

    // Delete, then cursor up to recall the line, then an overlapping word.
    node.send(
        "pex\x7f"
        "ers\r");
    ASSERT_TRUE(node.waitForCount(">", 2)) << node.output();
    ASSERT_TRUE(node.waitRawMode());
    node.send("\x1b[A\r");
    ASSERT_TRUE(node.waitForCount(">", 3)) << node.output();
    ASSERT_TRUE(node.waitRawMode());
    node.send("my advanced\r");
    ASSERT_TRUE(node.waitForCount(">", 4)) << node.output();
    ASSERT_TRUE(node.waitRawMode());
    node.send("launchgui\r");
    ASSERT_TRUE(node.waitForCount(">", 5)) << node.output();
    ASSERT_TRUE(node.waitRawMode());
    node.send("quitting\r");
    const int status = node.waitExit();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);

    const std::string key = walletKey(dir.path());
    ASSERT_EQ(key.size(), 66u);
    const std::string help = helpText();
    int headings = 0;
    const std::string console = testsupport::withoutBuilderWaitLines(node.output(), &headings);
    // The screen: the edited line shows as it ended.
    EXPECT_EQ(console, kBanner + "Varnel path: " + dir.path() + "/varnel\n" + freshStartup(key) + help + ">" +
                           "peers\n" + kNoPeers + ">" + "peers\n" + kNoPeers + ">" + "my advanced\n" + advancedText() +
                           ">" + "launchgui\n" +
                           " No graphical window session detected. Start the GUI from a desktop session.\n" + ">" +
                           "quitting\n" + kShutdown);
    EXPECT_EQ(headings, 1) << "the creator-mode builder waits for a first block";
}

// Runs the node with the given piped input and returns its output.
struct PipedRun {
    std::string out;
    int status = -1;
    std::string key;
};

PipedRun runPiped(const std::string& input, const std::vector<std::string>& args = {}, const std::string& config = "") {
    testsupport::TempDir dir("varnel-piped");
    if (!config.empty()) testsupport::spit(dir.path() + "/varnel.conf", config);
    NodeProcess node(dir.path(), args, NodeProcess::input::pipe, quietEnv(dir.path()));
    PipedRun run;
    if (node.pid() <= 0) return run;
    node.send(input);
    node.closeInput();
    run.status = node.waitExit();
    run.out = node.output();
    run.key = walletKey(dir.path());
    return run;
}

TEST(ConsoleEndToEnd, PipedLinesRunOneByOneAndEndOfInputStops) {
    // Every overlapping word whose effect shows: "advanced" anywhere, "quit"
    // only with its case, empty lines passed over, the end of input as quit.
    const PipedRun run = runPiped("xadvanced\n\n\nQuit\ntests advanced\ngui\n");
    ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
    EXPECT_EQ(WEXITSTATUS(run.status), 0);
    const std::string help = helpText();
    EXPECT_EQ(testsupport::withoutBuilderWaitLines(run.out),
              kBanner + freshStartup(run.key) + help + ">" + advancedText() + ">" + help + ">" + advancedText() + ">" +
                  " No graphical window session detected. Start the GUI from a "
                  "desktop session.\n" +
                  ">\n" + kShutdown)
        << "the prompt left open at the end of input is ended";
}

// A command whose lines go out beside the console's own (the self-tests
// write theirs as whole lines) ends the prompt it was typed at; the next
// command's prompt is written once, not after a copy of the old one.
TEST(ConsoleEndToEnd, OnePromptPerCommandAfterTheSelfTests) {
    const PipedRun run = runPiped("tests\nfee\n", {}, "creator_mode=0\n");
    ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
    const std::string out = run.out;
    const std::size_t passed = out.rfind("compressed [PASS]\x1b[0m \n");
    ASSERT_NE(passed, std::string::npos) << out;
    const std::string after = out.substr(out.find('\n', passed) + 1);
    EXPECT_EQ(after, "> Default transaction fee: 0 vnl\n>\n" + kShutdown) << out;
    EXPECT_EQ(out.find(">>"), std::string::npos) << out;
}

TEST(ConsoleEndToEnd, QuitStopsBeforeLaterLines) {
    const PipedRun run = runPiped("advanced quit\nadvanced\n");
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), 0);
    EXPECT_EQ(testsupport::withoutBuilderWaitLines(run.out),
              kBanner + freshStartup(run.key) + helpText() + ">\n" + kShutdown);
}

TEST(ConsoleEndToEnd, ClosedInputWithAnApiPortSwitchesToServiceMode) {
    testsupport::TempDir dir("varnel-service");
    const std::string port = std::to_string(testsupport::freeLoopbackPort());
    NodeProcess node(dir.path(), {"--node-port", port}, NodeProcess::input::pipe, quietEnv(dir.path()));
    ASSERT_GT(node.pid(), 0);
    ASSERT_TRUE(node.waitForOutput(" Local node API.         http://127.0.0.1:" + port + "/api/status\n"));
    node.closeInput();
    ASSERT_TRUE(node.waitForOutput(" CLI input closed.       [service mode] \n")) << node.output();
    EXPECT_EQ(node.waitExit(300), -1) << "still running";
    node.signal(SIGTERM);
    const int status = node.waitExit(2000);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string out = testsupport::withoutBuilderWaitLines(node.output());
    ASSERT_GE(out.size(), kShutdown.size());
    EXPECT_EQ(out.substr(out.size() - kShutdown.size()), kShutdown);
}

// Twenty commands piped in one by one beside the block builder, which waits
// for a first block and writes its lines meanwhile, now and then while the
// console waits at its prompt: every command's first line shows whole after
// its prompt, and every line that holds the builder's text holds nothing
// else.
TEST(ConsoleEndToEnd, PipedCommandsBesideTheWaitingBuilderStayWhole) {
    testsupport::TempDir dir("varnel-piped-builder");
    NodeProcess node(dir.path(), {}, NodeProcess::input::pipe, quietEnv(dir.path()));
    ASSERT_GT(node.pid(), 0);
    ASSERT_TRUE(testsupport::waitForQuietOutput(node, helpText() + ">")) << node.output();
    const std::pair<std::string, std::string> words[] = {{"fee", " Default transaction fee: 0 vnl"},
                                                         {"creatormode", " Block creator mode: on"},
                                                         {"balance", " Your balance: 0 vnl"},
                                                         {"peers", " Local peers: 0"}};
    const std::string frame = "\rSynchronizing: ";
    for (std::size_t i = 0; i < 20; ++i) {
        const auto& [word, shows] = words[i % 4];
        ASSERT_TRUE(node.send(word + "\n"));
        ASSERT_TRUE(node.waitForCount(">" + shows + "\n", i / 4 + 1)) << node.output();
        if (i % 5 == 4) {
            // The builder writes while the console waits for the next line.
            std::size_t frames = 0;
            const std::string out = node.output();
            for (auto at = out.find(frame); at != std::string::npos; at = out.find(frame, at + 1)) ++frames;
            ASSERT_TRUE(node.waitForCount(frame, frames + 1)) << node.output();
        }
    }
    node.closeInput();
    const int status = node.waitExit();
    ASSERT_TRUE(WIFEXITED(status)) << status;

    static const std::regex builderLine(
        "(\rSynchronizing: [|/-] -?[0-9]+-(-?[0-9]+|waiting for genesis(: no configured peer "
        "answers)?))+|Synchronizing blockchain\\.| Latest local "
        "block: -?[0-9]+");
    const std::string out = node.output();
    std::size_t whole = 0;
    for (std::size_t at = 0, end; at < out.size(); at = end + 1) {
        end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(at, end - at);
        if (line.find("Synchronizing") != std::string::npos || line.find("Latest local block") != std::string::npos) {
            EXPECT_TRUE(std::regex_match(line, builderLine)) << testing::PrintToString(line);
        }
        for (const auto& [word, shows] : words) whole += line == ">" + shows;
    }
    EXPECT_EQ(whole, 20u) << out;
}

}  // namespace
