// The store summary against fresh reads of the store, on random stores
// compared after every change (fork variants and reorganisations among
// them), and kept while nothing changes.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "chain/store/blockdb.h"
#include "chain/store/storekeys.h"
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
    const std::vector<CBlockDB::fork_variant> variants = *CStoreSummary::variants(db);
    ASSERT_EQ(variants.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(sameVariant(variants[i], want[i])) << i;
}

TEST_F(StoreSummaryTest, MatchesTheStoreAfterEveryChange) {
    RandomStore::run(21, 25, 40, [](const RandomStore&) { expectMatchesStore(); });
}

// Writes no block storage makes but a store may hold (older stores, other
// writers), each of which the kept fork variants must follow or notice: a
// block's copy under another key or number, a legacy copy, two blocks in one
// text, a "slot:" key without its block or with its number written oddly, a
// block text gone while its slot key stays, a canonical entry naming a block
// of another number, and an older schema upgraded on reopen.
void oddWrite(std::mt19937& rng) {
    CBlockDB db;
    const std::vector<Block> stored = db.getStoredBlocks();
    if (stored.empty()) return;
    const Block& a = stored[rng() % stored.size()];
    const Block& b = stored[rng() % stored.size()];
    CFunctions functions;
    const std::string n = std::to_string(a.number);
    Block renumbered = b;
    renumbered.number = a.number;
    switch (rng() % 10) {
        case 0: writeRaw({{storekeys::canonicalBlockKey(b.number + 1), functions.blockJSON(a)}}); break;
        case 1: writeRaw({{"bf_" + n, functions.blockJSON(renumbered)}}); break;
        case 2: writeRaw({{CBlockDB::blockHashKey(a.hash), functions.blockJSON(a) + functions.blockJSON(b)}}); break;
        case 3: writeRaw({{CBlockDB::blockHashKey(b.hash), functions.blockJSON(renumbered)}}); break;
        case 4: writeRaw({{"slot:" + n + ":" + std::string(64, 'f'), "x"}}); break;
        case 5: writeRaw({{"slot:+" + n + ":" + a.hash, a.hash}, {"slot:0" + n + ":x", "x"}}); break;
        case 6: writeRaw({}, {CBlockDB::blockHashKey(a.hash), CBlockDB::forkBlockKey(b)}); break;
        case 7: writeRaw({{CBlockDB::canonicalHashKey(a.number), b.hash}}); break;
        case 8: writeRaw({}, {storekeys::canonicalBlockKey(a.number), CBlockDB::canonicalHashKey(a.number)}); break;
        default:
            // An older schema upgraded on reopen; now and then the best-chain
            // rebuild's full read makes the child index the variants use.
            writeRaw({{CBlockDB::chainMetaKey("schema_version"), "1"}});
            CBlockDB::closeDatabase();
            CBlockDB::getDatabase();
            if (rng() % 2) captureStdout([] { CBlockDB().rebuildBestChainIndex(); });
            break;
    }
}

TEST_F(StoreSummaryTest, FollowsOddWritesAndBatchesOfChanges) {
    // Random changes and odd writes, the summary compared now after each
    // change, now after several.
    for (unsigned seed = 1; seed <= 6; ++seed) {
        std::mt19937 rng(seed);
        RandomStore store(seed);
        store.start();
        for (int step = 0; step < 60; ++step) {
            SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
            if (rng() % 3 == 0)
                oddWrite(rng);
            else
                store.apply(store.draw());
            if (rng() % 3 != 0) expectMatchesStore();
            if (HasFatalFailure()) return;
        }
        expectMatchesStore();
        captureStdout([] { CBlockDB().DeleteAll(); });
    }
}

TEST_F(StoreSummaryTest, EmptyStoreAndKeptWhileUnchanged) {
    CBlockDB db;
    const CStoreSummary::summary empty = CStoreSummary::current(db);
    EXPECT_EQ(empty.first_id, -1);
    EXPECT_EQ(empty.latest_id, -1);
    EXPECT_EQ(empty.fork_count, 0);
    EXPECT_TRUE(CStoreSummary::variants(db)->empty());
    putChain({10, 11, 12});
    EXPECT_EQ(CStoreSummary::current(db).latest_id, 12);
    // A key that moves no generation is not seen until the generation moves.
    writeRaw({{CBlockDB::chainMetaKey("schema_version"), "7"}});
    EXPECT_EQ(CStoreSummary::current(db).schema_version, 2);
    putChain({13});
    EXPECT_EQ(CStoreSummary::current(db).schema_version, 7);
}

}  // namespace
