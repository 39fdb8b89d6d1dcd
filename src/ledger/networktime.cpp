/*
 * Computes network time as the local clock plus a shared offset, and slots from that sum. The
 * clock pointer and the offset are independent atomics; relaxed order suffices because neither
 * announces other data.
 */
#include "ledger/networktime.h"

#include <chrono>

std::atomic<std::int64_t> CNetworkTime::networkTimeOffset{0};

namespace {

std::atomic<CNetworkTime::clock_function> g_localClock{nullptr};  // null: the system clock

}  // namespace

std::int64_t CNetworkTime::getLocalEpoch() {
    // Loaded once, so a concurrent reset to null cannot fall between the test and the call.
    const clock_function clock = g_localClock.load(std::memory_order_relaxed);
    if (clock != nullptr) return clock();
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

void CNetworkTime::setLocalClock(clock_function clock) { g_localClock.store(clock, std::memory_order_relaxed); }

std::int64_t CNetworkTime::getEpoch() { return getLocalEpoch() + networkTimeOffset.load(std::memory_order_relaxed); }

std::int64_t CNetworkTime::getOffset() { return networkTimeOffset.load(std::memory_order_relaxed); }

void CNetworkTime::setOffset(long seconds) {
    networkTimeOffset.store(static_cast<std::int64_t>(seconds), std::memory_order_relaxed);
}

bool CNetworkTime::isClockHealthy() {
    const std::int64_t offset = getOffset();
    return offset > -30 && offset < 30;
}

// Integer division: epochs 30 to 44 all give slot 2, and changing the offset can move the slot
// back.
std::int64_t CNetworkTime::currentSlot() { return getEpoch() / SLOT_SECONDS; }
