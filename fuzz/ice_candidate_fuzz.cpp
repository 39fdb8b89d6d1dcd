// Fuzz target for the ICE candidate line another node sends, and the
// exchange answer that carries it. Every candidate read keeps to its field
// rules, a line holds no more candidates than the bound, and the line the
// node writes of what it read reads back as the same candidates.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "net/p2p.h"
#include "net/peerlimits.h"

namespace {

bool same(const CP2P::candidate_fields& a, const CP2P::candidate_fields& b) {
    return a.foundation == b.foundation && a.priority == b.priority && a.address == b.address && a.port == b.port &&
           a.type == b.type;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line = fuzz::text(data, size);
    CP2P::exchangeLine(line);

    const CP2P::line_read read = CP2P::readLine(line);
    if (read.failed) {
        fuzz::check(read.candidates.empty(), "a failed line gives no candidates");
        return 0;
    }
    fuzz::check(read.candidates.size() <= peerlimits::ice_max_remote_candidates, "the candidate bound holds");
    for (const CP2P::candidate_fields& c : read.candidates)
        fuzz::check(!c.foundation.empty() && c.foundation.size() <= 32 && c.port > 0 && c.type >= 0 && c.type < 4,
                    "a candidate keeps to its field rules");

    const CP2P::line_read again = CP2P::readLine(CP2P::writeLine(read.candidates));
    fuzz::check(!again.failed && again.candidates.size() == read.candidates.size(), "a written line reads back whole");
    // A line is read in reverse, so a line written of what was read reads
    // back reversed.
    fuzz::check(std::equal(again.candidates.begin(), again.candidates.end(), read.candidates.rbegin(), same),
                "a written line reads back as the same candidates");
    return 0;
}
