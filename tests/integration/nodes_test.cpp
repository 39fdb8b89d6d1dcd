// Three node programs keep one chain over loopback, each in a directory of
// its own: A creates a new network, B and C follow it with "--peer" A. A's
// blocks reach both with the same hashes, A's block handoff reaches them, a
// node killed with SIGKILL and started again catches up, a record submitted
// to C ends up in a block, and the followers' clocks agree with A's. The
// nodes wait for real 15-second slots.
#include "ledger/functions.h"
#include "support/chainfixture.h"
#include "support/loopbackclient.h"
#include "support/nodeprocess.h"
#include "support/polluntil.h"
#include "support/workdir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace {

using testsupport::NodeProcess;
using Block = CFunctions::block_structure;
using Clock = std::chrono::steady_clock;

// A node's whole chain from its first block along its next-block links.
std::vector<Block> chainOf(unsigned short port) {
    std::vector<Block> chain = CFunctions().parseBlockJson(testsupport::nodeApi(port, "GET", "/api/blocks/first"));
    if (chain.size() != 1 || chain[0].number <= 0) return {};
    for (int batch = 0; batch < 20; ++batch) {
        const std::vector<Block> more = CFunctions().parseBlockJson(
            testsupport::nodeApi(port, "GET", "/api/blocks/batch-after-hash/" + chain.back().hash + "/500"));
        if (more.empty()) break;
        chain.insert(chain.end(), more.begin(), more.end());
    }
    return chain;
}

// The offset that puts network time 13 seconds into a slot, so the next
// slot begins 2 seconds after start-up, moved 8 slots ahead of local time:
// a follower whose clock did not follow A's would take A's tip for a block
// from the future and refuse it.
std::string leaderOffset() {
    const long now = static_cast<long>(std::time(nullptr));
    return std::to_string(13 - now % 15 + 8 * 15);
}

struct Node : testsupport::TestNode {
    explicit Node(const std::string& tag) : TestNode("varnel-nodes-", tag) {}
};

// Holds when `follower`'s chain begins with the first `count` blocks of
// `leader`'s chain, block for block with the same hashes.
bool holdsChainOf(const std::vector<Block>& leader, std::size_t count, unsigned short follower) {
    if (leader.size() < count) return false;
    const std::vector<Block> mine = chainOf(follower);
    if (mine.size() < count) return false;
    for (std::size_t i = 0; i < count; ++i)
        if (mine[i].hash != leader[i].hash) return false;
    return true;
}

TEST(NodesEndToEnd, ThreeNodesKeepOneChain) {
    const Clock::time_point testEnd = Clock::now() + std::chrono::seconds(225);
    Node a("a"), b("b"), c("c");
    a.args = {"genesis", "trio", "--node-port", std::to_string(a.port), "--public-url", a.url, "--headless"};
    a.env = {{"HOME", a.dir.path()}, {"VARNEL_NETWORK_TIME_OFFSET", leaderOffset()}};
    for (Node* n : {&b, &c}) {
        n->args = {"--node-port", std::to_string(n->port), "--public-url", n->url, "--peer", a.url, "--headless"};
        n->env = {{"HOME", n->dir.path()}, {"VARNEL_NETWORK_TIME_OFFSET", ""}};
    }

    a.start();
    ASSERT_TRUE(a.process->waitForOutput(" Headless mode.          [on] \n")) << a.log();
    ASSERT_TRUE(
        testsupport::pollUntil(Clock::now() + std::chrono::seconds(30), [&] { return chainOf(a.port).size() >= 2; }))
        << "A makes the genesis and a first block\n"
        << a.log();

    b.start();
    c.start();
    for (Node* n : {&b, &c}) {
        ASSERT_TRUE(n->process->waitForOutput(" Local peer sync.        1 peer(s)\n")) << n->log();
        EXPECT_NE(n->process->output().find(" Peer source: " + a.url + "\n"), std::string::npos) << n->log();
        EXPECT_NE(n->process->output().find(" Public peer mode.       [off]\n"), std::string::npos) << n->log();
    }

    // A's blocks reach both followers with the same hashes, also one that A
    // makes after they came up.
    std::vector<Block> leader = chainOf(a.port);
    const std::size_t startLength = leader.size();
    for (Node* n : {&b, &c})
        ASSERT_TRUE(testsupport::pollUntil(Clock::now() + std::chrono::seconds(40), [&] {
            return holdsChainOf(leader, startLength, n->port);
        })) << n->log();
    ASSERT_TRUE(testsupport::pollUntil(Clock::now() + std::chrono::seconds(35), [&] {
        leader = chainOf(a.port);
        return leader.size() > startLength;
    })) << a.log();
    for (Node* n : {&b, &c})
        ASSERT_TRUE(testsupport::pollUntil(Clock::now() + std::chrono::seconds(30), [&] {
            return holdsChainOf(leader, leader.size(), n->port);
        })) << n->log();

    // A record submitted to C: a transfer of A's (the only key with funds)
    // to C's key, with A's next nonce.
    const chaintest::TestKey payer{a.privateKey(), a.publicKey()};
    ASSERT_EQ(payer.pub.size(), 66u);
    const std::int64_t now =
        std::stoll(testsupport::jsonField(testsupport::nodeApi(a.port, "GET", "/api/time"), "epoch"));
    const CFunctions::record_structure transfer =
        chaintest::makeRecord(CFunctions::TRANSFER_CURRENCY, payer, c.publicKey(), 0.25, 0, 1, now);
    ASSERT_EQ(testsupport::nodeApi(c.port, "POST", "/api/records/submit", CFunctions().recordJSON(transfer)),
              "accepted");

    // B is killed and misses at least one of A's blocks.
    const std::size_t beforeKill = chainOf(a.port).size();
    b.process->signal(SIGKILL);
    ASSERT_NE(b.process->waitExit(10000), -1);
    ASSERT_TRUE(testsupport::pollUntil(Clock::now() + std::chrono::seconds(35), [&] {
        return chainOf(a.port).size() > beforeKill;
    })) << a.log();
    b.start();

    // The transfer reaches a block on A's chain, and every node holds it.
    auto holdsTransfer = [&](const std::vector<Block>& chain) {
        for (const Block& block : chain)
            for (const auto& r : block.records)
                if (r.hash == transfer.hash) return true;
        return false;
    };
    ASSERT_TRUE(testsupport::pollUntil(Clock::now() + std::chrono::seconds(90),
                                       [&] {
                                           leader = chainOf(a.port);
                                           return holdsTransfer(leader);
                                       }))
        << a.log() << c.log();
    for (Node* n : {&b, &c})
        ASSERT_TRUE(testsupport::pollUntil(Clock::now() + std::chrono::seconds(40),
                                           [&] { return holdsChainOf(leader, leader.size(), n->port); }))
            << "the restarted B catches up; C follows\n"
            << n->log();

    // A's signed handoff of one of its blocks has reached both followers.
    for (Node* n : {&b, &c})
        EXPECT_TRUE(testsupport::pollUntil(Clock::now() + std::chrono::seconds(40), [&] {
            const std::string latest = testsupport::nodeApi(n->port, "GET", "/api/handoff/latest");
            const std::string hash = testsupport::jsonField(latest, "block_hash");
            for (const Block& block : chainOf(a.port))
                if (!hash.empty() && block.hash == hash) return testsupport::jsonField(latest, "block_known") == "yes";
            return false;
        })) << n->log();

    // The followers took A's clock: their network times agree with A's.
    const std::int64_t offsetA =
        std::stoll(testsupport::jsonField(testsupport::nodeApi(a.port, "GET", "/api/time"), "offset"));
    EXPECT_GE(std::llabs(offsetA), 100) << "A runs well ahead of local time";
    for (Node* n : {&b, &c}) {
        const std::string time = testsupport::nodeApi(n->port, "GET", "/api/time");
        ASSERT_FALSE(testsupport::jsonField(time, "offset").empty()) << time;
        EXPECT_LE(std::llabs(std::stoll(testsupport::jsonField(time, "offset")) - offsetA), 2)
            << n->name << ": " << time;
        const std::string status = testsupport::nodeApi(n->port, "GET", "/api/status");
        EXPECT_EQ(testsupport::jsonField(status, "latest_block_hash"), chainOf(n->port).back().hash) << status;
    }
    EXPECT_LT(Clock::now(), testEnd) << "the whole run stays within its time";

    for (Node* n : {&a, &b, &c}) {
        n->process->signal(SIGTERM);
        const int status = n->process->waitExit(10000);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << n->log();
    }
}

// How many times the log names a block that was stored already.
std::size_t duplicateLines(const std::string& log) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = log.find("FYI block hash allready exists... ", at)) != std::string::npos; ++at) ++n;
    return n;
}

// A genesis node with two followers for two minutes: the followers' pushes
// offer it nothing it holds, and a block that reaches it again (gossip from
// both followers) is logged once, so its log never holds more duplicate-block
// lines than blocks.
TEST(NodesEndToEnd, TwoFollowersRepeatNoDuplicateBlockLine) {
    Node a("dup-a"), b("dup-b"), c("dup-c");
    a.args = {"genesis", "dups", "--node-port", std::to_string(a.port), "--public-url", a.url, "--headless"};
    a.env = {{"HOME", a.dir.path()}, {"VARNEL_NETWORK_TIME_OFFSET", ""}};
    a.start();
    ASSERT_TRUE(a.process->waitForOutput(" Headless mode.          [on] \n")) << a.log();
    ASSERT_TRUE(testsupport::pollUntil(Clock::now() + std::chrono::seconds(30), [&] {
        return !chainOf(a.port).empty();
    })) << a.log();
    for (Node* n : {&b, &c}) {
        testsupport::spit(n->dir.path() + "/varnel.conf", testsupport::slurp(a.dir.path() + "/varnel.conf"));
        n->args = {"--node-port", std::to_string(n->port), "--public-url", n->url, "--peer", a.url, "--headless"};
        n->env = {{"HOME", n->dir.path()}, {"VARNEL_NETWORK_TIME_OFFSET", ""}};
        n->start();
    }
    // Two minutes, watched all along: the poll ends early only on a fault.
    std::size_t blocks = 0, lines = 0;
    const bool flooded = testsupport::pollUntil(Clock::now() + std::chrono::seconds(120), [&] {
        lines = duplicateLines(a.logFile());
        blocks = chainOf(a.port).size();
        return blocks > 0 && lines > blocks;
    });
    EXPECT_FALSE(flooded) << lines << " duplicate-block lines for " << blocks << " blocks";
    EXPECT_GE(blocks, 5u) << a.log();
    const std::vector<Block> leader = chainOf(a.port);
    for (Node* n : {&b, &c})
        EXPECT_TRUE(testsupport::pollUntil(Clock::now() + std::chrono::seconds(30), [&] {
            return holdsChainOf(leader, leader.size(), n->port);
        })) << n->log();
    for (Node* n : {&a, &b, &c}) {
        n->process->signal(SIGTERM);
        const int status = n->process->waitExit(10000);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << n->log();
    }
}

}  // namespace
