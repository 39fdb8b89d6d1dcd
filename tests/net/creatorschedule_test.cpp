// The creator schedule, the best-peer choice with its re-probe interval, and
// block-creation readiness, against scripted peers on an injected clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <functional>
#include <set>
#include <thread>

#include "chain/store/blockdb.h"
#include "chain/rules/selector.h"
#include "net/peerhttp.h"
#include "support/peerfixture.h"

namespace {

using chaintest::Block;
using peertest::Status;
using peertest::statusJson;
using peertest::StatusPeers;

class CreatorScheduleTest : public peertest::PeerClientTest {
protected:
    // A good status of a peer with this tip and key.
    static std::string peerAt(const std::vector<Block>& chain, std::int64_t tip, const std::string& hash,
                              const std::string& key = "") {
        return statusJson(chain.front().number, chain.front().hash, tip, hash, 1, 2, "yes", key);
    }
    // Polls done every 20 ms until it holds or timeoutMs has passed.
    static bool pollFor(int timeoutMs, const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return done();
    }
    // Moves the injected clock past the re-probe interval.
    static void later(std::int64_t seconds = 10) { peertest::setLocalNow(peertest::localNowForTest() + seconds); }
};

TEST_F(CreatorScheduleTest, ScheduleBounds) {
    EXPECT_TRUE(CLocalPeerClient::getUpcomingCreatorSchedule(20).empty());  // no chain
    peertest::storeChain(peertest::validChain(3));
    EXPECT_TRUE(CLocalPeerClient::getUpcomingCreatorSchedule(0).empty());
    EXPECT_TRUE(CLocalPeerClient::getUpcomingCreatorSchedule(-3).empty());
    const auto slots = CLocalPeerClient::getUpcomingCreatorSchedule(500);
    ASSERT_EQ(slots.size(), 200u);
    for (std::size_t i = 0; i < slots.size(); ++i) EXPECT_EQ(slots[i].block_id, now + static_cast<std::int64_t>(i));
}

TEST_F(CreatorScheduleTest, EpochBordersAndCreatorPeers) {
    // A chain whose first block lies 250 slots back, so the next 200 slots
    // cross two epoch borders.
    std::vector<Block> chain = peertest::validChain(1, 250);
    chain.push_back(peertest::validChild(chain.back(), now - 160));
    chain.push_back(peertest::validChild(chain.back(), now - 5));
    peertest::storeChain(chain);
    const std::string creator = chaintest::testKey(0).pub;

    StatusPeers peers;
    peers.set("/b", peerAt(chain, chain.back().number, chain.back().hash, creator));
    peers.set("/a", peerAt(chain, chain.back().number, chain.back().hash, creator));
    peers.set("/c", peerAt(chain, chain.back().number, chain.back().hash, "03OTHER"));
    CLocalPeerClient::setPeers({peers.url("/b")});
    ASSERT_TRUE(CLocalPeerClient::addVerifiedPeer(peers.url("/a"), false));
    ASSERT_TRUE(CLocalPeerClient::addVerifiedPeer(peers.url("/c"), false));
    CLocalPeerClient::getPeerLatestBlockId(peers.url("/b"));

    const auto slots = CLocalPeerClient::getUpcomingCreatorSchedule(200);
    ASSERT_EQ(slots.size(), 200u);
    std::set<std::int64_t> boundaries;
    for (const auto& slot : slots) {
        const std::int64_t boundary = CSelector::getSelectionBoundaryBlock(slot.block_id, chain.front().number);
        EXPECT_EQ(slot.selection_boundary_block, boundary);
        boundaries.insert(boundary);
        // The checkpoint is the last block at or below the boundary.
        const Block* checkpoint = nullptr;
        for (const Block& b : chain)
            if (b.number <= boundary) checkpoint = &b;
        ASSERT_NE(checkpoint, nullptr);
        EXPECT_EQ(slot.selection_checkpoint_block, checkpoint->number) << slot.block_id;
        EXPECT_EQ(slot.selection_checkpoint_hash, checkpoint->hash) << slot.block_id;
        EXPECT_EQ(slot.creator_key, creator);
        // Two peers of the creator's key: the one that sorts first.
        EXPECT_EQ(slot.creator_peer_url, std::min(peers.url("/a"), peers.url("/b")));
    }
    EXPECT_GE(boundaries.size(), 2u);
    EXPECT_EQ(CLocalPeerClient::getPriorityPeersForUpcomingCreators(30),
              std::vector<std::string>{std::min(peers.url("/a"), peers.url("/b"))});

    // A creator peer skipped for its score, or unreachable, is not named.
    for (int i = 0; i < 7; ++i) CLocalPeerClient::notePeerFailure(peers.url("/a"), "down");
    EXPECT_EQ(CLocalPeerClient::getUpcomingCreatorSchedule(1).at(0).creator_peer_url, peers.url("/b"));
    peers.set("/b", peerAt(chain, -1, "", creator));
    CLocalPeerClient::getPeerLatestBlockId(peers.url("/b"));
    EXPECT_EQ(CLocalPeerClient::getUpcomingCreatorSchedule(1).at(0).creator_peer_url, "");
    EXPECT_TRUE(CLocalPeerClient::getPriorityPeersForUpcomingCreators(30).empty());
}

TEST_F(CreatorScheduleTest, Readiness) {
    std::string reason;
    EXPECT_TRUE(CLocalPeerClient::canCreateBlocks(reason));  // no peers
    EXPECT_EQ(reason, "ok");

    // A chain with a gap just before its tip: the gap number has no block.
    std::vector<Block> chain = peertest::validChain(5, 10);
    chain.push_back(peertest::validChild(chain.back(), chain.back().number + 2));
    const Block& tip = chain.back();
    const Block& inner = chain[2];
    StatusPeers peers;
    peers.set("/p", peerAt(chain, tip.number, tip.hash));
    CLocalPeerClient::setPeers({peers.url("/p")});
    EXPECT_FALSE(CLocalPeerClient::canCreateBlocks(reason));
    EXPECT_EQ(reason, "local chain is empty");
    peertest::storeChain(chain);

    const struct {
        std::string status;
        bool ready;
        const char* reason;
    } cases[] = {
        {peerAt(chain, tip.number, tip.hash), true, "ok"},
        {peerAt(chain, tip.number + 1, "t+1"), false, "behind peer latest block"},
        {peerAt(chain, inner.number, inner.hash), true, "ok"},  // local chain longer, holding the peer's tip
        {peerAt(chain, inner.number, "another"), false, "peer chain hash mismatch"},
        {peerAt(chain, tip.number - 1, "in the gap"), false, "peer chain hash mismatch"},
        {peerAt(chain, inner.number, ""), true, "ok"},
        {statusJson(chain.front().number, chain.front().hash, tip.number, tip.hash, 1, 3), false,
         "no compatible peer tip"},
        {statusJson(chain.front().number, chain.front().hash, tip.number, tip.hash, 1, 2, "no"), false,
         "no compatible peer tip"},
    };
    for (const auto& c : cases) {
        later();
        peers.set("/p", c.status);
        EXPECT_EQ(CLocalPeerClient::canCreateBlocks(reason), c.ready) << c.status;
        EXPECT_EQ(reason, c.reason) << c.status;
    }
    later();
    peers.set("/p", peerAt(chain, tip.number, tip.hash));
    EXPECT_TRUE(CLocalPeerClient::isSyncedWithPeers());
    EXPECT_EQ(CLocalPeerClient::getBestPeerLatestBlockId(), tip.number);
    EXPECT_EQ(CLocalPeerClient::getBestPeerLatestBlockHash(), tip.hash);
}

// A peer learned from the network counts for readiness only while it
// answers: one that goes silent (accepts and never answers) or stops is
// re-probed on a background thread, never on the caller's, and then left
// out; a peer the operator named still pauses block creation when it fails.
TEST_F(CreatorScheduleTest, ReadinessLeavesOutLearnedPeersThatStopAnswering) {
    CPeerHttp::setLimits(CPeerHttp::limits{500, 1000, 1 << 20});
    const std::vector<Block> chain = peertest::validChain(4);
    peertest::storeChain(chain);
    const Block& tip = chain.back();
    std::atomic<bool> silent{false};
    peertest::ScriptedPeer learned([&](const peertest::PeerRequest&) {
        peertest::PeerAnswer a = peertest::answer(peerAt(chain, tip.number, tip.hash));
        if (silent) a.delayMs = 30000;
        return a;
    });
    auto stopped = std::make_unique<peertest::ScriptedPeer>(
        [&](const peertest::PeerRequest&) { return peertest::answer(peerAt(chain, tip.number, tip.hash)); });
    ASSERT_TRUE(CLocalPeerClient::addVerifiedPeer(learned.url(), true));
    const std::string stoppedUrl = stopped->url();
    ASSERT_TRUE(CLocalPeerClient::addVerifiedPeer(stoppedUrl, true, CLocalPeerClient::peer_origin::peer_list));
    EXPECT_EQ(entry(learned.url()).origin, CLocalPeerClient::peer_origin::announced);
    EXPECT_EQ(entry(stoppedUrl).origin, CLocalPeerClient::peer_origin::peer_list);
    std::string reason;
    EXPECT_TRUE(CLocalPeerClient::canCreateBlocks(reason));
    EXPECT_EQ(reason, "ok");

    // While it answers, a learned peer counts like any other.
    later();
    learned.setScript(
        [&](const peertest::PeerRequest&) { return peertest::answer(peerAt(chain, tip.number + 1, "t")); });
    CLocalPeerClient::canCreateBlocks(reason);  // starts the re-probes
    ASSERT_TRUE(pollFor(5000, [&] { return entry(learned.url()).latest_block_id == tip.number + 1; }));
    EXPECT_FALSE(CLocalPeerClient::canCreateBlocks(reason));
    EXPECT_EQ(reason, "behind peer latest block");

    // Both go quiet: one hangs, the other's port closes. No call waits for
    // them, and once their re-probes failed they count as absent.
    silent = true;
    learned.setScript([&](const peertest::PeerRequest&) {
        peertest::PeerAnswer a = peertest::answer("");
        a.delayMs = 30000;
        return a;
    });
    stopped.reset();
    for (int i = 0; i < 3; ++i) {
        later();
        const auto start = std::chrono::steady_clock::now();
        CLocalPeerClient::canCreateBlocks(reason);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300)) << i;
        ASSERT_TRUE(pollFor(5000, [&] { return !entry(learned.url()).reachable && !entry(stoppedUrl).reachable; }));
    }
    EXPECT_TRUE(CLocalPeerClient::canCreateBlocks(reason));
    EXPECT_EQ(reason, "ok");

    // With an operator-named peer that does not answer, the node pauses.
    const std::vector<std::string> cachedBefore = CLocalPeerClient::getPeers();
    CLocalPeerClient::setPeers({"http://127.0.0.1:1"});
    EXPECT_EQ(CLocalPeerClient::getPeers().size(), 1u + cachedBefore.size()) << "the learned peers come from the cache";
    EXPECT_EQ(entry(learned.url()).origin, CLocalPeerClient::peer_origin::announced);
    EXPECT_EQ(entry(stoppedUrl).origin, CLocalPeerClient::peer_origin::peer_list);
    EXPECT_FALSE(CLocalPeerClient::canCreateBlocks(reason));
    EXPECT_EQ(reason, "no compatible peer tip");
}

TEST_F(CreatorScheduleTest, BestPeerAndReProbeInterval) {
    const std::vector<Block> chain = peertest::validChain(3);
    StatusPeers peers;
    peers.set("/low", peerAt(chain, 100, "h100"));
    peers.set("/high", peerAt(chain, 100, "h100b"));
    CLocalPeerClient::setPeers({peers.url("/low"), peers.url("/high"), peers.url("/dead")});
    CLocalPeerClient::getBestPeerStatus();
    EXPECT_EQ(peers.peer().lines().size(), 3u);  // each probed once
    for (int i = 0; i < 5; ++i) CLocalPeerClient::notePeerSuccess(peers.url("/high"));

    // 9 s later nothing is probed again; the dead peer neither, though its
    // last probe got no answer. Equal tips: the higher score wins.
    later(9);
    peers.peer().clearRequests();
    EXPECT_EQ(CLocalPeerClient::getBestPeerStatus().url, peers.url("/high"));
    EXPECT_TRUE(peers.peer().lines().empty());
    later(1);
    peers.set("/low", peerAt(chain, 101, "h101"));
    // A higher tip wins whatever the scores.
    EXPECT_EQ(CLocalPeerClient::getBestPeerStatus().url, peers.url("/low"));
    EXPECT_EQ(peers.peer().lines(),
              (std::vector<std::string>{"GET /low/api/status", "GET /high/api/status", "GET /dead/api/status"}));
    // Without any compatible peer: an empty entry.
    later();
    peers.set("/low", peerAt(chain, -1, ""));
    peers.set("/high", statusJson(chain.front().number, chain.front().hash, 100, "h", 2, 2));
    const Status none = CLocalPeerClient::getBestPeerStatus();
    EXPECT_EQ(none.url, "");
    EXPECT_EQ(none.latest_block_id, -1);
}

}  // namespace
