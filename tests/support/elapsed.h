// Elapsed wall time for tests that bound how long an operation may take.
#pragma once

#include <chrono>

namespace testsupport {

// Milliseconds of the steady clock since start.
inline long msSince(std::chrono::steady_clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace testsupport
