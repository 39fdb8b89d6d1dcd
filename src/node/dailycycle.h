// The daily timer of the heartbeat and carry-forward workers: a cycle of 24
// hours whose one action comes an hour into it, for as long as a run flag
// stays set.
//
//   1. read the keys (refresh)
//   2. wait up to 3600 s
//   3. act, when the flag is still set
//   4. wait up to 82800 s
//
// A wait ends as soon as the flag is cleared through stop(), so a worker
// that is told to stop in the middle of a wait returns at once, and shutdown
// can join it promptly. Tests put in a wait of their own (a virtual clock)
// to run whole cycles without waiting.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "ledger/threadsafety.h"

class CDailyCycle {
public:
    // The wait from the start of a cycle to its action, and from the action
    // to the end of the cycle: one day in all.
    static constexpr std::int64_t kFirstWaitSeconds = 3600;
    static constexpr std::int64_t kSecondWaitSeconds = 82800;

    // A wait of up to `seconds`; it may return early, and must return soon
    // once the run flag is cleared.
    using wait_function = std::function<void(std::int64_t seconds)>;

    // The cycle is driven by `running`, which its owner keeps process-wide.
    explicit CDailyCycle(std::atomic<bool>& running);
    CDailyCycle(const CDailyCycle&) = delete;
    CDailyCycle& operator=(const CDailyCycle&) = delete;

    // Runs cycles until the run flag is found cleared; refresh at the start
    // of each cycle, act an hour into it (skipped when the flag was cleared
    // during the wait).
    void run(const std::function<void()>& refresh, const std::function<void()>& act);
    // Clears the run flag and ends a wait under way.
    void stop();

    // Replaces the real wait (tests); an empty function restores it. Set it
    // only while no cycle runs.
    void setWait(wait_function wait);

private:
    // The real wait: the steady clock, ended early by stop().
    void waitOrStop(std::int64_t seconds);
    void wait(std::int64_t seconds);

    std::atomic<bool>& running_;  // the owner's run flag
    // Guards no data (the run flag is atomic): stop() clears the flag and
    // notifies under it, so a wait that checked the flag cannot miss the
    // wake-up.
    CMutex wakeMutex_;
    std::condition_variable wake_;  // notified by stop()
    wait_function customWait_;      // set by tests; empty: waitOrStop
};
