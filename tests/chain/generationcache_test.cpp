// The generation cache and the kept walk on a real store: a value stands
// exactly for the generation it was made at, a value made while the store
// changed is made again, and a kept walk holds by the link epoch only while
// the links it went by stand.
#include "chain/store/generationcache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chain/replay/keptwalk.h"
#include "chain/store/blockdb.h"
#include "support/chainfixture.h"

using namespace chaintest;

namespace {

class GenerationCacheTest : public ChainStoreTest {
protected:
    // Makes the number of makes so far, counting them.
    int countedMake() { return ++makes; }
    int read(CGenerationCache<int>& cache) {
        return cache.with([this] { return countedMake(); }, [](const int& v) { return v; });
    }

    CBlockDB db;
    int makes = 0;
};

TEST_F(GenerationCacheTest, KeptValueStandsForItsGenerationOnly) {
    CGenerationCache<std::string> cache;
    EXPECT_FALSE(cache.kept());
    EXPECT_EQ(cache.generation(), 0u);
    EXPECT_EQ(cache.find(CBlockDB::generation()), nullptr);

    const std::uint64_t now = CBlockDB::generation();
    EXPECT_EQ(cache.keep(now, "made"), "made");
    ASSERT_NE(cache.find(now), nullptr);
    EXPECT_EQ(*cache.find(now), "made");
    EXPECT_EQ(cache.find(now + 1), nullptr);
    EXPECT_EQ(cache.generation(), now);

    // Brought up to date in place and stamped for a later generation.
    cache.value() += " again";
    cache.stamp(now + 1);
    EXPECT_EQ(cache.find(now), nullptr);
    EXPECT_EQ(*cache.find(now + 1), "made again");

    cache.clear();
    EXPECT_FALSE(cache.kept());
    EXPECT_EQ(cache.value(), "");
    EXPECT_EQ(cache.find(now + 1), nullptr);
}

TEST_F(GenerationCacheTest, WithMakesOncePerGenerationAndAgainAfterAStoreChange) {
    CGenerationCache<int> cache;
    EXPECT_EQ(read(cache), 1);
    EXPECT_EQ(read(cache), 1);
    EXPECT_EQ(makes, 1);

    std::vector<Block> chain = putChain({100, 200});
    EXPECT_EQ(read(cache), 2);
    EXPECT_EQ(read(cache), 2);

    // A value made while the store changed is kept under the generation read
    // before the change, so the next call makes it again.
    Block next = makeBlock(300, &chain.back(), testKey(0), {});
    Block after = makeBlock(400, &next, testKey(0), {});
    ASSERT_TRUE(putBlock(next));
    const int during = cache.with(
        [&] {
            EXPECT_TRUE(putBlock(after));
            return countedMake();
        },
        [](const int& v) { return v; });
    EXPECT_EQ(during, 3);
    EXPECT_EQ(read(cache), 4);
    EXPECT_EQ(read(cache), 4);
}

// The link rules of a kept walk: a walk by "next:" entries holds while no
// link or block text it may have gone by changed, and yields the keys that
// did; a walk by any other index holds only for its generation and epoch.
TEST_F(GenerationCacheTest, KeptWalkHoldsByTheLinksItWentBy) {
    std::vector<Block> chain = putChain({100, 200, 300});
    CKeptWalk<int> walk;
    std::vector<std::string> keys;
    EXPECT_FALSE(walk.linkChanges(100, chain[0].hash, keys));  // nothing kept

    auto begin = [&](bool viaNext) {
        walk.clear();
        walk.stamp(CBlockDB::generation());
        walk.trail.linkEpoch = CBlockDB::linkEpoch();
        walk.trail.first = 100;
        walk.trail.firstHash = chain[0].hash;
        walk.trail.viaNext = viaNext;
        walk.trail.last = chain.back().number;
    };

    begin(true);
    EXPECT_FALSE(walk.linkChanges(200, chain[0].hash, keys));  // another first block
    EXPECT_FALSE(walk.linkChanges(100, chain[1].hash, keys));
    EXPECT_TRUE(walk.linkChanges(100, chain[0].hash, keys));
    EXPECT_TRUE(keys.empty());
    EXPECT_TRUE(walk.mayContinue(CBlockDB::linkEpoch(), 100, chain[0].hash, 300));
    EXPECT_FALSE(walk.mayContinue(CBlockDB::linkEpoch(), 100, chain[0].hash, 299));  // past the stop

    // A block added on the tip moves the generation, not the epoch.
    Block tip = makeBlock(400, &chain.back(), testKey(0), {});
    ASSERT_TRUE(putBlock(tip));
    EXPECT_TRUE(walk.linkChanges(100, chain[0].hash, keys));
    EXPECT_TRUE(keys.empty());

    // A rewritten link is told, and the walk's epoch follows it.
    PutOptions relink;
    relink.tip = false;
    Block other = makeBlock(250, &chain[1], testKey(1), {});
    ASSERT_TRUE(putBlock(other, relink));
    EXPECT_TRUE(walk.linkChanges(100, chain[0].hash, keys));
    EXPECT_FALSE(keys.empty());
    EXPECT_EQ(walk.trail.linkEpoch, CBlockDB::linkEpoch());
    EXPECT_FALSE(walk.mayContinue(CBlockDB::linkEpoch() - 1, 100, chain[0].hash, 400));

    // Not by the links: only while neither counter moved.
    begin(false);
    EXPECT_TRUE(walk.linkChanges(100, chain[0].hash, keys));
    EXPECT_FALSE(walk.mayContinue(CBlockDB::linkEpoch(), 100, chain[0].hash, 400));
    ASSERT_TRUE(putBlock(makeBlock(500, &tip, testKey(0), {})));
    EXPECT_FALSE(walk.linkChanges(100, chain[0].hash, keys));

    walk.clear();
    EXPECT_EQ(walk.trail.first, -1);
    EXPECT_FALSE(walk.kept());
}

}  // namespace
