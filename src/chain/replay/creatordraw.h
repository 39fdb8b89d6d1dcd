// The inputs of the authorized-creator draw of a slot, gathered in one place:
// the seed and the members active at the slot's selection boundary, the
// parent's hash and the members active after it, the recovery key and its
// run. The storage validator (and the block builder through it) draws the
// creator a block on the stored tip must have from them, the wallet status
// the creator it shows with its eligibility and arrival rules.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "chain/replay/ledgerstate.h"
#include "chain/replay/selectionsnapshots.h"

class CBlockDB;

class CCreatorDraw {
public:
    struct inputs {
        std::int64_t slot = 0;
        // The state at the slot's selection boundary; the parent's when the
        // boundary replayed no block. Null when there is neither.
        CLedgerState::core_ptr boundaryState;
        std::vector<std::string> boundaryKeys;  // active at the slot, in order of joining
        std::string parentHash;
        CLedgerState::core_ptr parentState;   // the state after the parent
        std::vector<std::string> parentKeys;  // active at the slot after the parent
        std::string recoveryKey;
        // The recovery key's blocks in a row ending with the parent, asked
        // only when the recovery key is the last resort.
        std::function<std::int64_t()> recoveryBlocks;

        // The seed of the boundary: the hash of its last block replayed.
        const std::string& seed() const;
        // The key CSelector::getAuthorizedCreatorForBlock draws from these
        // inputs; empty when nobody may create the block.
        std::string creator(bool* usedRecovery = nullptr, bool* usedFallback = nullptr) const;
    };

    // The inputs for a block of `slot` on `parentHash`, whose state is
    // `parentState`, with the boundary's state at hand (null or one of no
    // block when the boundary replayed none).
    static inputs fromStates(std::int64_t slot, const std::string& parentHash, CLedgerState::core_ptr parentState,
                             CLedgerState::core_ptr boundaryState, std::string recoveryKey,
                             std::function<std::int64_t()> recoveryBlocks);

    // The inputs for a block of `slot` on the stored tip `tipHash`, whose
    // state is `tipState`: the boundary's state replayed from the store of
    // first block `first` (the ledger's kept core, once the boundary settled).
    static inputs onStoredTip(CBlockDB& db, std::int64_t slot, std::int64_t first, const std::string& tipHash,
                              CLedgerState::core_ptr tipState, std::string recoveryKey,
                              std::function<std::int64_t()> recoveryBlocks);
    // The draw of `slot` seen from the stored tip, as the wallet status shows
    // who creates the block of a slot (a block already made in it included):
    // the inputs onStoredTip gathers on the ledger's kept core of the tip,
    // with `recoveryKey` and `recoveryBlocks` (the recovery key's blocks in
    // a row ending with the tip) as the caller keeps them.
    struct tip_draw {
        std::int64_t first = -1;                 // the first block number; -1 for an empty store
        CSelectionSnapshots::selection primary;  // the boundary's seed and the members active at the slot
        std::vector<std::string> tipKeys;        // the members active at the slot after the tip
        std::string creator;                     // empty for an empty store or when nobody may
        bool usedRecovery = false;
        bool usedFallback = false;
        // The eligibility rule: key may create blocks in the slot when it is
        // among the primary selection's members, or among the tip's when the
        // draw fell back to them.
        bool eligible(const std::string& key) const;
        // The first block from which key, a member whose last heartbeat is
        // `lastHeartbeat`, counts in the primary selection
        // (CSelector::getSelectionArrivalBlock); -1 when it is eligible
        // already, is not a member, sent no heartbeat or there is no chain.
        std::int64_t arrivalBlock(const std::string& key, bool joined, std::int64_t lastHeartbeat) const;
    };
    static tip_draw drawFromTip(CBlockDB& db, std::int64_t slot, const std::string& recoveryKey,
                                std::int64_t recoveryBlocks);
};
