/*
 * Runs announce fetches on a small pool of threads and lets the requests wait briefly for them.
 * submit queues a job and returns a ticket shared with the requester; run takes the oldest job,
 * executes it with no lock held and publishes the outcome in the ticket, where await picks it up.
 * Where both locks are held, mutex_ is taken before the ticket's mutex, and new code must keep
 * that order or risk deadlock.
 */
#include "net/inbound/announcequeue.h"

#include <chrono>

#include "net/inbound/announcelimits.h"

CAnnounceQueue::~CAnnounceQueue() { stop(); }

CAnnounceQueue& CAnnounceQueue::shared() {
    static CAnnounceQueue queue;
    return queue;
}

std::shared_ptr<CAnnounceQueue::ticket> CAnnounceQueue::submit(const std::string& server, job_function run) {
    CLockGuard<CMutex> lock(mutex_);
    if (stopping_ || jobs_.size() >= announcelimits::max_jobs || servers_.count(server) != 0) return nullptr;
    if (threads_.empty())
        for (std::size_t i = 0; i < announcelimits::fetch_threads; ++i)
            threads_.emplace_back(&CAnnounceQueue::run, this);
    auto queued = std::make_shared<ticket>();
    queued->queued_at = std::chrono::steady_clock::now();
    servers_.insert(server);
    jobs_.push_back(job{server, std::move(run), queued});
    wake_.notify_one();
    return queued;
}

bool CAnnounceQueue::await(const std::shared_ptr<ticket>& queued, result& out) {
    {
        CLockGuard<CMutex> lock(mutex_);
        if (waiters_ >= announcelimits::waiters_max) {
            // With the waiting places taken, this request does not block, but it still collects a
            // result that is already there.
            std::lock_guard<std::mutex> resultLock(queued->mutex);
            if (!queued->done) return false;
            out = queued->outcome;
            return true;
        }
        ++waiters_;
    }
    bool done = false;
    {
        std::unique_lock<std::mutex> lock(queued->mutex);
        // Time spent in the queue counts too: a job queued 1500 ms ago leaves only 500 ms of the
        // 2000.
        const auto deadline = queued->queued_at + std::chrono::milliseconds(announcelimits::wait_ms);
        done = queued->done || (queued->finished.wait_until(lock, deadline, [&queued] { return queued->done; }) &&
                                queued->done_at < deadline);
        if (done) out = queued->outcome;
    }
    CLockGuard<CMutex> lock(mutex_);
    --waiters_;
    return done;
}

void CAnnounceQueue::stop() {
    std::vector<std::thread> threads;
    {
        CLockGuard<CMutex> lock(mutex_);
        stopping_ = true;
        // Only waiting jobs are released here; a running one erases its own server in run. A
        // dropped job's ticket never becomes done, so its waiter stays until the deadline.
        for (const job& waiting : jobs_) servers_.erase(waiting.server);
        jobs_.clear();
        // Swapping the threads out lets the joins happen without mutex_, which run must retake to
        // finish.
        threads.swap(threads_);
        wake_.notify_all();
        idle_.notify_all();
    }
    for (std::thread& thread : threads) thread.join();
}

bool CAnnounceQueue::waitIdle(int timeoutMs) {
    CUniqueLock lock(mutex_);
    return idle_.wait_for(lock.native(), std::chrono::milliseconds(timeoutMs),
                          [this]() REQUIRES(mutex_) { return stopping_ || (jobs_.empty() && running_jobs_ == 0); });
}

void CAnnounceQueue::run() {
    CUniqueLock lock(mutex_);
    for (;;) {
        wake_.wait(lock.native(), [this]() REQUIRES(mutex_) { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        job next = std::move(jobs_.front());
        jobs_.pop_front();
        // Counted before the unlock, so waitIdle cannot mistake a job in progress for a drained
        // queue.
        ++running_jobs_;
        lock.unlock();
        // A job never throws past here: a fetch that fails is a result too.
        result outcome;
        try {
            outcome = next.run();
        } catch (...) {
            outcome = result();
            outcome.what = result::state::failed;
        }
        // The server is free again by the time anyone sees the result.
        lock.lock();
        --running_jobs_;
        servers_.erase(next.server);
        {
            std::lock_guard<std::mutex> resultLock(next.pending->mutex);
            next.pending->outcome = std::move(outcome);
            next.pending->done_at = std::chrono::steady_clock::now();
            next.pending->done = true;
        }
        next.pending->finished.notify_all();
        idle_.notify_all();
    }
}
