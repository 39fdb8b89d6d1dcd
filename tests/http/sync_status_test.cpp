// Sync state against the peers: the connected block count along the stored
// links, the best peer picks, whether the local chain matches a peer's tip,
// and the progress percent.
#include "http/api/sync_status.h"

#include <gtest/gtest.h>

#include "support/chainfixture.h"

using namespace http::server3;
using Status = CLocalPeerClient::peer_status;

namespace {

// A peer status; usable means reachable and on this genesis.
Status peer(const std::string& url, std::int64_t latest, bool usable = true, bool compatible = true,
            const std::string& hash = "h") {
    Status s = CLocalPeerClient::emptyPeerStatus(url);
    s.latest_block_id = latest;
    s.latest_block_hash = hash;
    s.reachable = s.genesis_match = usable;
    s.rules_compatible = compatible;
    return s;
}

class SyncStatusTest : public chaintest::ChainStoreTest {};

TEST_F(SyncStatusTest, ConnectedBlockCountFollowsTheLinksUpToTheTip) {
    CBlockDB db;
    EXPECT_EQ(connected_block_count(db), 0);
    const std::vector<chaintest::Block> chain = chaintest::putChain({10, 12, 13, 17, 20});
    db.setFirstBlockId(10);
    struct Case {
        std::int64_t latest, count;
    };
    // The tip ends the count; so does the end of the links when the tip
    // number is not on them.
    for (const Case c : {Case{20, 5}, Case{13, 3}, Case{10, 1}, Case{15, 5}, Case{99, 5}}) {
        db.setLatestBlockId(c.latest);
        EXPECT_EQ(connected_block_count(db), c.count) << "tip " << c.latest;
    }
    db.setLatestBlockId(-1);
    EXPECT_EQ(connected_block_count(db), 0);
}

TEST(SyncStatus, BestPeers) {
    const std::vector<Status> statuses = {
        peer("a", 50), peer("b", 70), peer("c", 70), peer("d", 90, true, false), peer("e", 100, false),
    };
    EXPECT_EQ(best_peer_latest_block_id(statuses), 90);  // rules are not asked for here
    Status best;
    ASSERT_TRUE(best_peer_status(statuses, best));
    EXPECT_EQ(best.url, "b");  // the first of the highest compatible tips

    Status untouched = peer("keep", 1);
    EXPECT_FALSE(best_peer_status({peer("d", 90, true, false), peer("e", 100, false)}, untouched));
    EXPECT_EQ(untouched.url, "keep");
    EXPECT_EQ(best_peer_latest_block_id({peer("e", 100, false)}), -1);
    EXPECT_EQ(best_peer_latest_block_id({}), -1);
}

TEST_F(SyncStatusTest, LocalChainAgainstThePeersTip) {
    CBlockDB db;
    const std::vector<chaintest::Block> chain = chaintest::putChain({10, 12, 14});
    db.setFirstBlockId(10);
    const std::string h12 = chain[1].hash;
    struct Case {
        const char* what;
        Status best;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"no tip", peer("p", -1, true, true, h12), true},
        {"no tip hash", peer("p", 12, true, true, ""), true},
        {"ahead: not comparable yet", peer("p", 20, true, true, "x"), true},
        {"same block", peer("p", 12, true, true, h12), true},
        {"another block there", peer("p", 12, true, true, chain[2].hash), false},
        {"a number the chain skips", peer("p", 11, true, true, h12), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(local_chain_matches_peer(db, c.best), c.matches);
        // Synced when the best peer's tip is reached and matches.
        EXPECT_EQ(synced_with_peer_latest(db, 14, {c.best}), c.matches && c.best.latest_block_id <= 14);
    }
    EXPECT_FALSE(synced_with_peer_latest(db, 11, {peer("p", 12, true, true, h12)}));  // tip not reached
    // No best peer: synced only without any peer.
    EXPECT_TRUE(synced_with_peer_latest(db, 14, {}));
    EXPECT_FALSE(synced_with_peer_latest(db, 14, {peer("p", 12, false, true, h12)}));
}

TEST(SyncStatus, ProgressPercent) {
    struct Case {
        std::int64_t first, latest;
        std::vector<Status> peers;
        double percent;
    };
    const std::vector<Case> cases = {
        {10, 60, {peer("a", 110)}, 50},
        {10, 60, {peer("a", 110, false)}, 100},  // no usable peer
        {10, 60, {}, 100},
        {10, 60, {peer("a", 70), peer("b", 210)}, 25},
        {10, 200, {peer("a", 110)}, 100},  // ahead of every peer
        {10, -1, {peer("a", 110)}, 0},     // empty chain
        {-1, 60, {peer("a", 110)}, 100},   // no first block
        {60, 60, {peer("a", 110)}, 0},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(sync_progress_percent(c.first, c.latest, c.peers), c.percent) << c.first << " " << c.latest;
}

}  // namespace
