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
    bool waitFor(const std::string& text, int seconds = 30) const {
        return testsupport::pollUntil(Clock::now() + std::chrono::seconds(seconds),
                                      [&] { return pane().find(text) != std::string::npos; });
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

}  // namespace
