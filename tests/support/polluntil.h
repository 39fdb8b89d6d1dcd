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

}  // namespace testsupport
