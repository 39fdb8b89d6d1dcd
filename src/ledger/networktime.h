// The network clock: local Unix time plus one process-wide offset in seconds
// that the peer client's time synchronisation estimates. Every time-dependent
// rule (slots, record times, rate-limit windows, peer scores) reads it.
#pragma once

#include <atomic>
#include <cstdint>

class CNetworkTime {
public:
    // Seconds added to local time; written by the peer sync thread and read by
    // every other thread, hence atomic. 0 at start.
    static std::atomic<std::int64_t> networkTimeOffset;

    // Local Unix time in whole seconds: the system clock, or the clock a
    // test put in its place.
    static std::int64_t getLocalEpoch();
    // Replaces the system clock under every reading of this class (tests
    // that must not depend on how long they run); null restores it.
    using clock_function = std::int64_t (*)();
    static void setLocalClock(clock_function clock);
    // Network time: local Unix time plus the offset.
    static std::int64_t getEpoch();
    static std::int64_t getOffset();
    static void setOffset(long seconds);
    // True while the offset lies strictly between -30 and 30 seconds.
    static bool isClockHealthy();

    // The 15-second slot that the network time falls in.
    static std::int64_t currentSlot();

    static constexpr std::int64_t SLOT_SECONDS = 15;
    // The slots of one day (5760): the unit of the activity window and of
    // the storage and carry-forward periods.
    static constexpr std::int64_t SLOTS_PER_DAY = 24 * 60 * 60 / SLOT_SECONDS;
};
