// The fetches behind the announces peers send, run off the API workers. When
// a peer announces a block, a record or itself, the checks that need no
// request are made at once (CInboundAnnounce) and the fetch (the item from
// the announcer, or the probe of the announced peer's status) with the rest
// of the work is handed to this queue; a few fetch threads take the jobs in
// order. The announce then waits a short while for the job's result (so a
// healthy announcer still gets the full answer) and otherwise is answered
// that the fetch is under way, so an announcer that never answers costs the
// API at most that wait.
//
// Bounds: at most announcelimits::max_jobs jobs wait, at most one job per
// server (scheme, host and port) is waiting or running at a time, and at
// most announcelimits::waiters_max requests wait for a result at once; the
// others are answered at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ledger/threadsafety.h"
#include "net/inbound/receivedblock.h"

class CAnnounceQueue {
public:
    // What one job came to, in plain terms: the route words the answer.
    struct result {
        enum class state {
            taken,    // fetched and taken in: a block stored, a record queued, a peer verified and registered
            missing,  // nothing usable came (a block the store refused too; a peer that could not be verified)
            refused,  // a record the mempool refused: reason says why
            failed,   // the job threw
        };
        state what = state::missing;
        CReceivedBlock::outcome block;  // a block's: what storing it did
        std::string reason;             // a refused record's: the mempool's reason
    };
    using job_function = std::function<result()>;
    // The result of one job once it has run; shared by the job and the
    // request that queued it.
    struct ticket {
        std::mutex mutex;
        std::condition_variable finished;
        bool done = false;
        result outcome;
        std::chrono::steady_clock::time_point queued_at;  // when submit queued the job
        std::chrono::steady_clock::time_point done_at;    // when its result was set
    };

    CAnnounceQueue() = default;
    // Stops the threads; jobs still waiting are dropped.
    ~CAnnounceQueue();
    CAnnounceQueue(const CAnnounceQueue&) = delete;
    CAnnounceQueue& operator=(const CAnnounceQueue&) = delete;

    // Queues a job for server (starting the threads on first use). Null,
    // with nothing queued, when the queue is stopped or full or a job for
    // the same server is waiting or running.
    std::shared_ptr<ticket> submit(const std::string& server, job_function job) EXCLUDES(mutex_);

    // Waits until announcelimits::wait_ms after the job was queued for the
    // ticket's result (not at all when announcelimits::waiters_max requests
    // already wait). True, with out set, when the job had run by then or
    // before the call: a result that came during the wait but after that
    // time, even before this waiter woke, is left to the job, so that how
    // soon a loaded machine wakes the waiter never decides whether a fetch
    // that ran out its time counts as done.
    bool await(const std::shared_ptr<ticket>& ticket, result& out) EXCLUDES(mutex_);

    // Ends the threads after the jobs they are running; later submits are
    // refused and waiting jobs dropped.
    void stop() EXCLUDES(mutex_);

    // Waits until no job waits or runs, or timeoutMs has passed; true when
    // the queue drained (tests).
    bool waitIdle(int timeoutMs) EXCLUDES(mutex_);

    // The queue of the node's announces.
    static CAnnounceQueue& shared();

private:
    struct job {
        std::string server;
        job_function run;
        std::shared_ptr<ticket> pending;  // where its result goes
    };
    void run() EXCLUDES(mutex_);

    CMutex mutex_;
    std::condition_variable wake_;                         // a job arrived or stop was asked
    std::condition_variable idle_;                         // a job ended
    std::deque<job> jobs_ GUARDED_BY(mutex_);              // waiting, oldest first
    std::set<std::string> servers_ GUARDED_BY(mutex_);     // servers with a job waiting or running
    std::vector<std::thread> threads_ GUARDED_BY(mutex_);  // started by the first submit
    std::size_t running_jobs_ GUARDED_BY(mutex_) = 0;      // jobs inside their function
    std::size_t waiters_ GUARDED_BY(mutex_) = 0;           // requests inside await
    bool stopping_ GUARDED_BY(mutex_) = false;             // set by stop()
};
