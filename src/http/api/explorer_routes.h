// The block explorer's views, read-only:
//
// "/api/blockchain/recent"  the newest 50 blocks with their records, each
//                           compared with the best peer's tip, and the last
//                           20 slots with the creator the selection expected
// "/api/block-explorer"     whole selection epochs ("epoch", default the
//                           latest ones; "count", 1 to 3, default 2): every
//                           slot's expected creator and block, and per epoch
//                           the produced, missing and future slots
//
// The blocks come from the kept tip ancestry and the expected creators from
// the kept selection snapshots, so neither view walks the chain or builds a
// ledger state, whatever the epoch asked for.
#pragma once

#include <cstdint>
#include <string>

#include "http/api/route.h"

class CBlockDB;

namespace http {
namespace server3 {

// Block explorer parameters: at most 3 epochs, and a start epoch above this
// one is taken as it (all its slots lie far in the future, and start times
// the epoch size times the slot length stays within 64 bits).
constexpr std::int64_t explorer_max_epochs = 3;
constexpr std::int64_t explorer_max_start_epoch = 1000000000000;

// The answer of "/api/blockchain/recent".
std::string recent_blockchain_json(CBlockDB& db);

// The answer of "/api/block-explorer" for a start epoch (below 0: the
// latest `count` epochs) and a count (below 1: 2; above 3: 3).
std::string block_explorer_json(CBlockDB& db, std::int64_t epoch, std::int64_t count);

// The two routes above.
const route_table& explorer_routes();

}  // namespace server3
}  // namespace http
