/*
 * Threads draw indexes from one shared counter until it runs out, so slow items don't hold up a
 * fixed share; the chunked form repeats this per chunk, with a serial step in between.
 */
#include "ledger/parallelwork.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// Fewer items than this a thread are not worth starting the thread for.
constexpr std::size_t kItemsPerThread = 16;

}  // namespace

unsigned parallelwork::hardwareThreads() {
    static const unsigned count = [] {
        const unsigned n = std::thread::hardware_concurrency();
        return n == 0 ? 1u : n;
    }();
    return count;
}

void parallelwork::forEachIndex(std::size_t count, const std::function<void(std::size_t)>& work) {
    std::atomic<std::size_t> next{0};
    auto take = [&] {
        // Relaxed order is enough: the counter only has to give out each index once, and the joins
        // below make the results visible to the caller.
        for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) work(i);
    };
    // The division rounds down: 100 items use at most 6 threads, and fewer than 32 stay on the
    // caller's.
    const std::size_t threads =
        std::min<std::size_t>(hardwareThreads(), std::max<std::size_t>(1, count / kItemsPerThread));
    std::vector<std::thread> pool;
    for (std::size_t t = 1; t < threads; ++t) {
        try {
            pool.emplace_back(take);
        } catch (const std::system_error&) {
            break;  // fewer threads; the others take the rest
        }
    }
    take();
    for (std::thread& t : pool) t.join();
}

bool parallelwork::forEachIndexInChunks(std::size_t count, std::size_t chunk,
                                        const std::function<void(std::size_t, std::size_t)>& prepare,
                                        const std::function<bool(std::size_t, std::size_t)>& take) {
    // With a chunk of 0 the loop would never advance.
    chunk = std::max<std::size_t>(1, chunk);
    for (std::size_t from = 0; from < count; from += chunk) {
        // The last chunk may be short: count 10 with chunk 4 gives 4, 4 and 2.
        const std::size_t n = std::min(chunk, count - from);
        forEachIndex(n, [&](std::size_t slot) { prepare(from + slot, slot); });
        for (std::size_t slot = 0; slot < n; ++slot)
            if (!take(from + slot, slot)) return false;
    }
    return true;
}
