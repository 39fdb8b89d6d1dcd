#include "chain/chainvalidator.h"

#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "chain/blockdb.h"
#include "chain/blockrules.h"
#include "chain/ledgerstate.h"
#include "chain/selector.h"
#include "chain/storageview.h"
#include "ledger/networkconfig.h"
#include "ledger/parallelverifier.h"

namespace {

using block = CFunctions::block_structure;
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
    if (!c) return {};
    return CBlockRules::activeMemberKeys(c->memberList, c->heartbeatSeen, blockNumber);
}

bool headerHoldsReservedCharacter(const block& b) {
    for (const std::string* f :
         {&b.network, &b.time, &b.previous_block_hash, &b.records_merkle_root, &b.creator_key, &b.hash, &b.signature})
        if (CFunctions::hasReservedCharacter(*f)) return true;
    return false;
}

}  // namespace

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

bool CChainValidator::validateBlockForStorage(CBlockDB& db, const block& b, std::string& reason, bool* extendsTip,
                                              const CNetworkConfig* config) {
    reason.clear();
    if (extendsTip) *extendsTip = false;
    // "varnel.conf" read once, when a rule first needs it, unless the caller
    // read it already.
    std::optional<CNetworkConfig> loaded;
    auto settings = [&]() -> const CNetworkConfig& {
        if (config) return *config;
        if (!loaded) loaded = CNetworkConfig::load("varnel.conf");
        return *loaded;
    };
    if (b.number <= 0) return fail(reason, CBlockRules::BLOCK_NUMBER_INVALID);
    // Slots come from the clock, so a block numbered past the next slots
    // cannot have been made yet.
    if (b.number > CSelector::getCurrentTimeBlock() + 2) return fail(reason, CBlockRules::BLOCK_IN_FUTURE);
    if (b.hash.empty()) return fail(reason, CBlockRules::BLOCK_HASH_MISSING);
    // Header texts come from peers and are stored unescaped.
    if (headerHoldsReservedCharacter(b)) return fail(reason, CBlockRules::RESERVED_CHARACTER);
    if (!CBlockRules::checkBlockIntegrity(b, reason)) return false;

    // A genesis names no parent at all; the previous id is covered by
    // neither hash nor signature, so a previous hash with a low id is refused.
    if (b.previous_block_id < 1 && !b.previous_block_hash.empty()) return fail(reason, CBlockRules::GENESIS_HAS_PARENT);
    const bool genesis = b.previous_block_id < 1;
    bool tip = true;
    core_ptr parentState;
    block parent;
    if (genesis) {
        if (!settings().genesisMatches(b.number, b.hash)) return fail(reason, CBlockRules::GENESIS_MISMATCH);
    } else {
        if (b.previous_block_hash.empty()) return fail(reason, CBlockRules::PREVIOUS_HASH_MISSING);
        parent = db.getBlockByHash(b.previous_block_hash);
        if (parent.number <= 0) return fail(reason, CBlockRules::PARENT_MISSING);
        if (parent.number != b.previous_block_id) return fail(reason, CBlockRules::PREVIOUS_ID_NOT_PARENT_HASH);
        if (b.previous_block_id >= b.number) return fail(reason, CBlockRules::PREVIOUS_NOT_BEFORE);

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
            std::string recoveryKey =
                CBlockRules::configuredRecoveryPublicKey(settings(), db.getBlock(first).creator_key);
            std::int64_t recoveryCount = consecutiveRecoveryBlocksInStore(db, parent, recoveryKey);
            if (!CBlockRules::checkCreator(b, boundaryState ? boundaryState->lastBlock.hash : std::string(),
                                           activeKeys(boundaryState, b.number), parent.hash,
                                           activeKeys(parentState, b.number), recoveryKey, recoveryCount, reason))
                return false;
        }
    }

    // A block of many records on the tip, whose creator the rules selected:
    // its signatures checked on every core first, so the record rules find
    // them in the verification cache. Off the tip no creator rule ran, and
    // the serial rules stop at the first bad signature, so a block from
    // anyone gets no more work than they do.
    if (tip && b.records.size() >= CParallelVerifier::MANY_RECORDS) CParallelVerifier::warmBlock(b);

    // The record rules, against the parent's state on the tip; off the tip
    // only their form rules.
    CStorageView view(db, parentState.get(), tip, parent.number);
    CBlockRules::BlockScope scope = CBlockRules::scopeOf(b, genesis);
    if (!CBlockRules::admitRecords(view, scope, b, CBlockRules::storageOptions(tip), reason)) return false;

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
