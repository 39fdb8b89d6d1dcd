#include "net/gossipqueue.h"

#include <chrono>

#include "net/peerlimits.h"

namespace http {
namespace server3 {

gossip_queue::~gossip_queue() { stop(); }

gossip_queue& gossip_queue::shared() {
    static gossip_queue queue;
    return queue;
}

void gossip_queue::set_sender(sender_function sender) {
    std::lock_guard<std::mutex> lock(mutex_);
    sender_ = std::move(sender);
}

void gossip_queue::set_relay_sender(relay_function relay) {
    std::lock_guard<std::mutex> lock(mutex_);
    relay_ = std::move(relay);
}

bool gossip_queue::push(gossip_job job) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return false;
    if (jobs_.size() >= peerlimits::gossip_queue_max_jobs) {
        ++dropped_;
        return false;
    }
    jobs_.push_back(std::move(job));
    if (!thread_.joinable()) thread_ = std::thread(&gossip_queue::run, this);
    wake_.notify_one();
    return true;
}

void gossip_queue::stop() {
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        jobs_.clear();
        thread.swap(thread_);
        wake_.notify_all();
        idle_.notify_all();
    }
    if (thread.joinable()) thread.join();
}

bool gossip_queue::wait_idle(int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return idle_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                          [this] { return stopping_ || (jobs_.empty() && !busy_); });
}

std::uint64_t gossip_queue::dropped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

void gossip_queue::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        gossip_job job = std::move(jobs_.front());
        jobs_.pop_front();
        sender_function sender = sender_;
        relay_function relay = job.kind == gossip_job::record && job.relay ? relay_ : relay_function();
        busy_ = true;
        lock.unlock();
        if (relay) relay(job.record_data);
        if (sender) sender(job);
        lock.lock();
        busy_ = false;
        if (jobs_.empty()) idle_.notify_all();
    }
}

}  // namespace server3
}  // namespace http
