// The tip ancestry against the explorer's own step back from the tip, on
// random chains after every kind of store change.
#include "chain/replay/tipancestry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chain/store/blockdb.h"
#include "chain/store/storekeys.h"
#include "support/chainfixture.h"
#include "support/randomchain.h"

namespace {

using chaintest::Block;
using chaintest::RandomChain;
using entry = CTipAncestry::entry;

// The ancestry cache is reached through static calls and so can outlive one test's store, which is
// why it is cleared on both sides of a test. It is not cleared between the steps inside a test, so
// each comparison also checks what was kept from the store's earlier state.
class TipAncestryTest : public chaintest::ChainStoreTest {
protected:
    void SetUp() override {
        ChainStoreTest::SetUp();
        CTipAncestry::clearCache();
    }
    void TearDown() override {
        CTipAncestry::clearCache();
        ChainStoreTest::TearDown();
    }

    // The explorer's walk back from the block stored at the latest number,
    // at most 200000 steps: the blocks of the range low..high, oldest first.
    static std::vector<entry> steppedBack(CBlockDB& db, std::int64_t low, std::int64_t high) {
        std::vector<entry> found;
        const std::int64_t first = db.getFirstBlockId();
        const std::int64_t latest = db.getLatestBlockId();
        if (first < 0 || latest < 0) return found;
        Block cur = db.getBlock(latest);
        for (int steps = 0; steps < 200000; ++steps) {
            if (cur.number <= 0) break;
            // The walk runs from the tip downwards, so inserting at the front leaves the result
            // oldest first.
            if (cur.number >= low && cur.number <= high) found.insert(found.begin(), {cur.number, cur.hash});
            // The block has already been taken in when these stops are tested, so the first block
            // itself belongs to the result.
            if (cur.number < low || cur.number == first || cur.previous_block_id < 1) break;
            Block parent;
            // The hash link goes before the number, since several blocks may share a number. A
            // number below 1 means no block was found, and only then is the previous number tried.
            if (!cur.previous_block_hash.empty()) parent = db.getBlockByHash(cur.previous_block_hash);
            if (parent.number < 1) parent = db.getBlock(cur.previous_block_id);
            // A parent with the child's own number would keep the walk from moving down.
            if (parent.number < 1 || parent.number == cur.number) break;
            cur = parent;
        }
        return found;
    }

    // Takes one full walk as the reference, then checks the size, the newest entries and several
    // ranges against it.
    static void expectSame(const std::string& when) {
        SCOPED_TRACE(when);
        CBlockDB db;
        const std::int64_t latest = db.getLatestBlockId();
        const std::vector<entry> all = steppedBack(db, 1, latest < 1 ? 1 : latest);
        // A failed ASSERT leaves only this lambda, so the comparisons after it still run.
        auto same = [](const std::vector<entry>& a, const std::vector<entry>& b) {
            ASSERT_EQ(a.size(), b.size());
            for (std::size_t i = 0; i < a.size(); ++i) {
                EXPECT_EQ(a[i].number, b[i].number) << i;
                EXPECT_EQ(a[i].hash, b[i].hash) << i;
            }
        };
        EXPECT_EQ(CTipAncestry::size(db), all.size());
        // The clamp keeps the start iterator inside the vector when the chain has fewer than 50
        // blocks.
        same(CTipAncestry::newest(db, 50),
             std::vector<entry>(all.end() - std::min<std::size_t>(50, all.size()), all.end()));
        same(CTipAncestry::newest(db, all.size() + 5), all);
        if (all.empty()) return;
        const std::int64_t low = all.front().number, high = all.back().number;
        // In order: the whole chain, its top 301 numbers, 300 numbers from inside, a range wholly
        // above the tip, one that reaches only the lowest block, and a reversed range that must
        // give nothing.
        for (const auto& [lo, hi] : std::vector<std::pair<std::int64_t, std::int64_t>>{{low, high},
                                                                                       {high - 300, high},
                                                                                       {low + 100, low + 399},
                                                                                       {high + 1, high + 100},
                                                                                       {low - 50, low},
                                                                                       {high, high - 1}})
            same(CTipAncestry::inRange(db, lo, hi), steppedBack(db, lo, hi));
    }
};

TEST_F(TipAncestryTest, SameAsSteppingBackThroughStoreChanges) {
    expectSame("an empty store");
    RandomChain gen(5);
    std::vector<Block> chain = gen.grow(nullptr, 600);
    RandomChain::store(chain, true);
    expectSame("first walk");

    std::vector<Block> more = gen.grow(&chain.back(), 1);
    RandomChain::store(more, false);
    chain.insert(chain.end(), more.begin(), more.end());
    expectSame("one new tip");
    more = gen.grow(&chain.back(), 30);
    RandomChain::store(more, false);
    chain.insert(chain.end(), more.begin(), more.end());
    expectSame("a run of new tips");

    // Blocks put with these options do not become the tip, so the ancestry must stay as it was.
    chaintest::PutOptions aside;
    aside.canonical = aside.link = aside.tip = false;
    chaintest::putBlock(gen.child(&chain[chain.size() - 2], chain.back().number + 1), aside);
    expectSame("a fork variant");

    // A reorganisation onto a branch from 25 blocks below the tip, then back
    // to a tip below the old one.
    std::vector<Block> branch(chain.begin(), chain.end() - 25);
    // The whole branch is stored aside first, and repointChain then switches to it in one go. The
    // loop's range is evaluated once, before push_back can move the block that grow was given.
    for (const Block& b : gen.grow(&branch.back(), 40)) {
        chaintest::putBlock(b, aside);
        branch.push_back(b);
    }
    chaintest::repointChain(branch);
    expectSame("a reorganisation");
    branch.resize(branch.size() - 10);
    chaintest::repointChain(branch);
    expectSame("a tip moved back");

    // A block text gone from the middle: the steps back take the previous
    // number there; and a first block number moved up.
    chaintest::writeRaw({}, {CBlockDB::blockHashKey(branch[200].hash)});
    expectSame("a block text gone");
    chaintest::repointChain(branch);
    chaintest::putBlock(branch[200], aside);
    expectSame("the block back");
    // Both first-block keys get the same number. The walk ends at index 100 with that block
    // included, so 536 of the branch's 636 blocks remain.
    chaintest::writeRaw({{CBlockDB::chainMetaKey("first_block"), std::to_string(branch[100].number)},
                         {storekeys::firstBlockLegacyKey(), std::to_string(branch[100].number)}});
    expectSame("a later first block");

    CBlockDB::closeDatabase();
    expectSame("a reopen");
    CBlockDB db;
    chaintest::captureStdout([&] { db.DeleteAll(); });
    expectSame("DeleteAll");
    // Another seed gives other blocks, so entries kept from the erased chain would show as
    // mismatches.
    RandomChain other(9);
    RandomChain::store(other.grow(nullptr, 200, 3000), true);
    expectSame("a new chain");
}

}  // namespace
