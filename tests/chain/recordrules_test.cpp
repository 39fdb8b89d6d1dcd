// The record rules the block rules, the replay and the chain scan share:
// the issue cap and the carry-forward snapshot test, each a table of the
// edges where the copies these replaced had to agree.
#include "chain/rules/recordrules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

TEST(RecordRulesIssue, AmountsOutsideZeroToOneCountOne) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double amount;
        bool outOfRange;  // refused by the storage rules
        double counted;   // what the replay adds
    } cases[] = {
        {0, false, 0}, {0.25, false, 0.25}, {1, false, 1},  {1.0000001, true, 1},
        {2, true, 1},  {-0.5, true, 1},     {inf, true, 1}, {-inf, true, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(recordrules::issueAmountOutOfRange(c.amount), c.outOfRange) << c.amount;
        EXPECT_EQ(recordrules::cappedIssueAmount(c.amount), c.counted) << c.amount;
    }
    // Not a number is neither above 1 nor below 0: the replay keeps it as
    // it is (the storage rules refuse it as not finite).
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(recordrules::issueAmountOutOfRange(nan));
    EXPECT_TRUE(std::isnan(recordrules::cappedIssueAmount(nan)));
}

TEST(RecordRulesCarryForward, SnapshotMatchesTheBalanceAtItsCheckpoint) {
    // The caller's balances: 2.5 at every checkpoint up to 9, 3 after.
    std::vector<std::int64_t> asked;
    auto balanceAt = [&](std::int64_t checkpoint) {
        asked.push_back(checkpoint);
        return checkpoint < 10 ? 2.5 : 3.0;
    };
    const struct {
        std::string value;
        double amount;
        bool matches;
        std::int64_t asked;  // the checkpoint asked for, -1 when none
    } cases[] = {
        {"checkpoint=5;period=1;reward=1", 2.5, true, 5},
        {"checkpoint=12;period=1", 3, true, 12},
        {"checkpoint=5;period=1", 2.5000009, true, 5},  // within the tolerance
        {"checkpoint=5;period=1", 2.500001, false, 5},  // not within it
        {"checkpoint=5;period=1", 2.4999991, true, 5},
        {"checkpoint=5;period=1", 3, false, 5},
        {"checkpoint=0;period=0", 2.5, true, 0},
        {"period=1", 2.5, false, -1},  // no checkpoint: no balance read
        {"checkpoint=;period=1", 2.5, false, -1},
        {"checkpoint=-3;period=1", 2.5, false, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value + " amount " + std::to_string(c.amount));
        CFunctions::record_structure r;
        r.typ = CFunctions::CARRY_FORWARD;
        r.value = c.value;
        r.amt = c.amount;
        asked.clear();
        EXPECT_EQ(recordrules::carryForwardSnapshotMatches(r, balanceAt), c.matches);
        EXPECT_EQ(asked, c.asked < 0 ? std::vector<std::int64_t>{} : std::vector<std::int64_t>{c.asked});
    }
}

}  // namespace
