// The memory that peers' replies hold while they arrive, one budget for the
// whole process. Each reply is capped on its own (CPeerHttp's limits), but
// many requests run at once (the sync thread, the background probes, the
// gossip thread, the API's fetches and jobs), so without a common bound a
// few peers answering with huge bodies at the same time could make the node
// hold the cap many times over.
//
// A transfer takes bytes from the budget before it holds them and gives them
// back when it ends. What does not fit waits until other transfers give
// bytes back, at most until the transfer's own deadline or until its running
// flag is cleared; then the transfer fails as if the peer had sent nothing.
// The first peerlimits::reply_floor_bytes of every reply are the transfer's
// own, outside the budget, so status, time and peer-list answers and single
// blocks never wait for large replies.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>

class CReplyBudget {
public:
    using time_point = std::chrono::steady_clock::time_point;

    // Takes bytes from the budget, waiting while they do not fit; false,
    // nothing taken, when they never can (more than the whole budget), when
    // deadline passes first or when keepGoing (if given) is cleared.
    static bool take(std::size_t bytes, time_point deadline, const std::atomic<bool>* keepGoing = nullptr);
    // Gives back bytes taken before and wakes the transfers that wait.
    static void give(std::size_t bytes);

    // Bytes taken now, and the most taken at once since the last resetPeak.
    static std::size_t held();
    static std::size_t peak();
    static void resetPeak();

    // The budget: peerlimits::reply_budget_bytes unless a test set another.
    static std::size_t limit();
    static void setLimit(std::size_t bytes);
};
