// The store summary against fresh reads of the store, on random stores
// compared after every change (fork variants and reorganisations among
// them), and kept while nothing changes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chain/store/blockdb.h"
#include "chain/store/storesummary.h"
#include "support/chainfixture.h"
#include "support/chainoracle.h"

namespace {

using namespace chaintest;
using chainoracle::RandomStore;

class StoreSummaryTest : public ChainStoreTest {};

bool sameVariant(const CBlockDB::fork_variant& a, const CBlockDB::fork_variant& b) {
    return a.block_id == b.block_id && a.hash == b.hash && a.previous_hash == b.previous_hash &&
           a.creator_key == b.creator_key && a.canonical == b.canonical;
}

void expectMatchesStore() {
    CBlockDB db;
    const CStoreSummary::summary got = CStoreSummary::current(db);
    EXPECT_EQ(got.first_id, db.getFirstBlockId());
    EXPECT_EQ(got.first_hash, db.getBlock(got.first_id).hash);
    EXPECT_EQ(got.latest_id, db.getLatestBlockId());
    EXPECT_EQ(got.latest_hash, db.getBlock(got.latest_id).hash);
    EXPECT_EQ(got.schema_version, db.getSchemaVersion());
    EXPECT_EQ(got.fork_count, db.getForkVariantCount());
    const CBlockDB::reorg_info reorg = db.getLastReorgInfo();
    EXPECT_EQ(got.reorg.previous_block, reorg.previous_block);
    EXPECT_EQ(got.reorg.previous_hash, reorg.previous_hash);
    EXPECT_EQ(got.reorg.new_block, reorg.new_block);
    EXPECT_EQ(got.reorg.new_hash, reorg.new_hash);
    EXPECT_EQ(got.reorg.time, reorg.time);
    EXPECT_EQ(got.reorg.reason, reorg.reason);
    const std::vector<CBlockDB::fork_variant> want = db.getForkVariants(CStoreSummary::kVariantLimit);
    const std::vector<CBlockDB::fork_variant> variants = CStoreSummary::variants(db);
    ASSERT_EQ(variants.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(sameVariant(variants[i], want[i])) << i;
}

TEST_F(StoreSummaryTest, MatchesTheStoreAfterEveryChange) {
    RandomStore::run(21, 25, 40, [](const RandomStore&) { expectMatchesStore(); });
}

TEST_F(StoreSummaryTest, EmptyStoreAndKeptWhileUnchanged) {
    CBlockDB db;
    const CStoreSummary::summary empty = CStoreSummary::current(db);
    EXPECT_EQ(empty.first_id, -1);
    EXPECT_EQ(empty.latest_id, -1);
    EXPECT_EQ(empty.fork_count, 0);
    EXPECT_TRUE(CStoreSummary::variants(db).empty());
    putChain({10, 11, 12});
    EXPECT_EQ(CStoreSummary::current(db).latest_id, 12);
    // A key that moves no generation is not seen until the generation moves.
    writeRaw({{CBlockDB::chainMetaKey("schema_version"), "7"}});
    EXPECT_EQ(CStoreSummary::current(db).schema_version, 2);
    putChain({13});
    EXPECT_EQ(CStoreSummary::current(db).schema_version, 7);
}

}  // namespace
