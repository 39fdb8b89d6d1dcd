/*
 * Takes the place of the shared gossip queue's sender and keeps a copy of each job handed to it.
 * The mutex lets the sender run on another thread than the test, and the readers wait for the
 * queue to go idle before they look. The queue is shared, so two recorders alive at once would
 * displace each other.
 */
#include "support/gossiprecorder.h"

namespace gossiptest {

namespace {

// Long enough for any job a test queues: the recorder answers at once.
constexpr int kDrainMs = 10000;

}  // namespace

GossipRecorder::GossipRecorder() {
    CGossipQueue::shared().setSender([this](const CGossipQueue::job& job) {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(job);
    });
    CGossipQueue::shared().setRelaySender([](const CFunctions::record_structure&) {});
}

GossipRecorder::~GossipRecorder() {
    // Drained first, because the sender captures this and waiting jobs would otherwise go to the
    // restored peer client.
    CGossipQueue::shared().waitIdle(kDrainMs);
    CGossipQueue::shared().setSender(nullptr);
    CGossipQueue::shared().setRelaySender(nullptr);
}

std::vector<CGossipQueue::job> GossipRecorder::jobs() {
    // Waits before locking: the sender needs mutex_ to store a job, so holding it would stall the
    // queue.
    CGossipQueue::shared().waitIdle(kDrainMs);
    std::lock_guard<std::mutex> lock(mutex_);
    return jobs_;
}

std::vector<std::string> GossipRecorder::recordHashes() {
    std::vector<std::string> hashes;
    for (const CGossipQueue::job& job : jobs())
        if (job.kind == CGossipQueue::job::record) hashes.push_back(job.record_data.hash);
    return hashes;
}

std::vector<std::string> GossipRecorder::blockHashes() {
    std::vector<std::string> hashes;
    for (const CGossipQueue::job& job : jobs())
        if (job.kind == CGossipQueue::job::block) hashes.push_back(job.block_data.hash);
    return hashes;
}

std::vector<std::string> GossipRecorder::handoffs() {
    std::vector<std::string> messages;
    // Blocks without a handoff are skipped, so positions here need not match those of
    // blockHashes().
    for (const CGossipQueue::job& job : jobs())
        if (job.kind == CGossipQueue::job::block && !job.handoff.empty()) messages.push_back(job.handoff);
    return messages;
}

void GossipRecorder::clear() {
    CGossipQueue::shared().waitIdle(kDrainMs);
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.clear();
}

}  // namespace gossiptest
