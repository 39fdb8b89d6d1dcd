// The record routes: the server side of record gossip.
//
// "/api/records/hash/" + H hands out one record in the record text form,
// wherever this node knows it (canonical chain, then mempool);
// "/api/records/submit" queues a record text in the mempool;
// "/api/records/announce" names a record by hash and lets this node fetch it
// from the announcer, queue it and hand it to the gossip queue
// (CInboundAnnounce, net/inbound/inboundannounce.h). A record taken in goes
// through CReceivedRecord (net/inbound/receivedrecord.h).
#pragma once

#include <cstdint>
#include <string>

#include "http/api/route.h"
#include "ledger/functions.h"

class CBlockDB;

namespace http {
namespace server3 {

// Where a record was found.
struct exchange_record_location {
    bool found = false;                      // a record was found
    bool pending = false;                    // in the mempool, not in the chain
    std::int64_t block = -1;                 // number of the holding block; -1 when pending or not found
    std::int32_t index = -1;                 // position in the block's records, or in the mempool list
    std::int64_t confirmations = 0;          // latest - block + 1 (0 when the block is above latest)
    CFunctions::block_structure block_data;  // the holding block; empty when pending or not found
    CFunctions::record_structure record;     // the record; empty when not found
};

// found and pending false, block and index -1, no confirmations, empty copies.
exchange_record_location empty_exchange_record_location();

// The record with this hash: first along the chain walked from the first
// block to the tip, however long (each hash counted at its first place),
// then in the mempool. An empty hash is never found. The chain part comes
// from the record index (chain/replay/recordindex.h) and one read of the
// block that holds the record.
exchange_record_location find_exchange_record(CBlockDB& db, const std::string& hash);

// "/api/records/submit", "/api/records/hash/", "/api/records/announce".
const route_table& record_routes();

}  // namespace server3
}  // namespace http
