// The rebuild's choice of branch: over the stored blocks of the rebuild's
// view, the longest branch from the first block that the connected-chain
// rules accept (ties broken by the number it ends at, then its first blocks
// by the variant rule: more records, then the lower hash), validated from
// where the kept replay leaves it. CBlockDB::preferChainChild is the same
// preference, and lives with it.
//
// Only the rebuild's own files include this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "chain/rebuildcache.h"

class CNetworkConfig;

namespace bestchain {

// Chooses the longest branch from the first block that the connected-chain
// rules accept, into chain (ids, first block first).
// replayedFrom receives the position from which the chosen chain was
// replayed in this call (0: the whole chain); onWrittenTip whether it is
// the written chain and blocks built on its tip. kStale when a block's first
// copy no longer holds it; kNone when no chain starts at first.
Outcome chooseValidChain(leveldb::DB* handle, RebuildCache& cache, Pass& pass, std::int64_t first,
                         const CNetworkConfig& networkConfig, std::vector<std::uint32_t>& chain,
                         std::size_t& replayedFrom, bool& onWrittenTip);

}  // namespace bestchain
