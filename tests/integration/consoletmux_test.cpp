// The console under a real terminal: node A runs in a tmux pane (Debian's
// tmux, with a server socket of its own) with node B as its peer; "nextblock",
// "sync" and "chain" are typed into the pane and their views appear there,
// and the terminal's settings are the same after the node ended as before
// it started.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/nodeprocess.h"
#include "support/polluntil.h"
#include "support/workdir.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs a shell command; its standard output.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// A tmux server of the test's own, stopped with it.
class Tmux {
public:
    explicit Tmux(const std::string& dir) : socket_(dir + "/tmux.sock") {}
    ~Tmux() { run(tmux("kill-server") + " 2>/dev/null"); }
    std::string tmux(const std::string& args) const { return "tmux -S '" + socket_ + "' " + args; }
    // The pane's text, its whole history.
    std::string pane() const { return run(tmux("capture-pane -p -J -S - -t t")); }
    void type(const std::string& line) const { run(tmux("send-keys -t t '" + line + "' Enter")); }
    // Keys as tmux names them ("BSpace", "Up", "Enter") or quoted text.
    void keys(const std::string& keys) const { run(tmux("send-keys -t t " + keys)); }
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
    ASSERT_FALSE(run("command -v tmux").empty()) << "tmux is needed: scripts/deps.sh --test installs it";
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
    run(tmux.tmux("-f /dev/null new-session -d -s t -x 200 -y 50 \"sh -c \\\"" + script + "\\\"\""));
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
// terminal echoes each answer in canonical mode, the line editor takes an
// edited line and a recalled one, and the screen shows every exchange.
TEST(ConsoleTmuxEndToEnd, RecordWordsWithTypedAnswers) {
    ASSERT_FALSE(run("command -v tmux").empty()) << "tmux is needed: scripts/deps.sh --test installs it";
    testsupport::TempDir a("varnel-tmux-records");
    const std::string d = a.path();
    const std::string script = "cd '" + d + "' && stty -g > before.txt && HOME='" + d +
                               "' DISPLAY= WAYLAND_DISPLAY= VARNEL_NETWORK_TIME_OFFSET= '" +
                               testsupport::varnelBinary() +
                               "' genesis tmuxrec; stty -g > after.txt; echo ended > ended.txt; sleep 60";
    Tmux tmux(d);
    run(tmux.tmux("-f /dev/null new-session -d -s t -x 250 -y 50 \"sh -c \\\"" + script + "\\\"\""));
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

}  // namespace
