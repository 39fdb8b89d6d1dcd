// The console's "resetall" end to end: node A (console on a pipe, "--peer"
// B, its sync thread pulling, no API port) against node B, a new network
// making a block in every slot. After each reset the process ends, its store
// holds no mempool key and passes the invariant checker (a batch a pull had
// fetched before the client stopped may still land on the emptied store),
// the wallet, "varnel.conf" and "settings.dat" are unchanged, "peers.dat"
// and the user index are still there, and "chain.index" was written by the
// stop. Twenty resets in a row, each after a restart that pulls from B; then
// a restart catches up to B's chain.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "chain/store/blockdb.h"
#include "ledger/functions.h"
#include "support/chainfixture.h"
#include "support/nodeprocess.h"
#include "support/polluntil.h"
#include "support/workdir.h"

namespace {

using testsupport::inStoreOf;
using testsupport::latestBlockOf;
using testsupport::NodeProcess;
using Clock = std::chrono::steady_clock;

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The highest "latest indexed block: " figure in the console output.
std::int64_t shownLatest(const std::string& out) {
    const std::string tag = "  latest indexed block: ";
    std::int64_t best = -1;
    for (std::size_t at = out.find(tag); at != std::string::npos; at = out.find(tag, at + 1))
        best = std::max<std::int64_t>(best, std::stoll(out.substr(at + tag.size())));
    return best;
}

struct NodeA {
    testsupport::TempDir dir{"varnel-reset-a"};
    std::string peer;
    std::unique_ptr<NodeProcess> process;

    void start() {
        process = std::make_unique<NodeProcess>(
            dir.path(), std::vector<std::string>{"--peer", peer}, NodeProcess::input::pipe,
            std::vector<std::pair<std::string, std::string>>{
                {"HOME", dir.path()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"VARNEL_NETWORK_TIME_OFFSET", ""}});
    }
    // Asks "chain" until the store's tip reaches `tip`.
    bool catchUp(std::int64_t tip) {
        return testsupport::pollUntil(Clock::now() + std::chrono::seconds(60), [&] {
            process->send("chain\n");
            process->waitForCount(" Chain diagnostics:\n", 1, 2000);
            return shownLatest(process->output()) >= tip;
        });
    }
    std::string file(const std::string& name) const { return testsupport::slurp(dir.path() + "/" + name); }
};

TEST(ConsoleResetEndToEnd, ResetAllErasesTheStoreAndARestartCatchesUp) {
    testsupport::TestNode b("varnel-reset-", "b");
    b.args = {"genesis", "resetnet", "--node-port", std::to_string(b.port), "--headless"};
    b.env = {{"HOME", b.dir.path()}, {"VARNEL_NETWORK_TIME_OFFSET", ""}};
    b.start();
    ASSERT_TRUE(b.process->waitForOutput(" Headless mode.          [on] \n")) << b.log();
    ASSERT_TRUE(testsupport::pollUntil(Clock::now() + std::chrono::seconds(20), [&] {
        return latestBlockOf(b.port) > 0;
    })) << b.log();

    NodeA a;
    a.peer = b.url;
    a.start();
    ASSERT_TRUE(a.process->waitForOutput(" Local peer sync.        1 peer(s)\n")) << a.process->output();
    ASSERT_TRUE(a.catchUp(latestBlockOf(b.port))) << a.process->output();
    // A listed scan fills the user index, which the resets keep.
    a.process->send("printchain\n");
    ASSERT_TRUE(a.process->waitForOutput("Latest Block: ")) << a.process->output();
    ASSERT_TRUE(exists(a.dir.path() + "/userdb"));

    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        if (run > 0) {
            a.start();
            // The console's help is up (the builder's wait lines may come
            // between it and the prompt).
            ASSERT_TRUE(a.process->waitForOutput(" quit                    - shutdown the application.\n", 60000))
                << a.process->output();
        }
        const std::string wallet = a.file("wallet.dat"), wallets = a.file("wallets.dat");
        const std::string conf = a.file("varnel.conf"), settings = a.file("settings.dat");
        ASSERT_FALSE(wallet.empty());
        ::unlink((a.dir.path() + "/chain.index").c_str());
        a.process->send("resetall\n");
        const int status = a.process->waitExit(30000);
        ASSERT_TRUE(WIFEXITED(status)) << status << a.process->output();
        EXPECT_EQ(WEXITSTATUS(status), 0);
        // The builder's wait lines run alongside (the store is empty after
        // the first run) and may fall inside one of the console's lines.
        const std::string out = testsupport::withoutBuilderWaitLines(a.process->output());
        EXPECT_NE(out.find(" Purging node data: \n"), std::string::npos);
        EXPECT_NE(out.find("Shutting down... \n"), std::string::npos);
        EXPECT_EQ(out.substr(out.size() - 6), "Done \n");

        EXPECT_EQ(a.file("wallet.dat"), wallet);
        EXPECT_EQ(a.file("wallets.dat"), wallets);
        EXPECT_EQ(a.file("varnel.conf"), conf);
        EXPECT_EQ(a.file("settings.dat"), settings);
        EXPECT_TRUE(exists(a.dir.path() + "/peers.dat"));
        EXPECT_TRUE(exists(a.dir.path() + "/userdb"));
        EXPECT_TRUE(exists(a.dir.path() + "/chain.index"));
        inStoreOf(a.dir.path(), [&] {
            for (const std::string& key : chaintest::storeKeys()) EXPECT_NE(key.rfind("mempool:", 0), 0u) << key;
            const std::vector<std::string> problems = chaintest::checkStoreInvariants();
            EXPECT_TRUE(problems.empty()) << problems.front();
        });
    }

    // A restart catches up to B's chain again: its tip is B's block there.
    a.start();
    const std::int64_t target = latestBlockOf(b.port);
    ASSERT_TRUE(a.catchUp(target)) << a.process->output();
    a.process->send("quit\n");
    ASSERT_TRUE(WIFEXITED(a.process->waitExit(30000)));
    std::int64_t tip = -1;
    std::string tipHash;
    inStoreOf(a.dir.path(), [&] {
        CBlockDB db;
        tip = db.getLatestBlockId();
        tipHash = db.getLatestBlockHash();
        EXPECT_TRUE(chaintest::checkStoreInvariants().empty());
    });
    ASSERT_GE(tip, target);
    const std::vector<CFunctions::block_structure> atB =
        CFunctions().parseBlockJson(testsupport::nodeApi(b.port, "GET", "/api/blocks/" + std::to_string(tip)));
    ASSERT_EQ(atB.size(), 1u);
    EXPECT_EQ(atB[0].hash, tipHash);
    b.stop();
}

}  // namespace
