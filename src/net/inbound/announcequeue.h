// The fetches of the announce routes, run off the API workers. When a peer
// announces a block, a record or itself, the route makes the checks it can
// make locally and hands the fetch (the item from the announcer, or the
// probe of the announced peer's status) with the rest of the work to this
// queue; a few fetch threads take the jobs in order. The route then waits a
// short while for the job's answer (so a healthy announcer still gets the
// full answer) and otherwise answers that the fetch is under way, so an
// announcer that never answers costs the API at most that wait.
//
// Bounds: at most route_config::announce_fetch_max_jobs jobs wait, at most
// one job per server (scheme, host and port) is waiting or running at a
// time, and at most route_config::announce_waiters_max requests wait for an
// answer at once; the others answer at once.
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

#include "http/server/reply.h"

namespace http {
namespace server3 {

// What a job would have answered the announce: status and JSON content.
struct announce_answer {
    reply::status_type status = reply::ok;
    std::string json;
};

class announce_queue {
public:
    using job_function = std::function<announce_answer()>;
    // The answer of one job once it has run; shared by the job and the
    // request that queued it.
    struct ticket {
        std::mutex mutex;
        std::condition_variable finished;
        bool done = false;
        announce_answer answer;
        std::chrono::steady_clock::time_point queued_at;  // when submit queued the job
        std::chrono::steady_clock::time_point done_at;    // when its answer was set
    };

    announce_queue() = default;
    // Stops the threads; jobs still waiting are dropped.
    ~announce_queue();
    announce_queue(const announce_queue&) = delete;
    announce_queue& operator=(const announce_queue&) = delete;

    // Queues a job for server (starting the threads on first use). Null,
    // with nothing queued, when the queue is stopped or full or a job for
    // the same server is waiting or running.
    std::shared_ptr<ticket> submit(const std::string& server, job_function job);

    // Waits until route_config::announce_wait_ms after the job was queued
    // for the ticket's answer (not at all when announce_waiters_max requests
    // already wait). True, with out set, when the job had run by then or
    // before the call: an answer that came during the wait but after that
    // time, even before this waiter woke, is left to the job, so that how
    // soon a loaded machine wakes the waiter never decides whether a fetch
    // that ran out its time counts as done.
    bool await(const std::shared_ptr<ticket>& ticket, announce_answer& out);

    // Ends the threads after the jobs they are running; later submits are
    // refused and waiting jobs dropped.
    void stop();

    // Waits until no job waits or runs, or timeout_ms has passed; true when
    // the queue drained (tests).
    bool wait_idle(int timeout_ms);

    // The queue the routes use.
    static announce_queue& shared();

private:
    struct job {
        std::string server;
        job_function run;
        std::shared_ptr<ticket> result;
    };
    void run();

    std::mutex mutex_;                  // guards everything below
    std::condition_variable wake_;      // a job arrived or stop was asked
    std::condition_variable idle_;      // a job ended
    std::deque<job> jobs_;              // waiting, oldest first
    std::set<std::string> servers_;     // servers with a job waiting or running
    std::vector<std::thread> threads_;  // started by the first submit
    std::size_t running_jobs_ = 0;      // jobs inside their function
    std::size_t waiters_ = 0;           // requests inside await
    bool stopping_ = false;             // set by stop()
};

// The reply of an announce whose job was handed to queue: the job's answer
// when await gets it; else 202 with pending_json (the job goes on and its
// result lands in the store or the registry); and when ticket is null (the
// job was not queued) 503 {"status":"busy",...}.
void answer_announce(announce_queue& queue, const std::shared_ptr<announce_queue::ticket>& ticket,
                     const std::string& pending_json, reply& rep);

}  // namespace server3
}  // namespace http
