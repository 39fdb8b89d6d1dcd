// The network clock estimate from the peers' time samples, a pure rule so
// that it can be judged on its own. It keeps the median of the samples for
// the normal case and makes it robust against the peers a stranger can
// bring: one server has one voice, the operator's peers decide, and the
// offset moves slowly and never far.
//
//   1. A sample counts only when its round trip took at most
//      max_time_round_trip_seconds: a slow answer says little about when the
//      peer read its clock.
//   2. One server, one voice. Samples of configured peers that name one
//      public key are one voice; samples of learnt peers (announced, from a
//      peer's list, cached) that reach one address, whatever the port and
//      path, or name one public key, are one voice. A voice's value is the
//      median of its samples.
//   3. While a configured peer gave a timely sample, the estimate is the
//      median of the configured voices and learnt ones do not count.
//      Otherwise it is the median of the largest group of learnt voices
//      that agree within learnt_agreement_seconds, when that group holds at
//      least min_learnt_servers voices; else there is no estimate.
//      Medians take the middle value, the upper of the two middle ones for
//      an even count.
//   4. The configured peers' first estimate (a node that starts with a
//      wrong clock) is taken whole; every other one moves the offset toward
//      the median by at most max_offset_step_seconds.
//   5. The offset never leaves the window around the local clock; a median
//      beyond it holds the offset at its edge.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CTimeEstimate {
public:
    // One peer's answer.
    struct sample {
        std::int64_t offset = 0;     // its network time less the middle of the request, local seconds
        std::int64_t roundTrip = 0;  // local seconds the request took
        bool configured = false;     // a peer the operator named
        std::string address;         // the address its answer came from (CPeerHost::addressOfHost)
        std::string publicKey;       // the key its status names; empty when none
    };

    // What an estimate gives.
    struct result {
        bool set = false;         // a sample counted; the fields below are then filled
        std::int64_t offset = 0;  // the new offset
        std::size_t voices = 0;   // the servers whose samples counted
        bool held = false;        // the median lies beyond the window; offset is at its edge
        std::int64_t median = 0;  // the median of the voices that counted
    };

    // The estimate by the rule above from the current offset; `first` when
    // no estimate was taken since the peers were set; window the bound of
    // the offset in seconds either way.
    static result estimate(const std::vector<sample>& samples, std::int64_t current, bool first, std::int64_t window);
};
