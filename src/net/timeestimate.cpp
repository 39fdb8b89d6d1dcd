/*
 * Turns peer time samples into one clock offset, keeping no state between calls. Samples are
 * filtered by round trip and split into configured and learnt, then each kind is reduced to one
 * value per server. The median of the chosen voices is limited first by the step and then by the
 * window.
 */
#include "net/timeestimate.h"

#include <algorithm>

#include "net/peerlimits.h"

namespace {

using Sample = CTimeEstimate::sample;

// Needs at least one value. For 1, 5, 9, 20 the index is 2, which gives 9.
std::int64_t medianOf(std::vector<std::int64_t> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Only a's configured flag is read, so both samples must be of one kind, as voicesOf is given
// them.
bool sameServer(const Sample& a, const Sample& b) {
    if (!a.publicKey.empty() && a.publicKey == b.publicKey) return true;
    // Configured peers that share an address (nodes on one machine) are the
    // operator's to count.
    return !a.configured && !a.address.empty() && a.address == b.address;
}

// One value per server among the samples of one kind: samples joined by
// sameServer, directly or through others, are one voice.
std::vector<std::int64_t> voicesOf(const std::vector<Sample>& samples) {
    std::vector<std::size_t> group(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        group[i] = i;
        for (std::size_t j = 0; j < i; ++j)
            if (sameServer(samples[i], samples[j])) {
                // The whole group is relabelled, not just sample i. If sample 2 shares an address
                // with 0 and a key with 1, the labels go from 0, 1, 2 to 0, 1, 0 and then to 1, 1,
                // 1.
                const std::size_t from = group[i], to = group[j];
                for (std::size_t k = 0; k <= i; ++k)
                    if (group[k] == from) group[k] = to;
            }
    }
    std::vector<std::int64_t> voices;
    for (std::size_t g = 0; g < samples.size(); ++g) {
        std::vector<std::int64_t> values;
        for (std::size_t i = 0; i < samples.size(); ++i)
            if (group[i] == g) values.push_back(samples[i].offset);
        // Labels are sample indexes, and one whose group was merged away has no members and gives
        // no voice.
        if (!values.empty()) voices.push_back(medianOf(values));
    }
    return voices;
}

// The largest run of sorted values within `span` of its first; the first
// such run when several are as large.
std::vector<std::int64_t> largestAgreeing(std::vector<std::int64_t> values, std::int64_t span) {
    std::sort(values.begin(), values.end());
    std::size_t bestStart = 0, bestCount = 0;
    // Since the values are sorted, end never moves back. With 0, 1, 2, 10 and a span of 2, start 0
    // reaches end 3, a run of three.
    for (std::size_t start = 0, end = 0; start < values.size(); ++start) {
        end = std::max(end, start);
        while (end < values.size() && values[end] - values[start] <= span) ++end;
        // Strictly greater, so the earlier run, with the lower values, wins a tie.
        if (end - start > bestCount) {
            bestStart = start;
            bestCount = end - start;
        }
    }
    return std::vector<std::int64_t>(values.begin() + static_cast<std::ptrdiff_t>(bestStart),
                                     values.begin() + static_cast<std::ptrdiff_t>(bestStart + bestCount));
}

}  // namespace

CTimeEstimate::result CTimeEstimate::estimate(const std::vector<sample>& samples, std::int64_t current, bool first,
                                              std::int64_t window) {
    std::vector<sample> configured, learnt;
    for (const sample& s : samples)
        if (s.roundTrip >= 0 && s.roundTrip <= peerlimits::max_time_round_trip_seconds)
            (s.configured ? configured : learnt).push_back(s);
    result r;
    std::vector<std::int64_t> voices = voicesOf(configured);
    const bool fromConfigured = !voices.empty();
    if (!fromConfigured) {
        voices = largestAgreeing(voicesOf(learnt), peerlimits::learnt_agreement_seconds);
        // Returns with set still false, leaving the caller's offset out of the result.
        if (voices.size() < peerlimits::min_learnt_servers) return r;
    }
    r.set = true;
    r.voices = voices.size();
    r.median = medianOf(voices);
    const std::int64_t step = peerlimits::max_offset_step_seconds;
    // With a step of 10, a current offset of 0 and a median of 50 would give 10.
    const std::int64_t moved =
        first && fromConfigured ? r.median : std::clamp(r.median, current - step, current + step);
    // Judged on the median itself, before the step limit.
    r.held = r.median > window || r.median < -window;
    // Applied last, so the window also bounds a current offset that lay outside it.
    r.offset = std::clamp(moved, -window, window);
    return r;
}
