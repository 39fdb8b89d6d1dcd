// What the node does with a block a peer gave it (a submit, or the fetch
// after an announce): store it, adopt it as the first block of an empty
// store, rebuild the best chain when the tip did not reach it, and, when it
// is new, canonical, extends the chain and is recent, announce it on to
// this node's own peers through the gossip queue (gossipqueue.h).
#pragma once

#include <cstdint>

#include "ledger/functions.h"

class CBlockDB;

class CReceivedBlock {
public:
    // What storing one block did.
    struct outcome {
        bool already = false;         // held before this call
        bool added = false;           // AddBlock answered true
        bool canonical = false;       // it is the canonical block of its number, at or below the tip
        bool rebroadcast = false;     // it is announced on (handed to the gossip queue)
        bool rebuild_needed = false;  // new, and the tip did not reach it (the caller rebuilds)
        std::int64_t latest_after = -1;
        bool stored() const { return already || added; }
    };

    // Stores one block taken from a peer. The whole step up to the
    // announce holds the store lock, so that of concurrent deliveries of one
    // block exactly one finds it new: only that one sets the first block,
    // rebuilds and announces it on. With rebuildNow the best chain is
    // rebuilt at once when the tip did not reach the new block; otherwise
    // the caller rebuilds (rebuild_needed), and a block that only becomes
    // canonical through that rebuild is not announced on. A block is
    // announced on when it is new, canonical, the tip reached it and did
    // not move back, and it is at most peerlimits::rebroadcast_horizon_slots
    // old (gossip is best effort: a full queue drops it, peers pull it).
    static outcome store(CBlockDB& db, const CFunctions::block_structure& block, bool rebuildNow);
};
