// What the node does with an announce a peer sent: a block named by number
// and hash, a record named by hash, or a peer naming its own URL. Every
// announce takes the same steps, here for the three alike:
//   1. known already: a block or record this node holds, a peer that is this
//      node or is registered under the URL as sent, is answered at once;
//   2. the source: the announcer's URL in normal form (CPeerUrl); with none
//      there is nothing to fetch from (a peer's URL that the verification
//      would refuse without asking it counts as none);
//   3. the fetch (the block or record from the announcer, or the probe of the
//      announced peer) goes to the announce queue (announcequeue.h) with
//      what follows it: a block stored by CReceivedBlock, a record queued by
//      CReceivedRecord, a peer verified and registered;
//   4. the announce waits a short while for that job's result, and is
//      otherwise pending while the job goes on.
// The route reads the request, applies the rate limits and words the answer
// from the plain result.
#pragma once

#include <cstdint>
#include <string>

#include "net/inbound/announcequeue.h"

class CBlockDB;

class CInboundAnnounce {
public:
    // What is announced.
    enum class kind { block, record, peer };
    struct announce {
        kind what = kind::block;
        std::int64_t number = 0;  // a block's number
        std::string item;         // a block's or record's hash, or the peer's URL as sent
        std::string from;         // the announcer's URL as sent (a peer's: its own URL)
    };

    // What an announce came to.
    struct result {
        enum class state {
            known,      // held already, nothing fetched (step 1)
            no_source,  // nothing to fetch from (step 2)
            busy,       // not queued: a fetch from that server is under way, or the queue is full
            pending,    // queued, and still running when the wait ended
            fetched,    // the job ran within the wait: fetched says what it came to
        };
        state what = state::known;
        std::int64_t known_number = -1;  // known block: the stored block's number
        std::string known_hash;          // known block: the stored block's hash
        bool known_pending = false;      // known record: held in the mempool only
        bool known_self = false;         // known peer: the URL is this node's own
        CAnnounceQueue::result fetched;  // fetched: the job's result
    };

    // Steps 1 to 4 for one announce, against the store db (the fetch thread
    // opens its own).
    static result take(CBlockDB& db, const announce& item);
};
