/*
 * Sleeps in slices up to a fixed steady-clock deadline, so changes to the system time do not
 * stretch the wait.
 */
#include "net/stoppause.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "net/peerlimits.h"

void stoppause::pauseWhile(const std::atomic<bool>& running, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (running.load()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) return;
        // The last slice shrinks to the time left.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            end - now, std::chrono::milliseconds(peerlimits::stop_check_step_ms)));
    }
}
