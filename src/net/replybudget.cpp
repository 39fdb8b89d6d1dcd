#include "net/replybudget.h"

#include <algorithm>
#include <condition_variable>

#include "ledger/threadsafety.h"
#include "net/peerlimits.h"

namespace {

CMutex g_mutex;                                                            // guards the three figures below
std::condition_variable_any g_returned;                                    // bytes were given back
std::size_t g_held GUARDED_BY(g_mutex) = 0;                                // bytes taken now
std::size_t g_peak GUARDED_BY(g_mutex) = 0;                                // most taken at once
std::size_t g_limit GUARDED_BY(g_mutex) = peerlimits::reply_budget_bytes;  // the budget

}  // namespace

bool CReplyBudget::take(std::size_t bytes, time_point deadline, const std::atomic<bool>* keepGoing) {
    CLockGuard<CMutex> lock(g_mutex);
    while (bytes > g_limit - std::min(g_held, g_limit)) {
        if (bytes > g_limit) return false;
        const time_point now = std::chrono::steady_clock::now();
        if (now >= deadline || (keepGoing != nullptr && !keepGoing->load())) return false;
        // Woken by a return, else in steps, so that a cleared flag is seen.
        const time_point step = now + std::chrono::milliseconds(peerlimits::stop_check_step_ms);
        // The wait lets go of the mutex and takes it again before it ends.
        g_returned.wait_until(g_mutex, std::min(deadline, step));
    }
    g_held += bytes;
    g_peak = std::max(g_peak, g_held);
    return true;
}

void CReplyBudget::give(std::size_t bytes) {
    {
        CLockGuard<CMutex> lock(g_mutex);
        g_held -= std::min(bytes, g_held);
    }
    g_returned.notify_all();
}

std::size_t CReplyBudget::held() {
    CLockGuard<CMutex> lock(g_mutex);
    return g_held;
}

std::size_t CReplyBudget::peak() {
    CLockGuard<CMutex> lock(g_mutex);
    return g_peak;
}

void CReplyBudget::resetPeak() {
    CLockGuard<CMutex> lock(g_mutex);
    g_peak = g_held;
}

std::size_t CReplyBudget::limit() {
    CLockGuard<CMutex> lock(g_mutex);
    return g_limit;
}

void CReplyBudget::setLimit(std::size_t bytes) {
    {
        CLockGuard<CMutex> lock(g_mutex);
        g_limit = bytes;
    }
    g_returned.notify_all();
}
