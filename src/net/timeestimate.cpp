#include "net/timeestimate.h"

#include <algorithm>

#include "net/peerlimits.h"

bool CTimeEstimate::estimate(const std::vector<sample>& samples, std::int64_t current, bool first, std::int64_t& offset,
                             std::size_t& counted) {
    std::vector<sample> timely;
    for (const sample& s : samples)
        if (s.roundTrip >= 0 && s.roundTrip <= peerlimits::max_time_round_trip_seconds) timely.push_back(s);
    const bool learntCount = timely.size() >= peerlimits::min_samples_with_learnt_peers;
    std::vector<std::int64_t> offsets;
    for (const sample& s : timely)
        if (learntCount || s.configured) offsets.push_back(s.offset);
    if (offsets.empty()) return false;
    std::sort(offsets.begin(), offsets.end());
    const std::int64_t median = offsets[offsets.size() / 2];
    const std::int64_t step = peerlimits::max_offset_step_seconds;
    offset = first ? median : std::clamp(median, current - step, current + step);
    counted = offsets.size();
    return true;
}
