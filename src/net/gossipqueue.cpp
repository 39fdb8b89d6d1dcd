/*
 * Takes records and blocks to announce into a bounded queue and sends them from a single worker
 * thread, so callers do not wait for the network. Jobs go out in the order they were pushed, one
 * at a time. One mutex guards the queue, the flags and the replaceable senders, and it is released
 * while a job is being sent. After a stop, further jobs are refused.
 */
#include "net/gossipqueue.h"

#include <chrono>

#include "net/localpeerclient.h"
#include "net/peerlimits.h"
#include "net/relayclient.h"

namespace {

// What the thread does with a job unless a test says otherwise.
void sendToPeers(const CGossipQueue::job& item) {
    if (item.kind == CGossipQueue::job::record) return CLocalPeerClient::broadcastRecord(item.record_data);
    CLocalPeerClient::broadcastBlock(item.block_data);
    // Sent after the block itself, since the handoff names that block.
    if (!item.handoff.empty()) CLocalPeerClient::sendHandoff(item.handoff);
}

void sendToRelay(const CFunctions::record_structure& record) { CRelayClient().sendRecord(record); }

}  // namespace

CGossipQueue::~CGossipQueue() { stop(); }

CGossipQueue& CGossipQueue::shared() {
    static CGossipQueue queue;
    return queue;
}

bool CGossipQueue::announceRecord(const CFunctions::record_structure& record, reach to) {
    job item;
    item.kind = job::record;
    item.record_data = record;
    item.relay = to == reach::relay_and_peers;
    return shared().push(std::move(item));
}

bool CGossipQueue::announceBlock(const CFunctions::block_structure& block, const std::string& handoffKey) {
    job item;
    item.kind = job::block;
    item.block_data = block;
    // The handoff is signed here, on the caller's thread, so the job carries the finished message
    // and not the private key.
    if (!handoffKey.empty()) item.handoff = CLocalPeerClient::handoffJson(block, handoffKey);
    return shared().push(std::move(item));
}

void CGossipQueue::setSender(sender_function sender) {
    CLockGuard lock(mutex_);
    sender_ = std::move(sender);
}

void CGossipQueue::setRelaySender(relay_function relay) {
    CLockGuard lock(mutex_);
    relay_ = std::move(relay);
}

bool CGossipQueue::push(job item) {
    CLockGuard lock(mutex_);
    if (stopping_) return false;
    if (jobs_.size() >= peerlimits::gossip_queue_max_jobs) {
        ++dropped_;
        return false;
    }
    jobs_.push_back(std::move(item));
    // The worker starts with the first job. stopping_ was tested under this same lock, so no
    // thread can start once stop() has run.
    if (!thread_.joinable()) thread_ = std::thread(&CGossipQueue::run, this);
    wake_.notify_one();
    return true;
}

// Discards waiting jobs but waits for the one being sent. The thread is swapped out under the
// lock, so a second call finds nothing to join, and joined outside it, because run() needs the
// mutex to finish.
void CGossipQueue::stop() {
    std::thread thread;
    {
        CLockGuard lock(mutex_);
        stopping_ = true;
        jobs_.clear();
        thread.swap(thread_);
        wake_.notify_all();
        idle_.notify_all();
    }
    if (thread.joinable()) thread.join();
}

// Returns false on timeout. A stop also counts as idle, so waiters are released then too.
bool CGossipQueue::waitIdle(int timeoutMs) {
    CUniqueLock lock(mutex_);
    return idle_.wait_for(lock.native(), std::chrono::milliseconds(timeoutMs),
                          [this]() REQUIRES(mutex_) { return stopping_ || (jobs_.empty() && !busy_); });
}

std::uint64_t CGossipQueue::dropped() const {
    CLockGuard lock(mutex_);
    return dropped_;
}

void CGossipQueue::run() {
    CUniqueLock lock(mutex_);
    for (;;) {
        wake_.wait(lock.native(), [this]() REQUIRES(mutex_) { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        job item = std::move(jobs_.front());
        jobs_.pop_front();
        // The senders are copied under the lock, so setSender and setRelaySender can replace them
        // during a send; the change applies from the next job.
        const sender_function sender = sender_ ? sender_ : sender_function(sendToPeers);
        relay_function relay;
        if (item.kind == job::record && item.relay) relay = relay_ ? relay_ : relay_function(sendToRelay);
        busy_ = true;
        lock.unlock();
        if (relay) relay(item.record_data);
        sender(item);
        lock.lock();
        busy_ = false;
        if (jobs_.empty()) idle_.notify_all();
    }
}
