#include "net/inbound/announcequeue.h"

#include <chrono>

#include "http/api/route_config.h"
#include "http/api/json_text.h"
#include "http/api/route_replies.h"

namespace http {
namespace server3 {

announce_queue::~announce_queue() { stop(); }

announce_queue& announce_queue::shared() {
    static announce_queue queue;
    return queue;
}

std::shared_ptr<announce_queue::ticket> announce_queue::submit(const std::string& server, job_function run) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ || jobs_.size() >= route_config::announce_fetch_max_jobs || servers_.count(server) != 0)
        return nullptr;
    if (threads_.empty())
        for (std::size_t i = 0; i < route_config::announce_fetch_threads; ++i)
            threads_.emplace_back(&announce_queue::run, this);
    auto result = std::make_shared<ticket>();
    result->queued_at = std::chrono::steady_clock::now();
    servers_.insert(server);
    jobs_.push_back(job{server, std::move(run), result});
    wake_.notify_one();
    return result;
}

bool announce_queue::await(const std::shared_ptr<ticket>& result, announce_answer& out) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (waiters_ >= route_config::announce_waiters_max) {
            std::lock_guard<std::mutex> resultLock(result->mutex);
            if (!result->done) return false;
            out = result->answer;
            return true;
        }
        ++waiters_;
    }
    bool done = false;
    {
        std::unique_lock<std::mutex> lock(result->mutex);
        const auto deadline = result->queued_at + std::chrono::milliseconds(route_config::announce_wait_ms);
        done = result->done || (result->finished.wait_until(lock, deadline, [&result] { return result->done; }) &&
                                result->done_at < deadline);
        if (done) out = result->answer;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    --waiters_;
    return done;
}

void announce_queue::stop() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        for (const job& waiting : jobs_) servers_.erase(waiting.server);
        jobs_.clear();
        threads.swap(threads_);
        wake_.notify_all();
        idle_.notify_all();
    }
    for (std::thread& thread : threads) thread.join();
}

bool announce_queue::wait_idle(int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return idle_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                          [this] { return stopping_ || (jobs_.empty() && running_jobs_ == 0); });
}

void announce_queue::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        job next = std::move(jobs_.front());
        jobs_.pop_front();
        ++running_jobs_;
        lock.unlock();
        // A job never throws past here: a fetch that fails is an answer too.
        announce_answer answer;
        try {
            answer = next.run();
        } catch (...) {
            answer =
                announce_answer{reply::internal_server_error, "{\"status\":\"error\",\"message\":\"fetch failed\"}"};
        }
        // The server is free again by the time anyone sees the answer.
        lock.lock();
        --running_jobs_;
        servers_.erase(next.server);
        {
            std::lock_guard<std::mutex> resultLock(next.result->mutex);
            next.result->answer = std::move(answer);
            next.result->done_at = std::chrono::steady_clock::now();
            next.result->done = true;
        }
        next.result->finished.notify_all();
        idle_.notify_all();
    }
}

void answer_announce(announce_queue& queue, const std::shared_ptr<announce_queue::ticket>& ticket,
                     const std::string& pending_json, reply& rep) {
    if (!ticket)
        return json_reply(rep, reply::service_unavailable,
                          status_message_json("busy", "A fetch from this source is under way, or too many are."));
    announce_answer answer;
    if (queue.await(ticket, answer)) return json_reply(rep, answer.status, answer.json);
    json_reply(rep, reply::accepted, pending_json);
}

}  // namespace server3
}  // namespace http
