// The admission of records into a block being built: each record is held to
// the storage rules of a block on the stored tip (the block rules, with the
// storage validator's options) against the state after the parent with the
// effects of the records admitted so far. A block made only of admitted
// records therefore passes the storage validator's record checks, so one bad
// record from a peer cannot make the whole block fail storage.
#pragma once

#include <cstdint>
#include <string>

#include "chain/rules/blockrules.h"
#include "chain/replay/ledgerstate.h"
#include "chain/storageview.h"
#include "ledger/functions.h"

class CBlockDB;

class CBlockAdmission {
public:
    // The block numbered `number`, created by `creator`, on the stored block
    // `parentNumber`; its records will have a Merkle root.
    CBlockAdmission(CBlockDB& db, std::int64_t parentNumber, std::int64_t number, const std::string& creator);
    CBlockAdmission(const CBlockAdmission&) = delete;
    CBlockAdmission& operator=(const CBlockAdmission&) = delete;

    // Admits the record as the block's next one when it passes; its effects
    // then count for the records after it. Otherwise reason holds the
    // refusal and nothing changed.
    bool admit(const CFunctions::record_structure& record, std::string& reason);

private:
    CLedgerState::core_ptr parent_;            // the state after the parent, kept alive for the view
    const std::string creator_;                // takes the fees
    CStorageView view_;                        // the ledger as the storage rules see it
    CBlockRules::block_scope scope_;           // the block and what its records did aside
    const CBlockRules::rule_options options_;  // the storage rules of a block on the tip
};
