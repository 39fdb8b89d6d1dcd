// The pause of a worker loop that a stop must end promptly: it waits in
// short steps and returns as soon as the loop's running flag is cleared.
#pragma once

#include <atomic>

namespace stoppause {

// Waits up to ms, returning early once running is false; the flag is read
// every peerlimits::stop_check_step_ms at least.
void pauseWhile(const std::atomic<bool>& running, int ms);

}  // namespace stoppause
