// The admission of records into a block being built: each record is held to
// the storage rules of a block on the stored tip (the block rules, with the
// storage validator's options) against the state after the parent with the
// effects of the records admitted so far. A block made only of admitted
// records therefore passes the storage validator's record checks, so one bad
// record from a peer cannot make the whole block fail storage.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "chain/blockrules.h"
#include "chain/ledgerstate.h"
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
    // The storage rules' view of the ledger: the parent's state, shared and
    // never changed, under the block's running balances, nonces and record
    // hashes.
    class running_view final : public CBlockRules::LedgerView {
    public:
        explicit running_view(CLedgerState::core_ptr parent) : parent_(std::move(parent)) {}

        double balance(const std::string& key) const override;
        std::int64_t lastNonce(const std::string& key) const override;
        bool isMember(const std::string& key) const override;
        const std::string* nameOwner(const std::string& normalizedName) const override;
        CBlockRules::HashSeen seenHash(const std::string& hash) const override;
        void addBalance(const std::string& key, double delta) override;
        void setNonce(const std::string& key, std::int64_t nonce) override { nonces_[key] = nonce; }
        void addHash(const std::string& hash) override { hashes_.insert(hash); }

        // The storage options never ask for these.
        std::string memberName(const std::string&) const override { return std::string(); }
        bool carryForwardCredited(const std::string&) const override { return false; }
        void join(const std::string&, std::int64_t) override {}
        void setMemberName(const std::string&, const std::string&) override {}
        void setNameOwner(const std::string&, const std::string*) override {}
        void heartbeat(const std::string&, std::int64_t) override {}
        void markCarryForwardCredited(const std::string&) override {}

    private:
        double parentBalance(const std::string& key) const;

        CLedgerState::core_ptr parent_;              // null: no state (no first block)
        std::map<std::string, double> balances_;     // the keys the block's records changed
        std::map<std::string, std::int64_t> nonces_; // likewise
        std::set<std::string> hashes_;               // the block's record hashes so far
    };

    // The head of the block being built, as far as the rules read it:
    // number, creator and a records Merkle root (so nonces count). The
    // scope refers to it.
    static CFunctions::block_structure head(std::int64_t number, const std::string& creator);

    running_view view_;                        // the ledger as the rules see it
    const CFunctions::block_structure head_;   // what the scope refers to
    CBlockRules::BlockScope scope_;            // the block and what its records did aside
    const CBlockRules::Options options_; // the storage rules of a block on the tip
};
