// Submitting a record the node made itself (a wallet or exchange route, a
// console command, the block builder's heartbeat, the carry-forward worker):
// the mempool's admission in the caller's thread, then the hand-over to the
// gossip thread (gossipqueue.h), which sends it on after the caller has gone
// on. A slow relay or peer never holds up the caller.
#pragma once

#include <string>

#include "ledger/functions.h"
#include "net/gossipqueue.h"

class CRecordSubmission {
public:
    // The error of a record the mempool refused for any reason but its size.
    static constexpr const char* NOT_QUEUED = "unable to queue record";

    // Queues a signed record (CMempool::admit, as the node's own) and hands
    // it over to be sent to whom `to` names.
    // - A record that breaks a size limit: false, error =
    //   CFunctions::recordSizeError.
    // - An expired heartbeat: true, nothing queued or sent.
    // - The mempool refuses it: false, error = NOT_QUEUED, the text every
    //   caller shows (with the block store's write failure and what to do
    //   while there is one), and *mempoolReason (when given) the mempool's reason,
    //   which the callers show beside it.
    // - Otherwise (stored now, or already pending or in the chain) true;
    //   what the relay and the peers make of it is not reported, and a full
    //   gossip queue leaves it pending for the builder's rebroadcast.
    static bool submit(const CFunctions::record_structure& record, CGossipQueue::reach to, std::string& error,
                       std::string* mempoolReason = nullptr);
    // Hashes and signs the record with privateKey (CFunctions::sealRecord),
    // then submit; a key that cannot sign gives false with error "unable to
    // sign record", and nothing is queued.
    static bool sealAndSubmit(CFunctions::record_structure& record, const std::string& privateKey,
                              CGossipQueue::reach to, std::string& error, std::string* mempoolReason = nullptr);
};
