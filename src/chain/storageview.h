// The storage rules' view of the ledger for the records of one block. The
// storage validator judges a block through it, and the block builder admits
// records into the block it is building through it, so both apply the same
// rules to the same state.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "chain/rules/blockrules.h"
#include "chain/chainvalidator.h"
#include "chain/replay/ledgerstate.h"

class CBlockDB;

// The ledger as the storage rules see a record: the parent's state, shared
// and never changed, under the block's running balances and nonces. Joins,
// names and heartbeats stay the parent's (the rules keep the block's own
// aside), and no carry-forward is credited before the ledger's replay.
class CStorageView final : public CBlockRules::ledger_view {
public:
    // `parent` is the state after the parent on the tip, null for a genesis
    // and off the tip; off the tip (and not a genesis) the record hashes
    // are looked up in the stored chain up to `parentNumber`.
    CStorageView(CBlockDB& db, const CLedgerState::core* parent, bool tip, std::int64_t parentNumber)
        : db_(db), parent_(parent), tip_(tip), parentNumber_(parentNumber) {}

    double balance(const std::string& key) const override {
        auto it = balances_.find(key);
        return it != balances_.end() ? it->second : parentBalance(key);
    }
    std::int64_t lastNonce(const std::string& key) const override {
        auto it = nonces_.find(key);
        if (it != nonces_.end()) return it->second;
        if (!parent_) return 0;
        auto p = parent_->lastTransferNonce.find(key);
        return p == parent_->lastTransferNonce.end() ? 0 : p->second;
    }
    bool isMember(const std::string& key) const override { return parent_ && parent_->isMember(key); }
    const std::string* nameOwner(const std::string& norm) const override {
        if (!parent_) return nullptr;
        auto it = parent_->nameOwners.find(norm);
        return it == parent_->nameOwners.end() ? nullptr : &it->second;
    }
    CBlockRules::hash_seen seenHash(const std::string& hash) const override {
        if (seen_.count(hash)) return CBlockRules::hash_seen::kInBlock;
        const bool inChain =
            tip_ ? parent_ && parent_->hasHash(hash) : CChainValidator::recordExistsInChain(db_, hash, parentNumber_);
        return inChain ? CBlockRules::hash_seen::kInChain : CBlockRules::hash_seen::kNew;
    }

    void addBalance(const std::string& key, double delta) override {
        auto [it, added] = balances_.try_emplace(key, 0.0);
        if (added) it->second = parentBalance(key);
        it->second += delta;
    }
    void setNonce(const std::string& key, std::int64_t nonce) override { nonces_[key] = nonce; }
    void addHash(const std::string& hash) override { seen_.insert(hash); }

    // Never asked with the storage options.
    std::string memberName(const std::string&) const override { return std::string(); }
    bool carryForwardCredited(const std::string&) const override { return false; }
    void join(const std::string&, std::int64_t) override {}
    void setMemberName(const std::string&, const std::string&) override {}
    void setNameOwner(const std::string&, const std::string*) override {}
    void heartbeat(const std::string&, std::int64_t) override {}
    void markCarryForwardCredited(const std::string&) override {}

private:
    double parentBalance(const std::string& key) const {
        if (!parent_) return 0;
        auto it = parent_->balances.find(key);
        return it == parent_->balances.end() ? 0 : it->second;
    }

    CBlockDB& db_;
    const CLedgerState::core* parent_;
    const bool tip_;
    const std::int64_t parentNumber_;
    std::map<std::string, double> balances_;      // the keys the block's records changed
    std::map<std::string, std::int64_t> nonces_;  // likewise
    std::set<std::string> seen_;                  // the block's record hashes so far
};
