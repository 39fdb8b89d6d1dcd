// The lineage of a line of chain: the record hashes and the basic-balance
// history that every core along it shares, and the cores' claim on its tail.
//
// A lineage is only appended to, by one core at a time (its tail); every
// other core sees the prefix that was there when it was made, and one that
// must grow where another has taken the tail copies that prefix into a
// lineage of its own. The lineage's mutex guards its contents; the ledger
// cache's build lock, when taken, comes before it.
//
// Only the ledger state's own files include this header: ledgerstate.cpp,
// blockreplay.cpp, corecache.cpp and lineage.cpp in this folder. Everyone
// else goes through CLedgerState.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "chain/replay/ledgerstate.h"
#include "chain/rules/hashset.h"

struct CLedgerState::lineage {
    mutable std::shared_mutex mutex;
    CHashMap<std::uint64_t> hashSeq;  // hash -> order of first replay
    std::uint64_t hashCount = 0;
    // Per key: (block number, basic balance after that block), in block order.
    std::unordered_map<std::string, std::vector<std::pair<std::int64_t, double>>> basicHistory;
    std::vector<std::int64_t> numbers;  // the block numbers replayed, in order
    std::uint64_t tailToken = 0;        // the core that may append
};

namespace ledgerreplay {

using core = CLedgerState::core;
using core_ptr = CLedgerState::core_ptr;
using lineage = CLedgerState::lineage;

// A new core identity, never handed out before; a core's token tells
// whether it is the tail of its lineage.
std::uint64_t nextToken();

// The basic balance of key after the last block of lin numbered at most
// blockNumber; 0 when there is none. The caller holds lin's mutex (shared
// is enough) or otherwise keeps it from changing.
double historyAt(const lineage& lin, const std::string& key, std::int64_t blockNumber);

// True when c may append to its lineage without taking it from another core.
bool ownsTail(const core& c);

// A copy of parent with an identity of its own that is the tail of a
// lineage: parent's when parent was its tail, else a new lineage holding
// the prefix parent sees. For a core that is about to replay a block more.
std::shared_ptr<core> copyForExtension(const core& parent);

// A core of no block yet, with the given first and stop numbers, the tail
// of a new lineage of its own.
std::shared_ptr<core> makeEmptyCore(std::int64_t first, std::int64_t stop);

}  // namespace ledgerreplay
