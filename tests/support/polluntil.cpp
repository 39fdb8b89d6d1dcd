/*
 * Waits for a condition by asking repeatedly against the steady clock, which changes of the system
 * time do not move; the deadline form turns its time point into a timeout and uses the other.
 */
#include "support/polluntil.h"

#include <algorithm>
#include <thread>

namespace testsupport {

bool pollUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout, std::chrono::milliseconds step) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(step);
    }
    return done();
}

bool pollUntil(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done) {
    // A deadline already past gives a negative rest, raised to 0: the loop is skipped and done is
    // asked once.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return pollUntil(done, std::max(left, std::chrono::milliseconds(0)), std::chrono::milliseconds(250));
}

}  // namespace testsupport
