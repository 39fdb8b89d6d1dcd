#include "chain/chainvalidator.h"

#include <cmath>
#include <map>
#include <mutex>
#include <set>

#include "chain/blockdb.h"
#include "chain/chainconstants.h"
#include "chain/ledgerstate.h"
#include "chain/selector.h"
#include "ledger/ecdsacrypto.h"
#include "ledger/networkconfig.h"

namespace {

using block = CFunctions::block_structure;
using record = CFunctions::record_structure;
using core_ptr = CLedgerState::core_ptr;

constexpr size_t kStateCacheEntries = 2048;

// States after blocks, by block hash: the parent state of the next block on
// the tip without a replay.
struct StateCache {
    std::mutex mutex;
    std::map<std::string, core_ptr> byHash;

    core_ptr find(const block& b) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = byHash.find(b.hash);
        if (it == byHash.end() || !it->second) return nullptr;
        const core_ptr& c = it->second;
        if (c->stopBlockId != b.number || c->lastBlock.hash != b.hash) return nullptr;
        return c;
    }
    void put(const block& b, core_ptr c) {
        if (b.hash.empty() || b.number <= 0 || !c) return;
        std::lock_guard<std::mutex> lock(mutex);
        byHash[b.hash] = std::move(c);
        while (byHash.size() > kStateCacheEntries) byHash.erase(byHash.begin());
    }
};

StateCache& stateCache() {
    static StateCache c;
    return c;
}

bool fail(std::string& reason, const char* text) {
    reason = text;
    return false;
}

std::vector<std::string> activeKeys(const core_ptr& c, std::int64_t blockNumber) {
    std::vector<std::string> keys;
    if (!c) return keys;
    for (const auto& m : c->memberList)
        if (!c->heartbeatSeen || m.lastHeartbeat >= blockNumber - chainconstants::kActivityWindowSlots)
            keys.push_back(m.memberKey);
    return keys;
}

bool nameTakenByAnother(const core_ptr& parent, const std::string& name, const std::string& key) {
    std::string norm = CChainValidator::normalizedPublicName(name);
    if (norm.empty()) return false;
    if (norm == "#invalid") return true;
    if (!parent) return false;
    auto it = parent->nameOwners.find(norm);
    return it != parent->nameOwners.end() && it->second != key;
}

bool headerHoldsReservedCharacter(const block& b) {
    for (const std::string* f : {&b.network, &b.time, &b.previous_block_hash, &b.records_merkle_root, &b.creator_key,
                                 &b.hash, &b.signature})
        if (CFunctions::hasReservedCharacter(*f)) return true;
    return false;
}

}  // namespace

bool CChainValidator::recordRequiresSenderSignature(const record& r) {
    switch (r.typ) {
        case CFunctions::JOIN_NETWORK:
        case CFunctions::ISSUE_CURRENCY:
        case CFunctions::TRANSFER_CURRENCY:
        case CFunctions::CARRY_FORWARD:
        case CFunctions::VOTE:
        case CFunctions::HEART_BEAT:
        case CFunctions::UPDATE_NAME:
            return true;
        default:
            return false;
    }
}

std::string CChainValidator::configuredRecoveryPublicKey(const CNetworkConfig& config, const std::string& firstCreator) {
    return config.recovery_public_key.empty() ? firstCreator : config.recovery_public_key;
}

std::string CChainValidator::normalizedPublicName(const std::string& name) {
    if (name.empty()) return std::string();
    std::string norm = CLedgerState::normalizedPublicName(name);
    return norm.empty() ? std::string("#invalid") : norm;
}

std::int64_t CChainValidator::consecutiveRecoveryBlocksInStore(CBlockDB& db, const block& start,
                                                               const std::string& recoveryKey) {
    if (recoveryKey.empty()) return 0;
    std::int64_t count = 0;
    block cur = start;
    while (cur.number > 0 && cur.creator_key == recoveryKey && count < CSelector::getRecoveryWindowBlocks()) {
        ++count;
        if (cur.previous_block_hash.empty()) break;
        block prev = db.getBlockByHash(cur.previous_block_hash);
        if (prev.number <= 0 || prev.number == cur.number) break;
        cur = prev;
    }
    return count;
}

bool CChainValidator::recordExistsInChain(CBlockDB& db, const std::string& hash, std::int64_t through) {
    if (hash.empty()) return false;
    std::int64_t first = db.getFirstBlockId();
    if (first < 0 || through < first) return false;
    // The hashes of the walk up to `through`, from the shared replay.
    core_ptr c = CLedgerState::walkCore(db, first, through);
    return c && c->hasHash(hash);
}

bool CChainValidator::checkBlockIntegrity(const block& b, std::string& reason) {
    CFunctions f;
    if (b.number <= 0) return fail(reason, "block number is invalid");
    if (b.hash.empty()) return fail(reason, "block hash is missing");
    if (b.records.size() > chainconstants::kMaxBlockRecords) return fail(reason, "too many records");
    if (!b.records_merkle_root.empty() && f.getRecordsMerkleRoot(b.records) != b.records_merkle_root)
        return fail(reason, "records merkle root mismatch");
    if (f.getBlockHash(b) != b.hash) return fail(reason, "block hash mismatch");
    if (b.creator_key.empty()) return fail(reason, "block creator is missing");
    CECDSACrypto crypto;
    if (b.signature.empty() || !crypto.VerifyMessageCompressed(b.hash, b.signature, b.creator_key))
        return fail(reason, "block signature is invalid");
    return true;
}

bool CChainValidator::validateBlockForStorage(CBlockDB& db, const block& b, std::string& reason, bool* extendsTip) {
    reason.clear();
    if (extendsTip) *extendsTip = false;
    CFunctions f;
    if (b.number <= 0) return fail(reason, "block number is invalid");
    // Slots come from the clock, so a block numbered past the next slots
    // cannot have been made yet.
    if (b.number > CSelector::getCurrentTimeBlock() + 2) return fail(reason, "block number is in the future");
    if (b.hash.empty()) return fail(reason, "block hash is missing");
    // Header texts come from peers and are stored unescaped.
    if (headerHoldsReservedCharacter(b)) return fail(reason, "block field holds a reserved character");
    if (!checkBlockIntegrity(b, reason)) return false;

    // A genesis names no parent at all; the previous id is covered by
    // neither hash nor signature, so a previous hash with a low id is refused.
    if (b.previous_block_id < 1 && !b.previous_block_hash.empty()) return fail(reason, "genesis block has a parent");
    const bool genesis = b.previous_block_id < 1;
    bool tip = true;
    core_ptr parentState;
    block parent;
    if (genesis) {
        CNetworkConfig config = CNetworkConfig::load("varnel.conf");
        if (!config.genesisMatches(b.number, b.hash)) return fail(reason, "genesis block does not match varnel.conf");
    } else {
        if (b.previous_block_hash.empty()) return fail(reason, "previous block hash is missing");
        parent = db.getBlockByHash(b.previous_block_hash);
        if (parent.number <= 0) return fail(reason, "parent block is missing");
        if (parent.number != b.previous_block_id) return fail(reason, "previous block id does not match parent hash");
        if (b.previous_block_id >= b.number) return fail(reason, "previous block id is not before block number");

        block atParent = db.getBlock(parent.number);
        block atOwn = db.getBlock(b.number);
        tip = atParent.number == parent.number && atParent.hash == parent.hash &&
              (atOwn.number <= 0 || atOwn.hash.empty() || atOwn.hash == b.hash) &&
              b.previous_block_id == db.getLatestBlockId();
        if (tip) {
            const std::int64_t first = db.getFirstBlockId();
            // Without a first block number no replay can start: a state cached
            // for the parent would give a verdict that a fresh node does not.
            if (first >= 0) parentState = stateCache().find(parent);
            if (!parentState) {
                parentState = CLedgerState::buildCore(db, parent.number);
                stateCache().put(parent, parentState);
            }
            core_ptr boundaryState = CLedgerState::buildCore(db, CSelector::getSelectionBoundaryBlock(b.number, first));
            if (!boundaryState || boundaryState->lastBlock.hash.empty()) boundaryState = parentState;
            CNetworkConfig config = CNetworkConfig::load("varnel.conf");
            std::string recoveryKey = configuredRecoveryPublicKey(config, db.getBlock(first).creator_key);
            std::int64_t recoveryCount = consecutiveRecoveryBlocksInStore(db, parent, recoveryKey);
            std::string creator = CSelector::getAuthorizedCreatorForBlock(
                b.number, boundaryState ? boundaryState->lastBlock.hash : std::string(),
                activeKeys(boundaryState, b.number), parent.hash, activeKeys(parentState, b.number), recoveryKey,
                recoveryCount, nullptr, nullptr);
            if (creator.empty()) return fail(reason, "no active members or recovery creator can create blocks");
            if (creator != b.creator_key) return fail(reason, "block creator is not selected for this slot");
        }
    }

    // Record checks, against running copies of the parent's balances and nonces.
    std::map<std::string, double> balances;
    std::map<std::string, std::int64_t> nonces;
    if (parentState) {
        balances = parentState->balances;
        nonces = parentState->lastTransferNonce;
    }
    const bool hasRoot = !b.records_merkle_root.empty();
    const bool consensus = tip;             // creator, balance and membership rules apply
    const bool strict = tip && !genesis;    // rules the first block is spared
    std::set<std::string> seen;
    std::set<std::string> joinedHere;
    std::map<std::string, std::string> claimedHere;  // normalized name -> key
    auto claimHere = [&](const std::string& name, const std::string& key) {
        std::string norm = normalizedPublicName(name);
        auto it = claimedHere.find(norm);
        if (it != claimedHere.end() && it->second != key) return false;
        claimedHere[norm] = key;
        return true;
    };
    CECDSACrypto crypto;
    for (const record& r : b.records) {
        if (!f.isRecordSizeValid(r)) return fail(reason, "record is oversized");
        if (r.hash.empty() || r.hash != f.getRecordHash(r)) return fail(reason, "record hash mismatch");
        if (!seen.insert(r.hash).second) return fail(reason, "duplicate record hash in block");
        if (tip) {
            if (parentState && parentState->hasHash(r.hash))
                return fail(reason, "duplicate record hash already exists in chain");
        } else if (recordExistsInChain(db, r.hash, parent.number)) {
            return fail(reason, "duplicate record hash already exists in chain");
        }
        if (recordRequiresSenderSignature(r)) {
            if (r.sndkey.empty()) return fail(reason, "record sender key is missing");
            if (r.sig.empty() || !crypto.VerifyMessageCompressed(r.hash, r.sig, r.sndkey))
                return fail(reason, "record signature is invalid");
        }
        switch (r.typ) {
            case CFunctions::ISSUE_CURRENCY:
                if (!std::isfinite(r.amt) || r.amt < 0 || r.amt > 1) return fail(reason, "issue amount is invalid");
                if (r.sndkey != b.creator_key || r.rcvkey != b.creator_key)
                    return fail(reason, "issue reward must pay the block creator");
                balances[r.rcvkey] += r.amt;
                break;
            case CFunctions::TRANSFER_CURRENCY: {
                if (!std::isfinite(r.amt) || !std::isfinite(r.fee) || r.amt <= 0 || r.fee < 0)
                    return fail(reason, "transfer amount or fee is invalid");
                if (consensus && hasRoot) {
                    auto n = nonces.find(r.sndkey);
                    if (r.nonce != (n == nonces.end() ? 0 : n->second) + 1)
                        return fail(reason, "transfer nonce is invalid");
                }
                if (consensus) {
                    double debit = r.sndkey == r.rcvkey ? r.fee : r.amt + r.fee;
                    auto bal = balances.find(r.sndkey);
                    if (debit > (bal == balances.end() ? 0 : bal->second) + chainconstants::kAmountTolerance)
                        return fail(reason, "transfer overspends sender balance");
                }
                balances[r.rcvkey] += r.amt;
                balances[r.sndkey] -= r.amt + r.fee;
                balances[b.creator_key] += r.fee;
                if (consensus && hasRoot) nonces[r.sndkey] = r.nonce;
                break;
            }
            case CFunctions::VOTE: {
                auto bal = balances.find(r.sndkey);
                if (!std::isfinite(r.fee) || r.fee < 0 ||
                    (consensus && r.fee > (bal == balances.end() ? 0 : bal->second) + chainconstants::kAmountTolerance))
                    return fail(reason, "vote fee overspends sender balance");
                balances[r.sndkey] -= r.fee;
                balances[b.creator_key] += r.fee;
                break;
            }
            case CFunctions::JOIN_NETWORK:
                if (strict && ((parentState && parentState->isMember(r.sndkey)) || joinedHere.count(r.sndkey)))
                    return fail(reason, "member already joined");
                if (consensus && !r.name.empty() &&
                    (nameTakenByAnother(parentState, r.name, r.sndkey) || !claimHere(r.name, r.sndkey)))
                    return fail(reason, "public name is unavailable");
                joinedHere.insert(r.sndkey);
                break;
            case CFunctions::UPDATE_NAME:
                if (consensus && !(parentState && parentState->isMember(r.sndkey)))
                    return fail(reason, "name update sender is not a member");
                if (r.name.empty() ||
                    (consensus && (nameTakenByAnother(parentState, r.name, r.sndkey) || !claimHere(r.name, r.sndkey))))
                    return fail(reason, "public name is unavailable");
                break;
            case CFunctions::HEART_BEAT:
                if (strict && !(parentState && parentState->isMember(r.sndkey)))
                    return fail(reason, "heartbeat sender is not a member");
                break;
            case CFunctions::CARRY_FORWARD: {
                if (!std::isfinite(r.amt) || r.amt < 0) return fail(reason, "carry-forward amount is invalid");
                if (consensus) {
                    std::int64_t checkpoint = CLedgerState::parseCarryForwardValueLong(r.value, "checkpoint");
                    std::int64_t period = CLedgerState::parseCarryForwardValueLong(r.value, "period");
                    if (checkpoint < 0 || period < 0 || checkpoint >= b.number)
                        return fail(reason, "carry-forward amount is invalid");
                }
                break;
            }
            case CFunctions::PERIOD_SUMMARY:
                if (consensus) return fail(reason, "period summary records are not accepted");
                break;
            default:
                if (consensus) return fail(reason, "unknown record type");
                break;
        }
    }

    if (tip) {
        core_ptr base = parentState ? parentState : CLedgerState::emptyCore();
        stateCache().put(b, CLedgerState::extendCore(base, b));
    }
    // A genesis meets no creator rule, so it never counts as having met the
    // full rules: it must not take another block's canonical entry.
    if (extendsTip) *extendsTip = tip && !genesis;
    return true;
}

void CChainValidator::clearCache() {
    std::lock_guard<std::mutex> lock(stateCache().mutex);
    stateCache().byHash.clear();
}
