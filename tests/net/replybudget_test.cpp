// The process-wide budget of reply bytes: takes that fit are granted at
// once, one that does not fit waits for bytes given back, and gives up at
// its deadline, when its running flag is cleared, or at once when it is
// larger than the whole budget.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "net/peerlimits.h"
#include "net/replybudget.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class ReplyBudgetTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(CReplyBudget::held(), 0u);
        CReplyBudget::setLimit(1000);
        CReplyBudget::resetPeak();
    }
    void TearDown() override {
        EXPECT_EQ(CReplyBudget::held(), 0u);
        CReplyBudget::setLimit(peerlimits::reply_budget_bytes);
    }
    static Clock::time_point in(int ms) { return Clock::now() + milliseconds(ms); }
};

TEST_F(ReplyBudgetTest, TakesWaitForBytesGivenBack) {
    EXPECT_EQ(peerlimits::reply_budget_bytes, std::size_t(64) << 20);
    ASSERT_TRUE(CReplyBudget::take(600, in(0)));
    ASSERT_TRUE(CReplyBudget::take(400, in(0)));
    EXPECT_EQ(CReplyBudget::held(), 1000u);
    // Full: a take gives up at its deadline, having waited for it.
    const auto start = Clock::now();
    EXPECT_FALSE(CReplyBudget::take(1, in(300)));
    EXPECT_GE(Clock::now() - start, milliseconds(300));
    // Bytes given back while a take waits let it through.
    std::thread giver([] {
        std::this_thread::sleep_for(milliseconds(200));
        CReplyBudget::give(600);
    });
    EXPECT_TRUE(CReplyBudget::take(500, in(10000)));
    giver.join();
    EXPECT_EQ(CReplyBudget::held(), 900u);
    EXPECT_EQ(CReplyBudget::peak(), 1000u);
    CReplyBudget::give(900);
}

TEST_F(ReplyBudgetTest, HopelessTakesEndAtOnceOrWithTheirFlag) {
    // More than the whole budget can never be held.
    const auto start = Clock::now();
    EXPECT_FALSE(CReplyBudget::take(1001, in(5000)));
    EXPECT_LT(Clock::now() - start, milliseconds(4000));
    // A cleared running flag ends a wait within a step.
    ASSERT_TRUE(CReplyBudget::take(1000, in(0)));
    std::atomic<bool> keepGoing{true};
    std::thread stopper([&] {
        std::this_thread::sleep_for(milliseconds(100));
        keepGoing = false;
    });
    const auto waited = Clock::now();
    EXPECT_FALSE(CReplyBudget::take(10, in(10000), &keepGoing));
    stopper.join();
    EXPECT_LT(Clock::now() - waited, milliseconds(5000));
    CReplyBudget::give(1000);
}

}  // namespace
