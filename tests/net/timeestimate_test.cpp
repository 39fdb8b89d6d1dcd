// The network clock rule on its own: one voice per server, the configured
// peers' median while one of them answers in time, learnt servers only when
// three distinct ones agree, the configured peers' first estimate taken
// whole and every other one moved by at most two seconds, and a window
// around the local clock that the offset never leaves.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/timeestimate.h"

namespace {

using Sample = CTimeEstimate::sample;

constexpr std::int64_t kWindow = 150;

// The default address is the same for every call, so the case "three configured" has three samples
// from one address and still expects 3 voices. Only a shared key merges configured peers; for
// learnt ones a shared address does it as well.
Sample configured(std::int64_t offset, std::int64_t roundTrip = 0, const std::string& address = "192.0.2.1",
                  const std::string& key = "") {
    return Sample{offset, roundTrip, true, address, key};
}
Sample learnt(std::int64_t offset, const std::string& address, std::int64_t roundTrip = 0,
              const std::string& key = "") {
    return Sample{offset, roundTrip, false, address, key};
}

// One stranger's server under many URLs, all reaching one address.
std::vector<Sample> aliases(std::int64_t offset, std::size_t count) {
    // The samples are identical on purpose: however large the count, they may add up to one voice
    // only, which is short of the three that learnt servers need.
    return std::vector<Sample>(count, learnt(offset, "198.51.100.9"));
}

// The first list is taken by value, so appending to it leaves the caller's vector alone.
std::vector<Sample> with(std::vector<Sample> a, const std::vector<Sample>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(TimeEstimate, OneVoicePerServerAndTheConfiguredPeersDecide) {
    // The fields current and first go into the estimate, the last three are expected of it. Where
    // set is false, offset and voices are just fillers and are not compared.
    struct Case {
        const char* name;
        std::vector<Sample> samples;
        std::int64_t current;
        bool first;
        bool set;
        std::int64_t offset;
        std::size_t voices;
    };
    // The median is the upper middle one: 3 and 7 give 7. For the peers sharing "K", the voice
    // must be 9, since 3 beside the other peer's 4 would give 4. Learnt 10, 11 and 12 have the
    // median 11, but learnt servers move the offset by a step even at first, so 0 becomes 2. A
    // round trip of 2 counts; 3 and -1 do not. Steps start from the current offset: 10 towards -30
    // gives 8, and 10 towards 11 gives 11.
    const std::vector<Case> cases = {
        {"three configured", {configured(3), configured(-1), configured(7)}, 0, true, true, 3, 3},
        {"two: the upper middle one", {configured(3), configured(7)}, 0, true, true, 7, 2},
        {"configured peers on one address each count",
         {configured(3, 0, "a"), configured(7, 0, "a")},
         0,
         true,
         true,
         7,
         2},
        {"configured peers naming one key are one voice",
         {configured(3, 0, "a", "K"), configured(9, 0, "b", "K"), configured(4, 0, "c")},
         0,
         true,
         true,
         9,
         2},
        {"a stranger's peer beside one configured", {configured(5), learnt(30, "s")}, 5, false, true, 5, 1},
        {"and a slow one", {configured(5), learnt(30, "s"), learnt(-30, "t", 3)}, 5, false, true, 5, 1},
        {"learnt servers never outvote a configured peer",
         {configured(0), learnt(30, "s"), learnt(30, "t"), learnt(30, "u"), learnt(31, "v")},
         0,
         false,
         true,
         0,
         1},
        {"a stranger under 24 aliases beside one configured", with({configured(0)}, aliases(-600, 24)), 0, true, true,
         0, 1},
        {"the configured peer slow: a stranger under 24 aliases is one voice",
         with({configured(0, 3)}, aliases(-600, 24)), 0, false, false, 0, 0},
        {"three distinct learnt servers that agree count, a step at a time",
         {learnt(10, "a"), learnt(11, "b"), learnt(12, "c")},
         0,
         true,
         true,
         2,
         3},
        {"and the outliers beside them do not",
         {learnt(0, "a"), learnt(1, "b"), learnt(-600, "x"), learnt(2, "c"), learnt(-600, "y")},
         0,
         false,
         true,
         1,
         3},
        {"three learnt that do not agree", {learnt(1, "a"), learnt(40, "b"), learnt(2, "c")}, 0, true, false, 0, 0},
        {"two learnt servers alone do not", {learnt(1, "a"), learnt(2, "b")}, 0, true, false, 0, 0},
        {"learnt peers naming one key are one server",
         {learnt(1, "a", 0, "K"), learnt(1, "b", 0, "K"), learnt(2, "c")},
         0,
         true,
         false,
         0,
         0},
        {"a round trip of 2 s still counts",
         {configured(5, 2), learnt(6, "a", 2), learnt(7, "b", 2)},
         5,
         false,
         true,
         5,
         1},
        {"nothing timely", {configured(9, 3), configured(9, -1)}, 0, true, false, 0, 0},
        {"no samples", {}, 4, false, false, 0, 0},
        {"later estimates step by 2 s at most", {configured(30)}, 0, false, true, 2, 1},
        {"down as well", {configured(-30)}, 10, false, true, 8, 1},
        {"a small change is taken whole", {configured(11)}, 10, false, true, 11, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CTimeEstimate::result r = CTimeEstimate::estimate(c.samples, c.current, c.first, kWindow);
        EXPECT_EQ(r.set, c.set);
        if (!c.set) continue;
        EXPECT_EQ(r.offset, c.offset);
        EXPECT_EQ(r.voices, c.voices);
        // No median accepted in this table lies beyond 150 on either side, so the window must not
        // have cut in.
        EXPECT_FALSE(r.held);
    }
}

TEST(TimeEstimate, TheOffsetNeverLeavesTheWindow) {
    // The step is taken first and the window applied to its result: from 149 towards 600 the step
    // gives 151, which is held at 150. From -150 back towards 0 it gives -148, which is inside and
    // so not held. An offset already at 300 returns to 150 in one go, not two seconds at a time.
    const struct {
        const char* name;
        std::int64_t median;
        std::int64_t current;
        bool first;
        std::int64_t window;
        std::int64_t offset;
        bool held;
    } cases[] = {
        {"a first estimate beyond the window is held at its edge", -600, 0, true, kWindow, -150, true},
        {"and stays there", -600, -150, false, kWindow, -150, true},
        {"ahead as well", 600, 149, false, kWindow, 150, true},
        {"a wider window lets it reach the peers", -600, 0, true, 3600, -600, false},
        {"within the window a first estimate is whole", 149, 0, true, kWindow, 149, false},
        {"back from the edge a step at a time", 0, -150, false, kWindow, -148, false},
        {"an offset beyond the window (set from outside) comes back into it", 300, 300, false, kWindow, 150, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With a single configured sample the median is that sample, so each row tests the step
        // and the window alone.
        const CTimeEstimate::result r = CTimeEstimate::estimate({configured(c.median)}, c.current, c.first, c.window);
        ASSERT_TRUE(r.set);
        EXPECT_EQ(r.offset, c.offset);
        EXPECT_EQ(r.held, c.held);
        // The median is reported as the peers gave it, even when the offset was held: -600 beside
        // an offset of -150.
        EXPECT_EQ(r.median, c.median);
    }
}

}  // namespace
