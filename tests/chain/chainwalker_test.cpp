// The chain walk over a real store: its bounds and ends, when a walk counts
// as gone by "next:" entries, and the resume rule.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "chain/store/blockdb.h"
#include "chain/replay/chainwalker.h"
#include "chain/store/storekeys.h"
#include "support/chainfixture.h"

namespace {

using namespace chaintest;
using End = CChainWalker::walk_end;

class ChainWalkerTest : public ChainStoreTest {};

// Walks from the first stored block within the bounds; the numbers visited.
std::vector<std::int64_t> walkNumbers(CChainWalker& walker, const CChainWalker::walk_bounds& bounds, End& end) {
    CBlockDB db;
    Block current = db.getBlock(db.getFirstBlockId());
    std::vector<std::int64_t> seen{current.number};
    std::int64_t visited = 1;
    end = walker.walkOn(current, visited, bounds, [&](const Block& next, const Block& parent) {
        EXPECT_EQ(next.previous_block_hash, parent.hash);
        seen.push_back(next.number);
    });
    EXPECT_EQ(visited, static_cast<std::int64_t>(seen.size()));
    EXPECT_EQ(current.number, seen.back());
    return seen;
}

TEST_F(ChainWalkerTest, BoundsAndEnds) {
    std::vector<Block> chain = putChain({10, 11, 13, 20, 21});
    CBlockDB db;
    ASSERT_EQ(db.getFirstBlockId(), 10);
    struct Case {
        std::int64_t stop, limit, maxBlocks;
        End end;
        std::vector<std::int64_t> numbers;
    };
    const Case cases[] = {
        {-1, 0, 0, End::kLinks, {10, 11, 13, 20, 21}},
        {13, 0, 0, End::kStop, {10, 11, 13}},
        {10, 0, 0, End::kStop, {10}},
        {-1, 15, 0, End::kLimit, {10, 11, 13}},  // 20 is past the limit and not visited
        {-1, 0, 2, End::kCount, {10, 11}},
        {21, 0, 5, End::kCount, {10, 11, 13, 20, 21}},  // the count is tested first
        {12, 0, 0, End::kLinks, {10, 11, 13, 20, 21}},  // a stop number not on the chain
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stop * 1000 + c.limit * 10 + c.maxBlocks);
        CChainWalker walker(db);
        End end;
        EXPECT_EQ(walkNumbers(walker, {c.stop, c.limit, c.maxBlocks}, end), c.numbers);
        EXPECT_EQ(end, c.end);
        EXPECT_TRUE(walker.viaNext());
    }
}

// Blocks more than the tip line behind the tip are read past the store's
// caches: a walk still visits them as stored, a rewritten text included.
TEST_F(ChainWalkerTest, BlocksFarBehindTheTipAreReadAsStored) {
    // More blocks far behind than the first steps that read through them.
    std::vector<std::int64_t> numbers;
    for (std::int64_t n = 10; n < 14 + CChainWalker::kStepsThroughCaches; ++n) numbers.push_back(n);
    const std::int64_t tip = 20 + 3 * CChainWalker::kTipLineSlots;
    numbers.push_back(tip - 1);
    numbers.push_back(tip);
    const std::size_t far = numbers.size() - 3;  // a block past the first steps, far behind the tip
    std::vector<Block> chain = putChain(numbers);
    auto walkOnce = [&](std::vector<std::size_t>& records) {
        CBlockDB db;
        CChainWalker walker(db);
        Block current = db.getBlock(db.getFirstBlockId());
        std::int64_t visited = 1;
        std::vector<std::int64_t> seen{current.number};
        records.assign(1, current.records.size());
        walker.walkOn(current, visited, {}, [&](const Block& next, const Block&) {
            seen.push_back(next.number);
            records.push_back(next.records.size());
        });
        EXPECT_TRUE(walker.viaNext());
        return seen;
    };
    std::vector<std::size_t> records;
    EXPECT_EQ(walkOnce(records), numbers);
    // The same block (number, hash, links) with one record more.
    Block longer = chain[far];
    longer.records.push_back(unsignedRecord(CFunctions::HEART_BEAT, testKey(0).pub));
    writeRaw({{storekeys::blockHashKey(longer.hash), CFunctions().blockJSON(longer)}});
    EXPECT_EQ(walkOnce(records), numbers);
    ASSERT_EQ(records.size(), numbers.size());
    EXPECT_EQ(records[far], chain[far].records.size() + 1);
}

TEST_F(ChainWalkerTest, StepsOffNextEntriesAndMovedLinksAreNoted) {
    std::vector<Block> chain = putChain({1, 2, 3, 4});
    CBlockDB db;
    End end;
    {
        // A missing "next:" entry: the step falls back to the other indexes.
        writeRaw({}, {storekeys::nextHashKey(chain[1].hash)});
        CChainWalker walker(db);
        EXPECT_EQ(walkNumbers(walker, {}, end), (std::vector<std::int64_t>{1, 2, 3, 4}));
        EXPECT_FALSE(walker.viaNext());
    }
    {
        // The entry back: a step that found no child at all does not count.
        writeRaw({{storekeys::nextHashKey(chain[1].hash), chain[2].hash}});
        CChainWalker walker(db);
        EXPECT_EQ(walkNumbers(walker, {}, end), (std::vector<std::int64_t>{1, 2, 3, 4}));
        EXPECT_EQ(end, End::kLinks);
        EXPECT_TRUE(walker.viaNext());
        // A "next:" entry rewritten after the walk moves the link epoch.
        writeRaw({{storekeys::nextHashKey(chain[0].hash), chain[1].hash + "x"}});
        EXPECT_FALSE(walker.viaNext());
    }
    CChainWalker walker(db);
    Block none;
    none.number = -1;
    EXPECT_EQ(walker.step(none).number, -1);
    EXPECT_EQ(walker.step(chain[3]).number, -1);
}

TEST(ChainWalkerRuleTest, MayContinue) {
    CChainWalker::walk_trail kept;
    kept.linkEpoch = 5;
    kept.first = 10;
    kept.firstHash = "h";
    kept.viaNext = true;
    kept.last = 20;
    struct Case {
        const char* what;
        void (*change)(CChainWalker::walk_trail&);
        std::uint64_t epoch;
        std::int64_t first;
        std::string firstHash;
        std::int64_t through;
        bool expected;
    };
    const Case cases[] = {
        {"same store", [](CChainWalker::walk_trail&) {}, 5, 10, "h", 20, true},
        {"grown", [](CChainWalker::walk_trail&) {}, 5, 10, "h", 30, true},
        {"through below last", [](CChainWalker::walk_trail&) {}, 5, 10, "h", 19, false},
        {"epoch moved", [](CChainWalker::walk_trail&) {}, 6, 10, "h", 30, false},
        {"other first number", [](CChainWalker::walk_trail&) {}, 5, 11, "h", 30, false},
        {"other first hash", [](CChainWalker::walk_trail&) {}, 5, 10, "g", 30, false},
        {"a step off next", [](CChainWalker::walk_trail& t) { t.viaNext = false; }, 5, 10, "h", 30, false},
        {"nothing visited", [](CChainWalker::walk_trail& t) { t.last = -1; }, 5, 10, "h", 30, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CChainWalker::walk_trail t = kept;
        c.change(t);
        EXPECT_EQ(CChainWalker::mayContinue(t, c.epoch, c.first, c.firstHash, c.through), c.expected);
    }
}

}  // namespace
