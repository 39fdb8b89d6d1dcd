/*
 * Exercises a clock whose offset in seconds is shared by the whole process, so a value set through
 * one object shows up in static calls, in other objects and on other threads. The fixture zeroes
 * the offset before and after each test, because a leftover value would shift the next one. Checks
 * that compare several clock reads bracket them with two local reads and try again, up to three
 * times, when the second changed in between.
 */
#include "ledger/networktime.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

class NetworkTimeTest : public ::testing::Test {
protected:
    void SetUp() override { CNetworkTime::setOffset(0); }
    void TearDown() override { CNetworkTime::setOffset(0); }

    // epoch - local, read so that a second boundary between the reads cannot
    // hide an error: the difference must hold against one of the two reads.
    static bool epochIsLocalPlus(std::int64_t offset) {
        CNetworkTime clock;
        for (int attempt = 0; attempt < 3; ++attempt) {
            const std::int64_t before = clock.getLocalEpoch();
            const std::int64_t epoch = clock.getEpoch();
            const std::int64_t after = clock.getLocalEpoch();
            // Only equal local reads give a verdict; three attempts that all straddle a second
            // return false, which callers see as a failure.
            if (before == after) return epoch == before + offset;
        }
        return false;
    }
};

TEST_F(NetworkTimeTest, StartsAtZeroOffsetAndFollowsLocalTime) {
    CNetworkTime clock;
    EXPECT_EQ(clock.getOffset(), 0);
    EXPECT_TRUE(clock.isClockHealthy());
    EXPECT_TRUE(epochIsLocalPlus(0));
    // A plausible Unix time (after 2020-01-01).
    EXPECT_GT(clock.getLocalEpoch(), 1577836800);
}

TEST_F(NetworkTimeTest, OffsetIsSeenByEveryThread) {
    CNetworkTime().setOffset(-45);
    std::vector<std::thread> threads;
    // Ints rather than bools: vector<bool> packs its elements into shared words, so threads
    // writing neighbouring elements would race.
    std::vector<int> seen(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&seen, t] {
            CNetworkTime clock;
            seen[t] = clock.getOffset() == -45 && !clock.isClockHealthy() && epochIsLocalPlus(-45);
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < 4; ++t) EXPECT_TRUE(seen[t]) << "thread " << t;
    EXPECT_EQ(CNetworkTime::networkTimeOffset.load(), -45);
}

TEST_F(NetworkTimeTest, HealthyOnlyStrictlyInsideThirtySeconds) {
    const struct {
        long offset;
        bool healthy;
    } cases[] = {{0, true}, {29, true}, {-29, true}, {30, false}, {-30, false}, {3600, false}, {-3600, false}};
    for (const auto& c : cases) {
        CNetworkTime::setOffset(c.offset);
        EXPECT_EQ(CNetworkTime::getOffset(), c.offset);
        EXPECT_EQ(CNetworkTime::isClockHealthy(), c.healthy) << "offset " << c.offset;
    }
}

TEST_F(NetworkTimeTest, CurrentSlotUsesNetworkTime) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        // A repeated attempt starts with the offset still at -45 from the one before.
        CNetworkTime::setOffset(0);
        const std::int64_t before = CNetworkTime::getLocalEpoch();
        const std::int64_t slot0 = CNetworkTime::currentSlot();
        // Moving the clock by whole slots moves the slot by as many.
        CNetworkTime::setOffset(15 * 7);
        // Whole multiples of 15 leave the remainder alone, so the division shifts exactly: a local
        // time of 1000 gives slot 66, then 1105 / 15 = 73 and 955 / 15 = 63.
        const std::int64_t slot7 = CNetworkTime::currentSlot();
        CNetworkTime::setOffset(-15 * 3);
        const std::int64_t slotMinus3 = CNetworkTime::currentSlot();
        const std::int64_t after = CNetworkTime::getLocalEpoch();
        if (before != after) continue;
        EXPECT_EQ(slot0, before / 15);
        EXPECT_EQ(slot7, slot0 + 7);
        EXPECT_EQ(slotMinus3, slot0 - 3);
        return;
    }
    FAIL() << "clock kept crossing second boundaries";
}

}  // namespace
