// The connected tip against the plain walk of the oracle and the store's own
// getConnectedLatestBlockId, on random stores compared after every change.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chain/replay/connectedtip.h"
#include "chain/store/blockdb.h"
#include "support/chainfixture.h"
#include "support/chainoracle.h"

namespace {

using namespace chaintest;
using chainoracle::RandomStore;

class ConnectedTipTest : public ChainStoreTest {};

void expectMatchesWalk() {
    CBlockDB db;
    const std::vector<Block> walk = chainoracle::walk(false);
    const CConnectedTip::tip got = CConnectedTip::current(db);
    const std::int64_t want = db.getFirstBlockId() < 0 ? -1 : walk.empty() ? -1 : walk.back().number;
    EXPECT_EQ(got.number, want);
    EXPECT_EQ(got.blockCount, static_cast<std::int64_t>(walk.size()));
    EXPECT_EQ(db.getConnectedLatestBlockId(), want);
}

// The blocks after a number, with the bound on the walk's length and on the
// blocks read whole, against the plain walk.
void expectBlocksAfterMatchWalk() {
    CBlockDB db;
    const std::vector<Block> walk = chainoracle::walk(false);
    std::vector<std::int64_t> afters = {-1};
    for (std::size_t i = 0; i < walk.size(); i += 1 + walk.size() / 4) afters.push_back(walk[i].number);
    if (!walk.empty()) afters.push_back(walk.back().number);
    for (const std::int64_t after : afters) {
        for (const std::int64_t maxBlocks : {std::int64_t(0), std::int64_t(3)}) {
            const std::size_t keep = 2;
            std::vector<std::string> want;
            std::int64_t wantCount = 0;
            for (std::size_t i = 0; i < walk.size() && (maxBlocks == 0 || static_cast<std::int64_t>(i) < maxBlocks);
                 ++i) {
                if (walk[i].number <= after) continue;
                ++wantCount;
                if (want.size() < keep) want.push_back(CFunctions().blockJSON(walk[i]));
            }
            std::int64_t count = -1;
            std::vector<std::string> got;
            for (const Block& b : CConnectedTip::blocksAfter(db, after, keep, maxBlocks, count))
                got.push_back(CFunctions().blockJSON(b));
            EXPECT_EQ(count, wantCount) << "after " << after << " max " << maxBlocks;
            EXPECT_EQ(got, want) << "after " << after << " max " << maxBlocks;
        }
    }
}

TEST_F(ConnectedTipTest, MatchesThePlainWalkAfterEveryChange) {
    RandomStore::run(11, 16, 40, [](const RandomStore&) {
        expectMatchesWalk();
        expectBlocksAfterMatchWalk();
    });
}

TEST_F(ConnectedTipTest, WritesTheConnectedLatestKey) {
    CBlockDB db;
    EXPECT_EQ(CConnectedTip::current(db).number, -1);
    EXPECT_EQ(storeDump().count(CBlockDB::chainMetaKey("connected_latest")), 0u);
    putChain({10, 25, 40});
    // The tip keys name 40; the walk goes on past them when links lead on.
    const CConnectedTip::tip tip = CConnectedTip::current(db);
    EXPECT_EQ(tip.number, 40);
    EXPECT_EQ(tip.blockCount, 3);
    EXPECT_EQ(storeDump()[CBlockDB::chainMetaKey("connected_latest")], "40");
    // The first block number set, its block missing: -1, written.
    writeRaw({{CBlockDB::chainMetaKey("first_block"), "5"}});
    EXPECT_EQ(CConnectedTip::current(db).number, -1);
    EXPECT_EQ(storeDump()[CBlockDB::chainMetaKey("connected_latest")], "-1");
}

}  // namespace
