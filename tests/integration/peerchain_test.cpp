// Two nodes, two processes, two stores: a chain of 2,000 blocks on one node
// reaches the other over the API routes, by pull and by push, with the same
// hashes; a stop during a long pull ends it within 1.5 s; and a follower
// whose disk fills during the pull says so in its status.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "chain/store/blockdb.h"
#include "net/peerhttp.h"
#include "net/peerreplies.h"
#include "support/chainnode.h"
#include "support/nodeprocess.h"
#include "support/peerfixture.h"
#include "support/polluntil.h"
#include "support/shellcommand.h"

namespace {

using chaintest::Block;
using Clock = std::chrono::steady_clock;

TEST(ChainNode, Serve) {
    if (!peertest::serveChainNodeWhenAsked()) GTEST_SKIP() << "run by ChainNodeProcess";
}

class PeerChainTest : public peertest::PeerClientTest {
protected:
    static void SetUpTestSuite() { chain_ = new std::vector<Block>(peertest::validChain(2000)); }
    static void TearDownTestSuite() {
        delete chain_;
        chain_ = nullptr;
    }
    static const std::vector<Block>& chain() { return *chain_; }

    // The local canonical chain, first block first.
    static std::vector<std::string> localHashes() {
        CBlockDB db;
        std::vector<std::string> hashes;
        Block cur = db.getBlock(db.getFirstBlockId());
        while (cur.number > 0 && hashes.size() < 10000) {
            hashes.push_back(cur.hash);
            Block next = db.getNextBlock(cur);
            if (next.number <= cur.number) break;
            cur = next;
        }
        return hashes;
    }
    // A node's canonical chain read over its batch route.
    static std::vector<std::string> remoteHashes(const std::string& url) {
        const std::string first = CPeerHttp::get(url + "/api/blocks/first");
        std::vector<Block> blocks = CPeerReplies::readBlocks(first);
        if (blocks.empty()) return {};
        std::vector<std::string> hashes = {blocks[0].hash};
        for (int requests = 0; requests < 20; ++requests) {
            blocks = CPeerReplies::readBlocks(
                CPeerHttp::get(url + "/api/blocks/batch-after-hash/" + hashes.back() + "/250"));
            if (blocks.empty()) break;
            for (const Block& b : blocks) hashes.push_back(b.hash);
        }
        return hashes;
    }
    static std::vector<std::string> chainHashes() {
        std::vector<std::string> hashes;
        for (const Block& b : chain()) hashes.push_back(b.hash);
        return hashes;
    }

private:
    static std::vector<Block>* chain_;
};

std::vector<Block>* PeerChainTest::chain_ = nullptr;

TEST_F(PeerChainTest, TwoThousandBlocksArriveByPull) {
    peertest::ChainNodeProcess node("ChainNode.Serve", chain());
    ASSERT_FALSE(node.url().empty());
    ASSERT_EQ(remoteHashes(node.url()), chainHashes());
    CLocalPeerClient::setPeers({node.url()});
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    int calls = 0;
    while (CBlockDB().getLatestBlockId() < chain().back().number && Clock::now() < deadline && calls < 5) {
        CLocalPeerClient::syncFromPeer(node.url());
        ++calls;
    }
    EXPECT_EQ(calls, 1);  // one call takes up to 5,000 blocks
    EXPECT_EQ(localHashes(), chainHashes());
    EXPECT_TRUE(chaintest::checkStoreInvariants().empty());
    EXPECT_FALSE(CLocalPeerClient::syncFromPeer(node.url()));
}

TEST_F(PeerChainTest, TwoThousandBlocksArriveByPush) {
    peertest::ChainNodeProcess node("ChainNode.Serve", {});
    ASSERT_FALSE(node.url().empty());
    chaintest::putBlocks(chain());
    CLocalPeerClient::setPeers({node.url()});
    // Each push offers the 200 blocks after the peer's tip (the first one
    // the first 200 blocks: the empty peer has no tip).
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    int pushes = 0;
    std::int64_t remoteTip = -1;
    while (remoteTip < chain().back().number && Clock::now() < deadline && pushes < 40) {
        const CLocalPeerClient::push_result r = CLocalPeerClient::pushToPeerDetailed(node.url());
        ++pushes;
        ASSERT_EQ(r.failed_block, -1) << r.response;
        ASSERT_GT(r.pushed_blocks, 0);
        remoteTip = CPeerReplies::latestBlockFromStatus(CPeerHttp::get(node.url() + "/api/status"));
    }
    EXPECT_EQ(remoteTip, chain().back().number);
    EXPECT_EQ(remoteHashes(node.url()), chainHashes());
    // A peer in step holds our tip: it is offered nothing.
    const CLocalPeerClient::push_result again = CLocalPeerClient::pushToPeerDetailed(node.url());
    EXPECT_EQ(again.candidate_blocks, 0);
    EXPECT_EQ(again.pushed_blocks, 0);
    EXPECT_EQ(pushes, 10);
}

TEST_F(PeerChainTest, AStopDuringALongPullReturnsWithinOneAndAHalfSeconds) {
    peertest::ChainNodeProcess node("ChainNode.Serve", chain());
    ASSERT_FALSE(node.url().empty());
    CLocalPeerClient::setPeers({node.url()});
    auto pull = std::async(std::launch::async, [&] { return CLocalPeerClient::syncFromPeer(node.url()); });
    // Waits until the pull is well under way.
    const auto until = Clock::now() + std::chrono::seconds(60);
    const std::int64_t target = chain()[300].number;
    while (CBlockDB().getLatestBlockId() < target && Clock::now() < until &&
           pull.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {}
    ASSERT_GE(CBlockDB().getLatestBlockId(), target);
    const auto start = Clock::now();
    CLocalPeerClient::stop();
    ASSERT_EQ(pull.wait_for(std::chrono::milliseconds(1500)), std::future_status::ready);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_TRUE(pull.get());
    // It really was cut short, and what it stored is consistent.
    EXPECT_LT(CBlockDB().getLatestBlockId(), chain().back().number);
    EXPECT_TRUE(chaintest::checkStoreInvariants().empty());
}

// A real follower whose store lies on a small filesystem that fills while it
// pulls: the failed write is logged once and is the sync's reason in its
// status. The filesystem is a tmpfs mounted over the follower's "blockdb"
// in a mount namespace of its own, which nothing outside it sees.
TEST_F(PeerChainTest, AFullDiskIsTheSyncReasonInTheStatus) {
    const std::vector<std::string> privateMount = {"unshare", "-m", "-r", "--propagation", "private", "sh", "-c"};
    {
        testsupport::TempDir probe("varnel-tmpfs");
        std::string command;
        for (const std::string& word : privateMount) command += word + " ";
        command += "'mount -t tmpfs -o size=64k tmpfs \"" + probe.path() + "\"' 2>&1";
        int mounted = -1;
        const std::string said = testsupport::runShell(command, &mounted);
        if (mounted != 0)
            GTEST_SKIP() << "this machine forbids a tmpfs in a private mount namespace (" << command << "): " << said;
    }
    peertest::ChainNodeProcess peer("ChainNode.Serve", chain());
    ASSERT_FALSE(peer.url().empty());
    testsupport::TestNode follower("varnel-fulldisk-", "follower");
    std::filesystem::create_directory(follower.dir.path() + "/blockdb");
    follower.wrapper = privateMount;
    follower.wrapper.push_back("mount -t tmpfs -o size=256k tmpfs blockdb && exec \"$0\" \"$@\"");
    follower.args = {"--headless", "--node-port", std::to_string(follower.port), "--peer", peer.url()};
    follower.env = {{"HOME", follower.dir.path()}, {"VARNEL_NETWORK_TIME_OFFSET", ""}};
    follower.start();

    std::string status;
    const bool failed = testsupport::pollUntil(Clock::now() + std::chrono::seconds(60), [&] {
        status = testsupport::nodeApi(follower.port, "GET", "/api/status");
        return !testsupport::jsonField(status, "sync_reason").empty();
    });
    ASSERT_TRUE(failed) << status << follower.log();
    const std::string reason = testsupport::jsonField(status, "sync_reason");
    EXPECT_EQ(reason.rfind("block store write failed: IO error: ", 0), 0u) << reason;
    EXPECT_NE(reason.find("No space left on device"), std::string::npos) << reason;
    EXPECT_LT(std::stoll(testsupport::jsonField(status, "latest_block_id")), chain().back().number);
    // Later writes fail as well (each refused block is logged); the failure
    // itself is logged once.
    auto refusals = [&follower] {
        const std::string log = follower.logFile();
        std::size_t count = 0;
        for (std::size_t at = log.find("the store could not be written"); at != std::string::npos;
             at = log.find("the store could not be written", at + 1))
            ++count;
        return count;
    };
    const std::size_t before = refusals();
    ASSERT_TRUE(testsupport::pollUntil(Clock::now() + std::chrono::seconds(30), [&] { return refusals() > before; }))
        << follower.logFile();
    const std::string log = follower.logFile();
    const std::string line =
        "Block store write failed: " + reason.substr(std::string("block store write failed: ").size());
    EXPECT_NE(log.find(line + ". Nothing more is stored until a write succeeds"), std::string::npos) << log;
    EXPECT_EQ(log.find("Block store write failed: "), log.rfind("Block store write failed: ")) << log;
    follower.stop();
}

}  // namespace
