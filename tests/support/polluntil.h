// The one wait of the tests: poll a condition until it holds or a deadline
// passes, never a fixed sleep.
#pragma once

#include <chrono>
#include <functional>

namespace testsupport {

// Calls done every step until it returns true or timeout has passed; done is
// asked once more at the deadline, so a condition that comes true while the
// last step sleeps still counts. Whether it held.
bool pollUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
               std::chrono::milliseconds step = std::chrono::milliseconds(10));
// The same wait until a point in time, polling every 250 ms: for waits on
// real node processes, whose answers take that long to change.
bool pollUntil(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done);

}  // namespace testsupport
