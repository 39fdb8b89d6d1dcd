// Work over a range of indexes on every hardware thread: every index once,
// and for the chunked form, each chunk prepared whole before it is taken in
// order, the slots within the chunk, and no chunk prepared after a take
// that stopped.
#include "ledger/parallelwork.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

TEST(ParallelWork, EveryIndexOnce) {
    for (const std::size_t count : {0u, 1u, 15u, 1000u}) {
        std::vector<std::atomic<int>> calls(count);
        parallelwork::forEachIndex(count, [&](std::size_t i) { ++calls[i]; });
        for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(calls[i].load(), 1) << count << " " << i;
    }
}

TEST(ParallelWork, ChunksArePreparedWholeThenTakenInOrder) {
    struct Case {
        std::size_t count, chunk, stopAt;  // stopAt: the index whose take returns false (count: none)
    };
    const Case cases[] = {{0, 8, 0}, {5, 8, 5}, {1000, 64, 1000}, {1000, 1, 1000}, {1000, 64, 130}, {300, 0, 300}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.count << "/" << c.chunk << "/" << c.stopAt);
        const std::size_t chunk = c.chunk == 0 ? 1 : c.chunk;
        std::vector<std::atomic<int>> prepared(c.count);
        std::vector<std::size_t> slotOf(c.count, SIZE_MAX);
        std::vector<std::size_t> taken;
        const bool whole = parallelwork::forEachIndexInChunks(
            c.count, c.chunk,
            [&](std::size_t i, std::size_t slot) {
                ++prepared[i];
                slotOf[i] = slot;
            },
            [&](std::size_t i, std::size_t slot) {
                // Every index of this chunk was prepared before the first take.
                const std::size_t from = i - i % chunk;
                for (std::size_t k = from; k < std::min(from + chunk, c.count); ++k) EXPECT_EQ(prepared[k], 1) << k;
                EXPECT_EQ(slot, i % chunk);
                EXPECT_EQ(slotOf[i], slot);
                taken.push_back(i);
                return i != c.stopAt;
            });
        EXPECT_EQ(whole, c.stopAt >= c.count);
        const std::size_t last = c.stopAt < c.count ? c.stopAt + 1 : c.count;
        ASSERT_EQ(taken.size(), last);
        for (std::size_t i = 0; i < taken.size(); ++i) EXPECT_EQ(taken[i], i);
        // Nothing past the stopping index's chunk was prepared.
        const std::size_t preparedUpTo =
            c.stopAt < c.count ? std::min(c.count, (c.stopAt / chunk + 1) * chunk) : c.count;
        for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(prepared[i], i < preparedUpTo ? 1 : 0) << i;
    }
}

}  // namespace
