// The console's views of the local block store ("chainid", "chain", "forks",
// "reorgs"): the chain identity against "varnel.conf", the chain index
// diagnostics around the connected tip, the stored fork variants and the
// last reorganisation.
//
// Each view reads the store at most once: the chain's ends, schema version,
// fork count, variants and reorganisation record come from the store summary
// (CStoreSummary, kept by store generation), the connected tip and its block
// count from the kept walk (CConnectedTip), and "chain" lists the stored
// blocks once. Hashes, keys and the reorganisation reason come from blocks
// that peers made, so their control bytes are shown as "?".
#pragma once

#include <ostream>

namespace consolediagnostics {

// The most fork variants "forks" lists.
constexpr int kForkVariantsShown = 50;
// The most children and later blocks "chain" lists after the connected tip.
constexpr int kBlocksListed = 10;

// "chainid": the configured network and genesis beside the local first block.
void printChainIdentity(std::ostream& out);
// "chain": schema, ends, connected tip and the stored blocks around it. Also
// refreshes "chain:connected_latest".
void printChainDiagnostics(std::ostream& out);
// "forks": the fork-variant count and the first kForkVariantsShown variants.
void printForkDiagnostics(std::ostream& out);
// "reorgs" and "reorg": the last change of tip that the rebuild recorded.
void printReorgDiagnostics(std::ostream& out);

}  // namespace consolediagnostics
