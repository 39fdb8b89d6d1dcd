// Admission of blocks that do not extend the tip. Such a block is stored
// only when the connected-chain rules accept it on its own branch: the chain
// from the first block along its parents, through the block itself. The
// best-chain rebuild takes only branches those rules accept, so a block
// refused here could never be part of any node's chosen chain, and storing
// it would only let any key fill the store.
//
// The check is incremental: it goes on from a replay the node already keeps
// (the rebuild's replay of the best chain, within its undo depth, or the
// branch replay kept from the last fork block admitted), so a fork branch
// arriving block by block costs one block's replay per block. A branch that
// leaves both deeper than they can take back is replayed from its first
// block once, and then kept.
#pragma once

#include <string>

#include "chain/store/blockdb.h"
#include "ledger/functions.h"
#include "ledger/threadsafety.h"
class CNetworkConfig;

class CForkAdmission {
public:
    // True when the connected-chain rules accept block as the last block of
    // the branch that its stored ancestors form; otherwise reason holds the
    // refusal of the first refused block of that branch. A branch whose
    // first block is not at the store's first block number is refused with
    // "block is not on a branch from the first block" (when the store has a
    // first block number). The caller holds the store lock and has checked
    // the block with the storage rules (its parent is stored).
    static bool acceptsBranch(CBlockDB& db, const CFunctions::block_structure& block, const CNetworkConfig& config,
                              std::string& reason) REQUIRES(CBlockDB::storeLock());
    // Forgets the kept branch replay (tests and benchmarks).
    static void clearCache();
};
