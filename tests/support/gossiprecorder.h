// Records every job the shared gossip queue would send to the peers, in
// place of the peer client and the relay client, for as long as it lives:
// tests of whoever hands records and blocks to the queue (routes, console,
// block builder, workers) read what went out from here.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "net/gossipqueue.h"

namespace gossiptest {

class GossipRecorder {
public:
    // Takes the shared queue's sender, and its relay sender with a no-op.
    GossipRecorder();
    // Waits for the queue to drain, then puts the peer client and the relay
    // client back.
    ~GossipRecorder();
    GossipRecorder(const GossipRecorder&) = delete;
    GossipRecorder& operator=(const GossipRecorder&) = delete;

    // Waits for the queue to drain, then the jobs seen so far.
    std::vector<CGossipQueue::job> jobs();
    // The hashes of the record jobs, of the block jobs, and the handoff
    // messages of the block jobs that carry one, each in queue order.
    std::vector<std::string> recordHashes();
    std::vector<std::string> blockHashes();
    std::vector<std::string> handoffs();
    // Waits for the queue to drain, then forgets the jobs seen so far.
    void clear();

private:
    std::mutex mutex_;
    std::vector<CGossipQueue::job> jobs_;
};

}  // namespace gossiptest
