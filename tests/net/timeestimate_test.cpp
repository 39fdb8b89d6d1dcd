// The network clock rule on its own: the median of the timely samples, the
// samples of learnt peers only among three or more, the first estimate
// taken whole and later ones moved by at most two seconds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/timeestimate.h"

namespace {

using Sample = CTimeEstimate::sample;

Sample configured(std::int64_t offset, std::int64_t roundTrip = 0) { return Sample{offset, roundTrip, true}; }
Sample learnt(std::int64_t offset, std::int64_t roundTrip = 0) { return Sample{offset, roundTrip, false}; }

TEST(TimeEstimate, TheMedianOfTheSamplesThatCount) {
    struct Case {
        const char* name;
        std::vector<Sample> samples;
        std::int64_t current;
        bool first;
        bool set;
        std::int64_t offset;
        std::size_t counted;
    };
    const std::vector<Case> cases = {
        {"three configured", {configured(3), configured(-1), configured(7)}, 0, true, true, 3, 3},
        {"two: the upper middle one", {configured(3), configured(7)}, 0, true, true, 7, 2},
        {"a stranger's peer beside one configured", {configured(5), learnt(30)}, 5, false, true, 5, 1},
        {"and a slow one", {configured(5), learnt(30), learnt(-30, 3)}, 5, false, true, 5, 1},
        {"a round trip of 2 s still counts", {configured(5, 2), learnt(6, 2), learnt(7, 2)}, 6, false, true, 6, 3},
        {"three learnt peers count", {learnt(1), learnt(40), learnt(2)}, 0, true, true, 2, 3},
        {"two learnt peers alone do not", {learnt(1), learnt(2)}, 0, true, false, 0, 0},
        {"nothing timely", {configured(9, 3), configured(9, -1)}, 0, true, false, 0, 0},
        {"no samples", {}, 4, false, false, 0, 0},
        {"later estimates step by 2 s at most", {configured(30)}, 0, false, true, 2, 1},
        {"down as well", {configured(-30)}, 10, false, true, 8, 1},
        {"a small change is taken whole", {configured(11)}, 10, false, true, 11, 1},
        {"two strangers outvote one configured, slowly", {configured(0), learnt(30), learnt(30)}, 0, false, true, 2, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::int64_t offset = 0;
        std::size_t counted = 0;
        EXPECT_EQ(CTimeEstimate::estimate(c.samples, c.current, c.first, offset, counted), c.set);
        EXPECT_EQ(offset, c.offset);
        EXPECT_EQ(counted, c.counted);
    }
}

}  // namespace
