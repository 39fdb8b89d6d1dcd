// Re-announcing accepted blocks and records to this node's peers. A route
// that accepts a block or record hands a job to the queue and answers at
// once; one background thread takes the jobs in order and passes each to the
// sender, so that a slow peer never holds up the request that brought the
// item.
//
// The sender is the peer client's broadcast (what is sent to each peer, and
// in which order, is its business). Until one is set, jobs are taken and
// dropped: a node without a peer client has no one to tell. A record the
// node made itself goes to the relay endpoint too: its job is marked for the
// relay, and the thread hands it to the relay sender before the peers (a
// no-op until start-up sets one). Records that came by gossip are not
// relayed.
//
// The queue is bounded (peerlimits::gossip_queue_max_jobs); a job that
// finds it full is dropped and counted.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "ledger/functions.h"

namespace http {
namespace server3 {

// One item to announce to peers.
struct gossip_job {
    enum kind_type { block, record };
    kind_type kind = block;
    CFunctions::block_structure block_data;    // when kind is block
    CFunctions::record_structure record_data;  // when kind is record
    bool relay = false;                        // a record to send to the relay endpoint first
};

class gossip_queue {
public:
    using sender_function = std::function<void(const gossip_job&)>;
    using relay_function = std::function<void(const CFunctions::record_structure&)>;

    gossip_queue() = default;
    // Stops the thread; jobs still waiting are dropped.
    ~gossip_queue();
    gossip_queue(const gossip_queue&) = delete;
    gossip_queue& operator=(const gossip_queue&) = delete;

    // Sets the function that sends one job to the peers, called on the
    // gossip thread only; an empty function makes jobs be dropped. Takes
    // effect from the next job.
    void set_sender(sender_function sender);
    // Sets the function that sends a record marked for the relay to the
    // relay endpoint, called on the gossip thread before the sender; an
    // empty function sends nothing. Takes effect from the next job.
    void set_relay_sender(relay_function relay);

    // Queues a job and starts the thread when it is not running. False when
    // the queue is full (the job is dropped) or stopped.
    bool push(gossip_job job);

    // Ends the thread after the job it is sending; later pushes are refused.
    // Waiting jobs are dropped.
    void stop();

    // Waits until every job pushed so far has been passed to the sender, or
    // until timeout_ms has passed; true when the queue drained (tests).
    bool wait_idle(int timeout_ms);

    // Jobs dropped because the queue was full.
    std::uint64_t dropped() const;

    // The queue the routes use.
    static gossip_queue& shared();

private:
    void run();

    mutable std::mutex mutex_;      // guards everything below
    std::condition_variable wake_;  // a job arrived or stop was asked
    std::condition_variable idle_;  // the last job was sent
    std::deque<gossip_job> jobs_;   // waiting, oldest first
    sender_function sender_;        // no-op when empty
    relay_function relay_;          // no-op when empty
    std::thread thread_;            // started by the first push
    bool stopping_ = false;         // set by stop()
    bool busy_ = false;             // the thread is inside the sender
    std::uint64_t dropped_ = 0;     // jobs refused for a full queue
};

}  // namespace server3
}  // namespace http
