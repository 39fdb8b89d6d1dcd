// The replay of one block onto a core: what each record of it does to the
// balances, the transfer nonces, the members and their public names, the
// heartbeats and the carry-forward credits, and to the lineage's record
// hashes and basic-balance history.
//
// Only the ledger state's own files include this header: ledgerstate.cpp,
// corecache.cpp and blockreplay.cpp in this folder. Everyone else goes
// through CLedgerState.
#pragma once

#include "chain/replay/lineage.h"
#include "ledger/functions.h"

namespace ledgerreplay {

// Replays one more block onto c, which must be the tail of its lineage
// (ownsTail, or made by copyForExtension or makeEmptyCore and not copied
// since). Takes the lineage's mutex for the whole block. Leaves c's first
// and stop numbers as they are.
void applyBlock(core& c, const CFunctions::block_structure& b);

// Replays b onto c (the tail of its lineage) as the block after its last
// one: what a core extended by one block holds, its first block and first
// hash set when it had none and its stop at b.
void extendOnto(core& c, const CFunctions::block_structure& b);

}  // namespace ledgerreplay
