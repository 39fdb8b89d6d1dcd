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

TEST_F(ConnectedTipTest, MatchesThePlainWalkAfterEveryChange) {
    RandomStore::run(11, 16, 40, [](const RandomStore&) { expectMatchesWalk(); });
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
