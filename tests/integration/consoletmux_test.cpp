// The console under a real terminal: node A runs in a tmux pane (Debian's
// tmux, with a server socket of its own) with node B as its peer; "nextblock",
// "sync" and "chain" are typed into the pane and their views appear there,
// and the terminal's settings are the same after the node ended as before
// it started.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ledger/filelogger.h"
#include "support/nodeprocess.h"
#include "support/polluntil.h"
#include "support/scriptedpeer.h"
#include "support/shellcommand.h"
#include "support/workdir.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::runShell;

// A tmux server of the test's own, stopped with it.
class Tmux {
public:
    explicit Tmux(const std::string& dir) : socket_(dir + "/tmux.sock") {}
    ~Tmux() { runShell(tmux("kill-server") + " 2>/dev/null"); }
    std::string tmux(const std::string& args) const { return "tmux -S '" + socket_ + "' " + args; }
    // The pane's text, its whole history.
    std::string pane() const { return runShell(tmux("capture-pane -p -J -S - -t t")); }
    // The pane's lines down to the last one that is not blank.
    std::vector<std::string> lines() const {
        std::vector<std::string> all;
        const std::string text = pane();
        for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
            end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            all.push_back(text.substr(at, end - at));
        }
        while (!all.empty() && all.back().find_first_not_of(' ') == std::string::npos) all.pop_back();
        return all;
    }
    void type(const std::string& line) const { runShell(tmux("send-keys -t t '" + line + "' Enter")); }
    // Keys as tmux names them ("BSpace", "Up", "Enter") or quoted text.
    void keys(const std::string& keys) const { runShell(tmux("send-keys -t t " + keys)); }
    bool waitFor(const std::string& text, int seconds = 30) const {
        return testsupport::pollUntil(Clock::now() + std::chrono::seconds(seconds),
                                      [&] { return pane().find(text) != std::string::npos; });
    }
    // Waits until the pane holds `count` lines that begin with the prompt.
    bool waitForPrompts(std::size_t count, int seconds = 30) const {
        return testsupport::pollUntil(Clock::now() + std::chrono::seconds(seconds), [&] {
            const std::string text = "\n" + pane();
            std::size_t n = 0;
            for (std::size_t at = text.find("\n>"); at != std::string::npos; at = text.find("\n>", at + 1)) ++n;
            return n >= count;
        });
    }

private:
    std::string socket_;
};

TEST(ConsoleTmuxEndToEnd, NextBlockSyncAndChainUnderATerminal) {
    ASSERT_FALSE(runShell("command -v tmux").empty()) << "tmux is needed: scripts/deps.sh --test installs it";
    testsupport::TestNode b("varnel-tmux-", "b");
    b.args = {"genesis", "tmuxnet", "--node-port", std::to_string(b.port), "--headless"};
    b.env = {{"HOME", b.dir.path()}, {"VARNEL_NETWORK_TIME_OFFSET", ""}};
    b.start();
    ASSERT_TRUE(b.process->waitForOutput(" Headless mode.          [on] \n")) << b.log();

    testsupport::TempDir a("varnel-tmux-a");
    const std::string d = a.path();
    // The pane's shell records the terminal settings around the node's run.
    const std::string script = "cd '" + d + "' && stty -g > before.txt && HOME='" + d +
                               "' DISPLAY= WAYLAND_DISPLAY= VARNEL_NETWORK_TIME_OFFSET= '" +
                               testsupport::varnelBinary() + "' --peer " + b.url +
                               "; stty -g > after.txt; echo ended > ended.txt; sleep 60";
    Tmux tmux(d);
    runShell(tmux.tmux("-f /dev/null new-session -d -s t -x 200 -y 50 \"sh -c \\\"" + script + "\\\"\""));
    ASSERT_TRUE(tmux.waitFor(" quit                    - shutdown the application.", 60)) << tmux.pane();

    tmux.type("nextblock");
    ASSERT_TRUE(tmux.waitFor(" Next time this node is selected")) << tmux.pane();
    EXPECT_NE(tmux.pane().find(" Block creator selection:"), std::string::npos);
    tmux.type("sync");
    ASSERT_TRUE(tmux.waitFor("    pushed blocks: ")) << tmux.pane();
    EXPECT_NE(tmux.pane().find(" Syncing local peers... "), std::string::npos);
    EXPECT_NE(tmux.pane().find("  " + b.url), std::string::npos);
    tmux.type("chain");
    ASSERT_TRUE(tmux.waitFor("  stored blocks: ")) << tmux.pane();
    EXPECT_NE(tmux.pane().find(" Chain diagnostics:"), std::string::npos);
    tmux.type("quit");
    ASSERT_TRUE(testsupport::pollUntil(Clock::now() + std::chrono::seconds(30), [&] {
        return !testsupport::slurp(d + "/ended.txt").empty();
    })) << tmux.pane();
    EXPECT_NE(tmux.pane().find("Done "), std::string::npos);
    const std::string before = testsupport::slurp(d + "/before.txt");
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(testsupport::slurp(d + "/after.txt"), before);
    b.stop();
}

// The record and settings words with their answers typed into the pane: the
// line editor takes each answer, an edited line and a recalled one, and the
// screen shows every exchange.
TEST(ConsoleTmuxEndToEnd, RecordWordsWithTypedAnswers) {
    ASSERT_FALSE(runShell("command -v tmux").empty()) << "tmux is needed: scripts/deps.sh --test installs it";
    testsupport::TempDir a("varnel-tmux-records");
    const std::string d = a.path();
    const std::string script = "cd '" + d + "' && stty -g > before.txt && HOME='" + d +
                               "' DISPLAY= WAYLAND_DISPLAY= VARNEL_NETWORK_TIME_OFFSET= '" +
                               testsupport::varnelBinary() +
                               "' genesis tmuxrec; stty -g > after.txt; echo ended > ended.txt; sleep 60";
    Tmux tmux(d);
    runShell(tmux.tmux("-f /dev/null new-session -d -s t -x 250 -y 50 \"sh -c \\\"" + script + "\\\"\""));
    ASSERT_TRUE(tmux.waitFor(" quit                    - shutdown the application.", 60)) << tmux.pane();
    ASSERT_TRUE(tmux.waitForPrompts(1)) << tmux.pane();
    const std::string to = "02" + std::string(64, 'a');

    tmux.type("setfee 0.01");
    ASSERT_TRUE(tmux.waitForPrompts(2)) << tmux.pane();
    tmux.keys("'fex' BSpace 'e' Enter");
    ASSERT_TRUE(tmux.waitForPrompts(3)) << tmux.pane();
    tmux.keys("Up Enter");
    ASSERT_TRUE(tmux.waitForPrompts(4)) << tmux.pane();
    tmux.type("send");
    ASSERT_TRUE(tmux.waitFor("Enter destination address: ")) << tmux.pane();
    tmux.type(to);
    ASSERT_TRUE(tmux.waitFor("Enter amount to send: ")) << tmux.pane();
    tmux.type("5");
    ASSERT_TRUE(tmux.waitForPrompts(5)) << tmux.pane();
    tmux.type("join");
    ASSERT_TRUE(tmux.waitFor("Enter public user name: ")) << tmux.pane();
    tmux.type("tmux_a");
    ASSERT_TRUE(tmux.waitForPrompts(6)) << tmux.pane();
    tmux.type("setname");
    ASSERT_TRUE(tmux.waitFor("Enter new public user name: ")) << tmux.pane();
    tmux.type("Tmux-A");
    ASSERT_TRUE(tmux.waitForPrompts(7)) << tmux.pane();
    tmux.type("vote");
    ASSERT_TRUE(tmux.waitFor(" Vote name: ")) << tmux.pane();
    tmux.type("Colour");
    ASSERT_TRUE(tmux.waitFor(" Vote value: ")) << tmux.pane();
    tmux.type("blue");
    ASSERT_TRUE(tmux.waitForPrompts(8)) << tmux.pane();

    // The screen from the first command on, without the block builder's
    // lines and the store's data-directory note, which other threads print
    // meanwhile.
    std::string screen;
    {
        const std::string pane = testsupport::withoutBuilderWaitLines(tmux.pane());
        // Start-up may still print behind the first prompt.
        std::size_t at = pane.find("setfee 0.01\n");
        ASSERT_NE(at, std::string::npos) << pane;
        for (std::size_t end; at < pane.size(); at = end + 1) {
            end = pane.find('\n', at);
            if (end == std::string::npos) end = pane.size();
            const std::string line = pane.substr(at, end - at);
            if (line.rfind("Varnel path: ", 0) == 0) continue;
            screen += line + "\n";
        }
    }
    const std::string expected =
        "setfee 0.01\n Default transaction fee set to 0.01 vnl.\n"
        ">fee\n Default transaction fee: 0.01 vnl\n"
        ">fee\n Default transaction fee: 0.01 vnl\n"
        ">send\nEnter destination address: \n\n" +
        to + "\nEnter amount to send: \n\n5\nSending 5 to user: " + to +
        " \n\nInsuficient balance. Unable to send transfer request. Amount plus fee is 5.01 vnl.\n"
        ">join\nEnter public user name: \n\ntmux_a\nAllready joined network. \n"
        ">setname\nEnter new public user name: \n\nTmux-A\n"
        "Name update queued and broadcast. The new name will show after a block includes this record.\n"
        ">vote\n Vote name: \nColour\n Vote value: \nblue\n"
        "Vote queued and broadcast. It will appear in votes after a block includes it.\n"
        " Name: Colour\n Value: blue\n>";
    EXPECT_EQ(screen.substr(0, expected.size()), expected) << tmux.pane();

    tmux.type("quit");
    ASSERT_TRUE(testsupport::pollUntil(Clock::now() + std::chrono::seconds(30), [&] {
        return !testsupport::slurp(d + "/ended.txt").empty();
    })) << tmux.pane();
    const std::string before = testsupport::slurp(d + "/before.txt");
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(testsupport::slurp(d + "/after.txt"), before);
}

// The block builder's spinner, as the pane shows it.
const std::regex kSpinner(
    "Synchronizing: [|/-] -?[0-9]+-(-?[0-9]+|waiting for genesis(: no configured peer answers)?) *");

bool isSpinner(const std::string& line) { return std::regex_match(line, kSpinner); }

// The spinner line nearest the bottom of the pane; empty when none shows.
std::string lastSpinner(const std::vector<std::string>& lines) {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (isSpinner(*it)) return *it;
    return std::string();
}

// Waits until the spinner nearest the bottom has been written anew (another
// frame or another label): the builder's thread wrote meanwhile.
bool waitForSpinnerChange(const Tmux& tmux) {
    const std::string before = lastSpinner(tmux.lines());
    return testsupport::pollUntil(Clock::now() + std::chrono::seconds(10), [&] {
        const std::string now = lastSpinner(tmux.lines());
        return !now.empty() && now != before;
    });
}

// Types text in two halves with a spinner frame between them and another
// after them; true when the pane's last line is then the prompt and the
// whole text.
bool typedWholeBesideTheSpinner(const Tmux& tmux, const std::string& first, const std::string& second) {
    tmux.keys("'" + first + "'");
    if (!waitForSpinnerChange(tmux)) return false;
    tmux.keys("'" + second + "'");
    if (!waitForSpinnerChange(tmux)) return false;
    return testsupport::pollUntil(Clock::now() + std::chrono::seconds(5),
                                  [&] { return tmux.lines().back() == ">" + first + second; });
}

// Samples the pane for a while: the longest time its last line was not the
// prompt.
std::chrono::milliseconds longestWithoutPrompt(const Tmux& tmux, std::chrono::seconds span) {
    const auto end = Clock::now() + span;
    auto since = Clock::now();
    std::chrono::milliseconds longest{0};
    while (Clock::now() < end) {
        const std::vector<std::string> lines = tmux.lines();
        const auto now = Clock::now();
        if (!lines.empty() && lines.back().rfind(">", 0) == 0) since = now;
        longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(now - since));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return longest;
}

// A node whose block builder waits for a first block, then syncs towards a
// peer's tip, then holds it, under a real terminal. The peer is reached
// through a relay that the test opens in steps: first it answers nothing,
// then the peer's status but no block, then everything. Text typed in two
// halves with the builder's writes between them shows whole after ">" on the
// last line, the prompt is back on the last line within a second of the
// builder's lines, and once the node holds the tip the spinner's last frame
// stays as a line of its own, with the prompt and the typed text below it.
TEST(ConsoleTmuxEndToEnd, TypedTextStaysWholeBesideTheBuildersLines) {
    ASSERT_FALSE(runShell("command -v tmux").empty()) << "tmux is needed: scripts/deps.sh --test installs it";
    testsupport::TestNode b("varnel-tmux-", "peer");
    b.args = {"genesis", "tmuxsync", "--node-port", std::to_string(b.port), "--headless"};
    b.env = {{"HOME", b.dir.path()}, {"VARNEL_NETWORK_TIME_OFFSET", ""}};
    b.start();
    ASSERT_TRUE(b.process->waitForOutput(" Headless mode.          [on] \n")) << b.log();
    ASSERT_TRUE(testsupport::pollUntil(Clock::now() + std::chrono::seconds(30), [&] {
        return testsupport::latestBlockOf(b.port) > 0;
    })) << b.log();

    std::atomic<int> opened{0};  // 0: nothing, 1: the status, 2: everything
    peertest::ScriptedPeer relay([&](const peertest::PeerRequest& request) {
        const bool blocks = request.target.rfind("/api/blocks", 0) == 0;
        if (opened.load() == 0 || (opened.load() == 1 && blocks)) return peertest::notFound();
        if (request.method != "GET") return peertest::answer(R"({"status":"known"})");
        return peertest::answer(testsupport::nodeApi(b.port, "GET", request.target));
    });

    testsupport::TempDir a("varnel-tmux-typing");
    const std::string d = a.path();
    const unsigned short port = testsupport::freeLoopbackPort();
    const std::string script =
        "cd '" + d + "' && HOME='" + d + "' DISPLAY= WAYLAND_DISPLAY= VARNEL_NETWORK_TIME_OFFSET= '" +
        testsupport::varnelBinary() + "' --node-port " + std::to_string(port) + " --peer " + relay.url() + "; sleep 60";
    Tmux tmux(d);
    runShell(tmux.tmux("-f /dev/null new-session -d -s t -x 200 -y 50 \"sh -c \\\"" + script + "\\\"\""));
    ASSERT_TRUE(tmux.waitFor(" quit                    - shutdown the application.", 60)) << tmux.pane();

    // Waiting for a first block.
    ASSERT_TRUE(tmux.waitFor("-1-waiting for genesis")) << tmux.pane();
    EXPECT_TRUE(typedWholeBesideTheSpinner(tmux, "bal", "ance")) << tmux.pane();
    EXPECT_TRUE(isSpinner(tmux.lines().end()[-2])) << "the spinner stays above the prompt\n" << tmux.pane();
    EXPECT_LT(longestWithoutPrompt(tmux, std::chrono::seconds(3)), std::chrono::seconds(1)) << tmux.pane();
    tmux.keys("Enter");
    ASSERT_TRUE(tmux.waitFor(" Your balance: 0 vnl")) << tmux.pane();

    // Syncing towards the peer's tip.
    opened = 1;
    const std::string tip = std::to_string(testsupport::latestBlockOf(b.port));
    ASSERT_TRUE(testsupport::pollUntil(Clock::now() + std::chrono::seconds(30), [&] {
        return lastSpinner(tmux.lines()).find("-1-" + tip.substr(0, 5)) != std::string::npos;
    })) << tmux.pane();
    EXPECT_TRUE(typedWholeBesideTheSpinner(tmux, "fe", "e")) << tmux.pane();
    EXPECT_LT(longestWithoutPrompt(tmux, std::chrono::seconds(3)), std::chrono::seconds(1)) << tmux.pane();
    tmux.keys("Enter");
    ASSERT_TRUE(tmux.waitFor(">fee\n Default transaction fee: 0 vnl")) << tmux.pane();

    // The node takes the peer's chain and holds its tip.
    ASSERT_TRUE(testsupport::pollUntil(Clock::now() + std::chrono::seconds(10), [&] {
        return tmux.lines().back() == ">";
    })) << tmux.pane();
    tmux.keys("'bal'");
    opened = 2;
    ASSERT_TRUE(testsupport::pollUntil(Clock::now() + std::chrono::seconds(30), [&] {
        return testsupport::latestBlockOf(port) >= 0;
    })) << tmux.pane();
    // The wait ends once the pull in progress returns; the builder's first
    // pass after it logs its choice, so the typing goes on only then.
    const std::string log = d + "/" + CFileLogger::currentLogFileName();
    ASSERT_TRUE(testsupport::pollUntil(Clock::now() + std::chrono::seconds(30), [&] {
        const std::string text = testsupport::slurp(log);
        return text.find(" build no \n") != std::string::npos || text.find(" build yes \n") != std::string::npos;
    })) << tmux.pane();
    ASSERT_TRUE(testsupport::pollUntil(Clock::now() + std::chrono::seconds(10), [&] {
        return tmux.lines().back() == ">bal";
    })) << tmux.pane();
    tmux.keys("'ance' Enter");
    ASSERT_TRUE(tmux.waitForPrompts(4)) << tmux.pane();
    const std::vector<std::string> lines = tmux.lines();
    // The last frame, ended, then the line that was being typed, run.
    std::size_t at = lines.size();
    while (at > 0 && lines[at - 1] != ">balance") --at;
    ASSERT_GE(at, 2u) << tmux.pane();
    EXPECT_TRUE(isSpinner(lines[at - 2])) << tmux.pane();
    // That frame shows the tip the node reached, not the empty store of the
    // frame before the last pull.
    std::smatch local;
    ASSERT_TRUE(std::regex_search(lines[at - 2], local, std::regex("Synchronizing: [|/-] (-?[0-9]+)-")));
    EXPECT_GE(std::stoll(local[1].str()), 0) << tmux.pane();
    EXPECT_EQ(lines.back(), ">");
    EXPECT_FALSE(isSpinner(lines.end()[-2])) << "no spinner is drawn any more\n" << tmux.pane();
    tmux.keys("'quit' Enter");
    b.stop();
}

}  // namespace
