#include "node/blockadmission.h"

#include "chain/blockdb.h"

CFunctions::block_structure CBlockAdmission::head(std::int64_t number, const std::string& creator)
{
    CFunctions::block_structure b;
    b.number = number;
    b.creator_key = creator;
    b.records_merkle_root.assign(64, '0');  // the built block will have one
    return b;
}

CBlockAdmission::CBlockAdmission(CBlockDB& db, std::int64_t parentNumber, std::int64_t number,
                                 const std::string& creator)
    : view_(CLedgerState::buildCore(db, parentNumber)),
      head_(head(number, creator)),
      scope_(CBlockRules::scopeOf(head_, false)),
      options_(CBlockRules::storageOptions(true))
{
}

bool CBlockAdmission::admit(const CFunctions::record_structure& record, std::string& reason)
{
    return CBlockRules::admitRecord(view_, scope_, record, options_, reason);
}

double CBlockAdmission::running_view::parentBalance(const std::string& key) const
{
    if (!parent_)
        return 0;
    const auto it = parent_->balances.find(key);
    return it == parent_->balances.end() ? 0 : it->second;
}

double CBlockAdmission::running_view::balance(const std::string& key) const
{
    const auto it = balances_.find(key);
    return it != balances_.end() ? it->second : parentBalance(key);
}

std::int64_t CBlockAdmission::running_view::lastNonce(const std::string& key) const
{
    const auto it = nonces_.find(key);
    if (it != nonces_.end())
        return it->second;
    if (!parent_)
        return 0;
    const auto p = parent_->lastTransferNonce.find(key);
    return p == parent_->lastTransferNonce.end() ? 0 : p->second;
}

bool CBlockAdmission::running_view::isMember(const std::string& key) const
{
    return parent_ && parent_->isMember(key);
}

const std::string* CBlockAdmission::running_view::nameOwner(const std::string& normalizedName) const
{
    if (!parent_)
        return nullptr;
    const auto it = parent_->nameOwners.find(normalizedName);
    return it == parent_->nameOwners.end() ? nullptr : &it->second;
}

CBlockRules::HashSeen CBlockAdmission::running_view::seenHash(const std::string& hash) const
{
    if (hashes_.count(hash))
        return CBlockRules::HashSeen::kInBlock;
    return parent_ && parent_->hasHash(hash) ? CBlockRules::HashSeen::kInChain : CBlockRules::HashSeen::kNew;
}

void CBlockAdmission::running_view::addBalance(const std::string& key, double delta)
{
    auto [it, added] = balances_.try_emplace(key, 0.0);
    if (added)
        it->second = parentBalance(key);
    it->second += delta;
}
