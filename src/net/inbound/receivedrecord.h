// What the node does with a record a peer gave it (a submit, or the fetch
// after an announce): queue it in the mempool as a record from outside and,
// when asked and the mempool took it, hand it on to this node's own peers
// through the gossip queue (gossipqueue.h). Records that came by gossip are
// never sent to the relay.
#pragma once

#include <string>

#include "ledger/functions.h"

class CReceivedRecord {
public:
    // Queues the record (CMempool::addToQueue, origin outside). False, with
    // the mempool's reason, when the mempool refused it; true when it took
    // the record or skipped it as one it holds already, and then with
    // announceOn the record is handed to the gossip queue for the peers
    // (best effort: a full queue leaves it pending for the builder's
    // rebroadcast).
    static bool take(const CFunctions::record_structure& record, bool announceOn, std::string& reason);
};
