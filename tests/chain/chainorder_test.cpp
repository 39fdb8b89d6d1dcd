// The chain in order against the plain walk of the oracle, on random stores
// compared after every change: the blocks in chain order and the records of
// each type, repeated hashes included, and the record count.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chain/replay/chainorder.h"
#include "chain/store/blockdb.h"
#include "support/chainfixture.h"
#include "support/chainoracle.h"

namespace {

using namespace chaintest;
using chainoracle::RandomStore;

// Adds nothing to the store fixture; it gives these tests a suite name of their own.
class ChainOrderTest : public ChainStoreTest {};

// Compares each CChainOrder query with a fresh oracle walk of the store as it stands now, so it
// can be called after any change.
void expectMatchesWalk() {
    CBlockDB db;
    const std::vector<Block> walk = chainoracle::walk(true);
    const std::vector<CChainOrder::block_ref> blocks = CChainOrder::blocks(db);
    // The loop below indexes both lists by the walk's size, so a mismatch has to stop here. ASSERT
    // leaves this helper only, not the test that called it.
    ASSERT_EQ(blocks.size(), walk.size());
    EXPECT_EQ(CChainOrder::blockCount(db), static_cast<std::int64_t>(walk.size()));
    std::int64_t records = 0;
    for (const Block& b : walk) records += static_cast<std::int64_t>(b.records.size());
    EXPECT_EQ(CChainOrder::recordCount(db), records);
    for (std::size_t i = 0; i < walk.size(); ++i) {
        EXPECT_EQ(blocks[i].number, walk[i].number);
        EXPECT_EQ(blocks[i].hash, walk[i].hash);
    }
    // A limit keeps the end of the chain, not its start, so the last entry must still be the
    // walk's last block. The min covers chains shorter than two blocks.
    const std::vector<CChainOrder::block_ref> last = CChainOrder::blocks(db, 2);
    ASSERT_EQ(last.size(), std::min<std::size_t>(2, walk.size()));
    if (!last.empty()) {
        EXPECT_EQ(last.back().hash, walk.back().hash);
    }
    // Types are taken by value from 0 up to UPDATE_NAME; one numbered above it would not be
    // compared.
    for (int type = 0; type <= CFunctions::UPDATE_NAME; ++type) {
        const auto typ = static_cast<CFunctions::transaction_types>(type);
        // Records are identified by block number and position, so repeated hashes stay separate:
        // if block 3 holds types A, B, A, then A wants (3,0) and (3,2).
        std::vector<std::pair<std::int64_t, int>> want;
        for (const Block& b : walk)
            for (std::size_t i = 0; i < b.records.size(); ++i)
                if (b.records[i].typ == typ) want.emplace_back(b.number, static_cast<int>(i));
        std::vector<std::pair<std::int64_t, int>> got;
        for (const CChainOrder::record_ref& r : CChainOrder::records(db, typ)) got.emplace_back(r.block, r.index);
        EXPECT_EQ(got, want) << type;
        const std::vector<CChainOrder::record_ref> newest = CChainOrder::records(db, typ, 1);
        ASSERT_EQ(newest.size(), want.empty() ? 0u : 1u);
        if (!want.empty()) {
            EXPECT_EQ(newest[0].block, want.back().first);
        }
    }
}

TEST_F(ChainOrderTest, MatchesThePlainWalkAfterEveryChange) {
    RandomStore::run(31, 36, 40, [](const RandomStore&) { expectMatchesWalk(); });
}

}  // namespace
