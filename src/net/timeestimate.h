// The network clock estimate from the peers' time samples, a pure rule so
// that it can be judged on its own. It keeps the median of the samples for
// the normal case and makes it robust against the peers a stranger can
// bring (a trusted quorum and a bounded step):
//
//   1. A sample counts only when its round trip took at most
//      max_time_round_trip_seconds: a slow answer says little about when the
//      peer read its clock.
//   2. The samples of peers the node learnt (announced, from a peer's list,
//      cached) count only when at least min_samples_with_learnt_peers peers
//      gave one; below that only the peers the operator configured count.
//      So a stranger's single peer never decides.
//   3. The estimate is the median of the counted samples: the middle one,
//      the upper of the two middle ones for an even count.
//   4. The first estimate (a node that starts with a wrong clock) is taken
//      whole; every later one moves the offset toward the median by at most
//      max_offset_step_seconds.
#pragma once

#include <cstdint>
#include <vector>

class CTimeEstimate {
public:
    // One peer's answer.
    struct sample {
        std::int64_t offset = 0;     // its network time less the middle of the request, local seconds
        std::int64_t roundTrip = 0;  // local seconds the request took
        bool configured = false;     // a peer the operator named
    };

    // The offset the rule above gives, from the current offset; `first`
    // when no estimate was taken since the peers were set. False, with
    // offset and counted untouched, when no sample counts; else true,
    // offset set and counted the number of samples that counted.
    static bool estimate(const std::vector<sample>& samples, std::int64_t current, bool first, std::int64_t& offset,
                         std::size_t& counted);
};
