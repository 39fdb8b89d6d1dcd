#include "net/replybudget.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "net/peerlimits.h"

namespace {

std::mutex g_mutex;                                    // guards the three figures below
std::condition_variable g_returned;                    // bytes were given back
std::size_t g_held = 0;                                // bytes taken now
std::size_t g_peak = 0;                                // most taken at once
std::size_t g_limit = peerlimits::reply_budget_bytes;  // the budget

}  // namespace

bool CReplyBudget::take(std::size_t bytes, time_point deadline, const std::atomic<bool>* keepGoing) {
    std::unique_lock<std::mutex> lock(g_mutex);
    while (bytes > g_limit - std::min(g_held, g_limit)) {
        if (bytes > g_limit) return false;
        const time_point now = std::chrono::steady_clock::now();
        if (now >= deadline || (keepGoing != nullptr && !keepGoing->load())) return false;
        // Woken by a return, else in steps, so that a cleared flag is seen.
        const time_point step = now + std::chrono::milliseconds(peerlimits::stop_check_step_ms);
        g_returned.wait_until(lock, std::min(deadline, step));
    }
    g_held += bytes;
    g_peak = std::max(g_peak, g_held);
    return true;
}

void CReplyBudget::give(std::size_t bytes) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_held -= std::min(bytes, g_held);
    }
    g_returned.notify_all();
}

std::size_t CReplyBudget::held() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_held;
}

std::size_t CReplyBudget::peak() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_peak;
}

void CReplyBudget::resetPeak() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_peak = g_held;
}

std::size_t CReplyBudget::limit() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_limit;
}

void CReplyBudget::setLimit(std::size_t bytes) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_limit = bytes;
    }
    g_returned.notify_all();
}
