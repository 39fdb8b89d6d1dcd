// The console's maintenance commands end to end between two node processes
// on loopback: A, started with "genesis" and its console on a pipe, and B, a
// plain node. The test reads the tips over the nodes' APIs (or from A's
// store while A is stopped) around each command and checks the command's
// exact report against them: "recover" and "requestblock" without peers and
// "printchain" while A makes a block in every slot, each run again when a
// block landed meanwhile; then, with A's block creation switched off in its
// "varnel.conf", "reindex" (the user index the same after it), "sync" and
// "syncfull" with B behind, equal and ahead, "recover", "requestblock" and
// "repairchain" with B, and "repairchain" after a fork switch onto a branch
// made with A's key. A's store passes the invariant checker after every stop
// of A.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "chain/store/blockdb.h"
#include "chain/store/userdb.h"
#include "ledger/networkconfig.h"
#include "ledger/networktime.h"
#include "ledger/wallet.h"
#include "support/benchstore.h"
#include "support/chainfixture.h"
#include "support/nodeprocess.h"
#include "support/polluntil.h"
#include "support/workdir.h"

namespace {

using testsupport::inStoreOf;
using testsupport::latestBlockOf;
using testsupport::NodeProcess;
using Clock = std::chrono::steady_clock;
using Block = CFunctions::block_structure;

const char* const kNoPeers = "  No local peers configured. Start with --peer http://host:port\n";
const char* const kHelpEnd = " quit                    - shutdown the application.\n";

void expectConsistent(const std::string& dir) {
    inStoreOf(dir, [] {
        const std::vector<std::string> problems = chaintest::checkStoreInvariants();
        EXPECT_TRUE(problems.empty()) << problems.front();
    });
}

// The numbers of the connected chain in dir's store, first to tip.
std::vector<std::int64_t> chainOf(const std::string& dir) {
    std::vector<std::int64_t> numbers;
    inStoreOf(dir, [&] {
        CBlockDB db;
        const std::int64_t tip = db.getLatestBlockId();
        for (std::int64_t n = db.getFirstBlockId(); n >= 0; n = db.getNextBlockId(n)) {
            numbers.push_back(n);
            if (n == tip) break;
        }
    });
    return numbers;
}

// Cuts the top `count` blocks off dir's chain: the tip goes back to the block
// below them, as if they had never arrived.
void cutTop(const std::string& dir, std::size_t count) {
    inStoreOf(dir, [&] {
        CBlockDB db;
        std::vector<Block> top;
        Block b = db.getBlock(db.getLatestBlockId());
        for (std::size_t i = 0; i < count; ++i) {
            top.insert(top.begin(), b);
            b = db.getBlock(b.previous_block_id);
        }
        benchstore::removeAbove(b, top);
    });
}

// The configuration setting that lets the node create blocks.
void setCreatorMode(const std::string& dir, bool on) {
    inStoreOf(dir, [on] {
        CNetworkConfig config = CNetworkConfig::load(CNetworkConfig::CONFIG_FILE);
        config.creator_mode = on;
        ASSERT_TRUE(config.save(CNetworkConfig::CONFIG_FILE));
    });
}

std::string peerReport(const std::string& url, std::int64_t localBefore, std::int64_t localAfter,
                       std::int64_t peerBefore, std::int64_t peerAfter, std::size_t candidates, std::size_t pushed) {
    return "  " + url + "\n    local latest: " + std::to_string(localBefore) + " -> " + std::to_string(localAfter) +
           "\n    peer latest: " + std::to_string(peerBefore) + " -> " + std::to_string(peerAfter) +
           "\n    candidate blocks: " + std::to_string(candidates) + "\n    pushed blocks: " + std::to_string(pushed) +
           "\n";
}

std::string recoverReport(std::int64_t tip, bool peers) {
    const std::string t = std::to_string(tip);
    return " Chain recovery:\n  latest before: " + t + "\n  connected before: " + t + "\n  fork variants before: 0\n" +
           (peers ? "" : kNoPeers) + "  sync pass 1\n  repair: " + t + " -> " + t +
           "\n  sync pass 2\n  latest after: " + t + "\n  connected after: " + t + "\n  fork variants after: 0\n";
}

// Node A: the console on a pipe, its API on its own port.
struct NodeA {
    testsupport::TempDir dir{"varnel-maint-a"};
    unsigned short port = testsupport::freeLoopbackPort();
    std::unique_ptr<NodeProcess> process;

    bool start(std::vector<std::string> args) {
        args.push_back("--node-port");
        args.push_back(std::to_string(port));
        process = std::make_unique<NodeProcess>(
            dir.path(), args, NodeProcess::input::pipe,
            std::vector<std::pair<std::string, std::string>>{
                {"HOME", dir.path()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"VARNEL_NETWORK_TIME_OFFSET", ""}});
        return process->waitForOutput(kHelpEnd, 60000) &&
               testsupport::pollUntil(Clock::now() + std::chrono::seconds(30),
                                      [&] { return latestBlockOf(port) >= 0; });
    }
    // Sends line and returns what A wrote from then until `last` (a text
    // of the report's last line) and the end of that line.
    std::string run(const std::string& line, const std::string& last) {
        const std::size_t from = process->output().size();
        process->send(line + "\n");
        std::string since;
        testsupport::pollUntil(Clock::now() + std::chrono::seconds(60), [&] {
            since = process->output().substr(from);
            const std::size_t at = since.find(last);
            return at != std::string::npos && since.find('\n', at) != std::string::npos;
        });
        // The time sync's figure depends on the peers' clocks.
        return std::regex_replace(since, std::regex("  Network time offset: -?[0-9]+s\n"),
                                  "  Network time offset: Ns\n");
    }
    void quit() {
        process->send("quit\n");
        const int status = process->waitExit(30000);
        ASSERT_TRUE(WIFEXITED(status)) << status << process->output();
        expectConsistent(dir.path());
    }
};

// Runs line on A until A's tip stays put across it (A makes a block every
// slot), then checks that the output holds the report made from the tip.
void expectSteadyReport(NodeA& a, const std::string& line, const std::string& last,
                        const std::function<std::string(std::int64_t)>& report) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        const std::int64_t before = latestBlockOf(a.port);
        const std::string got = a.run(line, last);
        if (latestBlockOf(a.port) != before) continue;
        EXPECT_NE(got.find(report(before)), std::string::npos) << line << ":\n" << got;
        return;
    }
    ADD_FAILURE() << line << ": A's tip moved across every attempt";
}

TEST(ConsoleMaintenanceEndToEnd, CommandsAgainstASecondNode) {
    NodeA a;
    ASSERT_TRUE(a.start({"genesis", "maintnet"})) << a.process->output();
    // A few blocks beyond the genesis block, one per slot.
    const std::int64_t genesis = latestBlockOf(a.port);
    ASSERT_TRUE(testsupport::pollUntil(Clock::now() + std::chrono::seconds(90), [&] {
        return latestBlockOf(a.port) >= genesis + 3;
    })) << a.process->output();

    // Without peers: two empty sync passes around one repair.
    expectSteadyReport(a, "recover",
                       "  fork variants after: ", [](std::int64_t tip) { return recoverReport(tip, false); });
    expectSteadyReport(a, "requestblock", " id: ", [](std::int64_t tip) {
        return " Request block... \n id: " + std::to_string(tip) + "\n";
    });
    expectSteadyReport(a, "printchain", "Latest Block: ", [&](std::int64_t tip) {
        return "First Block:  " + std::to_string(genesis) + "\nLatest Block: " + std::to_string(tip) + "\n";
    });
    a.quit();

    // From here on A creates no block, so its tip moves only by the commands.
    setCreatorMode(a.dir.path(), false);
    std::vector<CFunctions::user_structure> users;
    inStoreOf(a.dir.path(), [&] { users = CUserDB::getUsers(); });
    ASSERT_FALSE(users.empty());
    ASSERT_TRUE(a.start({})) << a.process->output();
    // The listed scan's end is marked by the report of a command after it.
    const std::string reindexed = a.run("reindex\nrequestblock", " id: ");
    EXPECT_EQ(reindexed.rfind(" Reindex: \n", 0), 0u) << reindexed;
    a.quit();
    inStoreOf(a.dir.path(), [&] {
        const std::vector<CFunctions::user_structure> after = CUserDB::getUsers();
        ASSERT_EQ(after.size(), users.size());
        for (std::size_t i = 0; i < users.size(); ++i) {
            EXPECT_EQ(after[i].public_key, users[i].public_key);
            EXPECT_EQ(after[i].balance, users[i].balance);
        }
    });

    const std::vector<std::int64_t> chain = chainOf(a.dir.path());
    ASSERT_GE(chain.size(), 4u);
    const std::int64_t tip = chain.back();

    // B pulls A's chain and stops; A is started with B as its peer.
    testsupport::TestNode b("varnel-maint-", "b");
    b.args = {"--node-port", std::to_string(b.port), "--peer", "http://127.0.0.1:" + std::to_string(a.port),
              "--headless"};
    b.env = {{"HOME", b.dir.path()}, {"VARNEL_NETWORK_TIME_OFFSET", ""}};
    ASSERT_TRUE(a.start({})) << a.process->output();
    b.start();
    ASSERT_TRUE(testsupport::pollUntil(Clock::now() + std::chrono::seconds(60), [&] {
        return latestBlockOf(b.port) == tip;
    })) << b.log();
    a.quit();
    b.stop();
    b.args = {"--node-port", std::to_string(b.port), "--headless"};

    const std::string head = " Syncing local peers... \n  Network time offset: Ns\n";
    const std::string fullHead = " Full syncing local peers... \n  Network time offset: Ns\n";
    // A's sync thread also pushes to B every few seconds; a report that
    // shows B already served is run again from a fresh cut.
    const auto raced = [](const std::string& got, std::int64_t peerBefore) {
        return got.find("    peer latest: " + std::to_string(peerBefore) + " -> ") == std::string::npos;
    };

    // A first, while B is down, so that A's sync thread has not served B
    // (nor pulled from it) when the command runs.
    const auto startAThenB = [&] {
        ASSERT_TRUE(a.start({"--peer", b.url})) << a.process->output();
        b.start();
        ASSERT_TRUE(testsupport::pollUntil(Clock::now() + std::chrono::seconds(20), [&] {
            return latestBlockOf(b.port) >= 0;
        })) << b.log();
    };

    // B behind: its top two blocks cut; the push offers them and B takes them.
    {
        bool checked = false;
        for (int attempt = 0; attempt < 4 && !checked; ++attempt) {
            cutTop(b.dir.path(), 2);
            const std::int64_t behind = chain[chain.size() - 3];
            startAThenB();
            const std::string got = a.run("sync", "    pushed blocks: ");
            if (!raced(got, behind)) {
                EXPECT_NE(got.find(head + peerReport(b.url, tip, tip, behind, tip, 2, 2)), std::string::npos) << got;
                checked = true;
            }
            a.quit();
            b.stop();
        }
        EXPECT_TRUE(checked) << "A's sync thread served B first every time";
    }

    // Equal: nothing offered by "sync"; "syncfull" offers the whole chain,
    // all taken as already stored. "recover" and "requestblock" with B.
    ASSERT_TRUE(a.start({"--peer", b.url})) << a.process->output();
    b.start();
    ASSERT_TRUE(testsupport::pollUntil(Clock::now() + std::chrono::seconds(20), [&] {
        return latestBlockOf(b.port) == tip;
    })) << b.log();
    EXPECT_NE(a.run("sync", "    pushed blocks: ").find(head + peerReport(b.url, tip, tip, tip, tip, 0, 0)),
              std::string::npos);
    EXPECT_NE(a.run("syncfull", "    pushed blocks: ")
                  .find(fullHead + peerReport(b.url, tip, tip, tip, tip, chain.size(), chain.size())),
              std::string::npos);
    EXPECT_NE(a.run("recover", "  fork variants after: ").find(recoverReport(tip, true)), std::string::npos);
    EXPECT_NE(a.run("requestblock", " id: ").find(" Request block... \n id: " + std::to_string(tip) + "\n"),
              std::string::npos);
    EXPECT_NE(a.run("repairchain", "  connected latest after: ")
                  .find(" Chain repair:\n  connected latest before: " + std::to_string(tip) +
                        "\n  connected latest after: " + std::to_string(tip) + "\n"),
              std::string::npos);
    a.quit();
    b.stop();

    // B ahead: A's top two blocks cut while B is down; the pull brings A to
    // B's tip, then the whole chain is offered back.
    {
        bool checked = false;
        for (int attempt = 0; attempt < 4 && !checked; ++attempt) {
            cutTop(a.dir.path(), 2);
            expectConsistent(a.dir.path());
            const std::int64_t behind = chain[chain.size() - 3];
            startAThenB();
            const std::string got = a.run("syncfull", "    pushed blocks: ");
            if (got.find("    local latest: " + std::to_string(behind) + " -> ") != std::string::npos) {
                EXPECT_NE(got.find(fullHead + peerReport(b.url, behind, tip, tip, tip, chain.size(), chain.size())),
                          std::string::npos)
                    << got;
                checked = true;
            }
            a.quit();
            b.stop();
            EXPECT_EQ(chainOf(a.dir.path()), chain);
        }
        EXPECT_TRUE(checked) << "A's sync thread pulled from B first every time";
    }

    // A fork switch: a branch from the block below A's tip, made with A's own
    // key at the two slots after the tip and handed to A as a peer would. Its
    // first block already wins over the tip (it ends at a later slot), so A
    // switches to it and the second extends it; "repairchain" then finds
    // nothing to change.
    ASSERT_TRUE(testsupport::pollUntil(Clock::now() + std::chrono::seconds(45),
                                       [&] { return CNetworkTime::currentSlot() > tip + 2; }));
    chaintest::TestKey creator;
    std::string network;
    inStoreOf(a.dir.path(), [&] {
        ASSERT_TRUE(CWallet::readCreatorAccount(creator.priv, creator.pub));
        network = CNetworkConfig::load(CNetworkConfig::CONFIG_FILE).network;
    });
    ASSERT_TRUE(a.start({})) << a.process->output();
    const std::vector<Block> below = CFunctions().parseBlockJson(
        testsupport::nodeApi(a.port, "GET", "/api/blocks/" + std::to_string(chain[chain.size() - 2])));
    ASSERT_EQ(below.size(), 1u);
    Block branchTip = below[0];
    std::vector<std::string> branch;
    for (std::int64_t number = tip + 1; number <= tip + 2; ++number) {
        chaintest::Record reward = chaintest::hashedRecord(
            network, std::to_string(number * 15), CFunctions::ISSUE_CURRENCY, 0, 1, 0, creator.pub, creator.pub);
        chaintest::signRecord(reward, creator);
        const Block parent = branchTip;
        branchTip = chaintest::makeBlock(number, &parent, creator, {reward});
        branchTip.network = network;
        chaintest::sealBlock(branchTip, creator);
        branch.push_back(branchTip.hash);
        EXPECT_FALSE(
            testsupport::nodeApi(a.port, "POST", "/api/blocks/submit", CFunctions().blockJSON(branchTip)).empty());
    }
    ASSERT_TRUE(testsupport::pollUntil(Clock::now() + std::chrono::seconds(20), [&] {
        return latestBlockOf(a.port) == branchTip.number;
    })) << a.process->output();
    const std::string t = std::to_string(branchTip.number);
    EXPECT_NE(a.run("repairchain", "  connected latest after: ")
                  .find(" Chain repair:\n  connected latest before: " + t + "\n  connected latest after: " + t + "\n"),
              std::string::npos);
    a.quit();
    inStoreOf(a.dir.path(), [&] {
        CBlockDB db;
        EXPECT_EQ(db.getLatestBlockHash(), branchTip.hash);
        EXPECT_EQ(db.getLastReorgInfo().new_hash, branch.front());
    });
}

}  // namespace
