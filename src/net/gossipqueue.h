// The one outbound path of what this node makes known to its peers. Whoever
// has a record or a block to tell (the API routes, the console, the block
// builder, the carry-forward worker) hands it to the queue and goes on; one
// background thread takes the jobs in order and sends each with the peer
// client's gossip (localpeerclient.h), so that no slow or silent peer ever
// holds up a request, a console command or the next block.
//
// A block job may carry the signed handoff message of a block this node
// made: the thread sends it to the peers right after the block. A record
// job may be marked for the relay: the thread hands it to the relay client
// (relayclient.h, which sends nothing unless a relay endpoint is set) before
// the peers. Records that came by gossip are not relayed.
//
// The queue is bounded (peerlimits::gossip_queue_max_jobs); a job that finds
// it full is dropped and counted: gossip is best effort, and peers catch up
// by pulling the chain.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "ledger/functions.h"
#include "ledger/threadsafety.h"

class CGossipQueue {
public:
    // One item to send to the peers.
    struct job {
        enum kind_type { block, record };
        kind_type kind = block;
        CFunctions::block_structure block_data;    // when kind is block
        CFunctions::record_structure record_data;  // when kind is record
        bool relay = false;                        // a record to send to the relay endpoint first
        std::string handoff;                       // a block's signed handoff message, sent after it; or empty
    };
    // Whom a record of this node's own is sent to.
    enum class reach {
        peers,            // the gossip peers only
        relay_and_peers,  // the relay endpoint, then the gossip peers
    };

    using sender_function = std::function<void(const job&)>;
    using relay_function = std::function<void(const CFunctions::record_structure&)>;

    CGossipQueue() = default;
    // Stops the thread; jobs still waiting are dropped.
    ~CGossipQueue();
    CGossipQueue(const CGossipQueue&) = delete;
    CGossipQueue& operator=(const CGossipQueue&) = delete;

    // Hands a record already in the mempool to the shared queue; false when
    // the queue is full or stopped (the record stays pending, and the
    // builder's rebroadcast offers it again).
    static bool announceRecord(const CFunctions::record_structure& record, reach to);
    // Hands a block to the shared queue; with a private key (the one that
    // signed a block this node made), the block's handoff message is signed
    // here, in the caller's thread, so that no key travels with the job, and
    // is sent after the block. False when the queue is full or stopped.
    static bool announceBlock(const CFunctions::block_structure& block, const std::string& handoffKey = "");

    // Replaces what the thread does with a job (tests watch the jobs this
    // way); an empty function puts back the peer client's gossip. Called on
    // the gossip thread only; takes effect from the next job.
    void setSender(sender_function sender);
    // Replaces what the thread does with a record marked for the relay,
    // before the sender; an empty function puts back the relay client.
    void setRelaySender(relay_function relay);

    // Queues a job and starts the thread when it is not running. False when
    // the queue is full (the job is dropped) or stopped.
    bool push(job item);

    // Ends the thread after the job it is sending; later pushes are refused.
    // Waiting jobs are dropped.
    void stop();

    // Waits until every job pushed so far has been sent, or until timeoutMs
    // has passed; true when the queue drained (tests).
    bool waitIdle(int timeoutMs);

    // Jobs dropped because the queue was full.
    std::uint64_t dropped() const;

    // The queue of the process, which every caller above uses.
    static CGossipQueue& shared();

private:
    void run() EXCLUDES(mutex_);

    mutable CMutex mutex_;
    std::condition_variable wake_;                  // a job arrived or stop was asked
    std::condition_variable idle_;                  // the last job was sent
    std::deque<job> jobs_ GUARDED_BY(mutex_);       // waiting, oldest first
    sender_function sender_ GUARDED_BY(mutex_);     // the peer client's gossip when empty
    relay_function relay_ GUARDED_BY(mutex_);       // the relay client when empty
    std::thread thread_ GUARDED_BY(mutex_);         // started by the first push
    bool stopping_ GUARDED_BY(mutex_) = false;      // set by stop()
    bool busy_ GUARDED_BY(mutex_) = false;          // the thread is sending a job
    std::uint64_t dropped_ GUARDED_BY(mutex_) = 0;  // jobs refused for a full queue
};
