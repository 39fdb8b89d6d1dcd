/*
 * Runs refresh, wait, act and wait in a loop on the calling thread, while stop(), called from
 * another thread, clears the shared flag and wakes the sleeper.
 */
#include "node/dailycycle.h"

#include <chrono>
#include <utility>

CDailyCycle::CDailyCycle(std::atomic<bool>& running) : running_(running) {}

void CDailyCycle::run(const std::function<void()>& refresh, const std::function<void()>& act) {
    while (running_.load()) {
        refresh();
        wait(kFirstWaitSeconds);
        if (!running_.load()) break;
        act();
        wait(kSecondWaitSeconds);
    }
}

void CDailyCycle::stop() {
    CLockGuard lock(wakeMutex_);
    running_.store(false);
    wake_.notify_all();
}

void CDailyCycle::setWait(wait_function wait) { customWait_ = std::move(wait); }

void CDailyCycle::wait(std::int64_t seconds) {
    if (customWait_)
        customWait_(seconds);
    else
        waitOrStop(seconds);
}

void CDailyCycle::waitOrStop(std::int64_t seconds) {
    CUniqueLock lock(wakeMutex_);
    // The predicate is tested before sleeping and after each wake-up, so an earlier stop() returns
    // at once and a spurious wake-up does not shorten the wait.
    wake_.wait_for(lock.native(), std::chrono::seconds(seconds), [this] { return !running_.load(); });
}
