// The consensus rules a block must meet before it is stored.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ledger/functions.h"

class CBlockDB;
class CNetworkConfig;

class CChainValidator {
public:
    // True when the block may be kept in the store; otherwise reason holds
    // the refusal (lower case, no final full stop). Blocks that extend the
    // stored tip, and genesis blocks, meet every consensus rule against the
    // ledger state of their parent; other blocks their integrity, link and
    // record-form rules.
    // extendsTip, when given, tells whether the full rules applied (never
    // for a genesis block, which has no creator to test). config, when
    // given, is the configuration the caller read for this block; otherwise
    // "varnel.conf" is read once, when a rule first needs it.
    static bool validateBlockForStorage(CBlockDB& db, const CFunctions::block_structure& block, std::string& reason,
                                        bool* extendsTip = nullptr, const CNetworkConfig* config = nullptr);

    // True when every block of the candidate chain, from its own first block
    // to its last, passes as one branch replayed in memory; otherwise reason
    // holds the refusal and refusedIndex (when given) the position of the
    // first refused block.
    static bool validateConnectedChain(const std::vector<CFunctions::block_structure>& chain, std::string& reason,
                                       size_t* refusedIndex = nullptr);

    // Blocks in a row, ending with `block` and going back by previous hashes,
    // that the recovery key created; at most 10.
    static std::int64_t consecutiveRecoveryBlocksInStore(CBlockDB& db, const CFunctions::block_structure& block,
                                                         const std::string& recoveryKey);
    // A record with this hash in a block of the stored chain up to `through`.
    static bool recordExistsInChain(CBlockDB& db, const std::string& hash, std::int64_t through);

    // Drops the cached states (tests and benchmarks).
    static void clearCache();
};
