#include "chain/chainvalidator.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

#include "chain/store/blockdb.h"
#include "chain/rules/blockrules.h"
#include "chain/rules/chainconstants.h"
#include "chain/replay/chainwalker.h"
#include "chain/replay/connectedchain.h"
#include "chain/replay/creatordraw.h"
#include "chain/replay/keptwalk.h"
#include "chain/rules/hashset.h"
#include "chain/replay/ledgerstate.h"
#include "chain/rules/selector.h"
#include "chain/storageview.h"
#include "chain/store/generationcache.h"
#include "chain/store/storekeys.h"
#include "ledger/networkconfig.h"
#include "ledger/parallelverifier.h"
#include "ledger/textutil.h"

namespace {

using block = CFunctions::block_structure;
using core_ptr = CLedgerState::core_ptr;

constexpr size_t kStateCacheEntries = 2048;

// States after blocks, by block hash: the parent state of the next block on
// the tip without a replay. The oldest entries go first, so the states of
// the latest blocks are always there.
struct StateCache {
    CMutex mutex;
    std::unordered_map<std::string, core_ptr> byHash GUARDED_BY(mutex);
    std::deque<std::string> order GUARDED_BY(mutex);  // the hashes put, oldest first

    core_ptr find(const block& b) {
        CLockGuard lock(mutex);
        auto it = byHash.find(b.hash);
        if (it == byHash.end() || !it->second) return nullptr;
        const core_ptr& c = it->second;
        if (c->stopBlockId != b.number || c->lastBlock.hash != b.hash) return nullptr;
        return c;
    }
    void put(const block& b, core_ptr c) {
        if (b.hash.empty() || b.number <= 0 || !c) return;
        CLockGuard lock(mutex);
        putLocked(b, std::move(c));
    }
    // Moves the state a run carries on to `b` and lists it under b. The
    // run's state is listed under its last block, the newest entry: held by
    // the run and this cache alone, it grows in place (this cache hands it
    // out only under the mutex held here) and takes the entry's place;
    // otherwise it is extended as a copy, which leaves what every other
    // holder sees unchanged. Per block no state is copied or freed, where a
    // copy costs as much as the state is large.
    void advance(core_ptr& state, const block& b) {
        CLockGuard lock(mutex);
        auto listed = byHash.find(state->lastBlock.hash);
        const bool newest =
            listed != byHash.end() && listed->second == state && !order.empty() && order.back() == listed->first;
        if (CLedgerState::advanceCore(state, b, newest ? 2 : 1) && newest) {
            byHash.erase(listed);
            order.pop_back();
        }
        putLocked(b, state);
    }
    void putLocked(const block& b, core_ptr c) REQUIRES(mutex) {
        if (b.hash.empty() || b.number <= 0 || !c) return;
        auto [it, added] = byHash.insert_or_assign(b.hash, std::move(c));
        if (added) order.push_back(it->first);
        while (byHash.size() > kStateCacheEntries) {
            byHash.erase(order.front());
            order.pop_front();
        }
    }
    void clear() {
        CLockGuard lock(mutex);
        byHash.clear();
        order.clear();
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

// The record hashes of the stored chain walk (from the first block along
// the next-block links), each with the number of the first walked block that
// holds it, for the duplicate test of blocks off the tip. The walk is kept
// and goes on from its last block as later tests reach further; when links
// or block texts it went by change, only the part of it after the first
// changed one is walked again. So a fork branch arriving block by block costs
// about one step of the walk per block, where a walk from the first block
// each time costs the whole chain.
//
// Its answers are those of a fresh walk: the walk visits blocks in rising
// numbers, so the blocks a walk up to `through` visits are exactly the kept
// walk's blocks numbered up to `through`.
class WalkedRecords {
public:
    bool contains(CBlockDB& db, const std::string& hash, std::int64_t first, std::int64_t through) {
        std::lock_guard<std::mutex> lock(mutex_);
        const block start = db.getBlock(first);
        if (start.number <= 0 || start.number > through) return false;
        if (!current(first, start.hash)) restart(first, start);
        if (walk_.value().numbers.back() < through) walkTo(db, through);
        const Walked& w = walk_.value();
        auto it = w.firstAt.find(CPackedHash::of(hash));
        return it != w.firstAt.end() && it->second <= through;
    }

    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        walk_.clear();
    }

private:
    // What the walk gathered.
    struct Walked {
        std::vector<std::int64_t> numbers;  // the walked blocks, in order
        std::vector<std::string> hashes;
        CHashMap<std::size_t> positionOf;   // block hash -> position in the walk
        CHashMap<std::int64_t> firstAt;     // record hash -> number of the first block holding it
        std::vector<CPackedHash> added;     // the keys of firstAt, in the order added
        std::vector<std::size_t> addedEnd;  // per walked block: the size of added after it
    };

    // Brings the kept walk up to the store: true when some of it still
    // holds, shortened to the part that no changed key touches.
    bool current(std::int64_t first, const std::string& firstHash) {
        // A walk that took another index than the links holds only while the
        // store is unchanged.
        std::vector<std::string> keys;
        if (!walk_.linkChanges(first, firstHash, keys)) return false;
        const Walked& w = walk_.value();
        // Blocks kept: up to a changed "next:" entry's block, before a changed text's block.
        std::size_t keep = w.numbers.size();
        for (const std::string& key : keys) {
            const bool link = textutil::startsWith(key, storekeys::kNextHashPrefix);
            const std::size_t prefix = std::string(link ? storekeys::kNextHashPrefix : storekeys::kBlockPrefix).size();
            auto at = w.positionOf.find(CPackedHash::of(key.substr(prefix)));
            if (at == w.positionOf.end() || at->second >= keep) continue;
            keep = link ? at->second + 1 : at->second;
        }
        if (keep == 0) return false;
        truncate(keep);
        return true;
    }

    void restart(std::int64_t first, const block& start) {
        walk_.clear();
        walk_.trail.viaNext = true;
        walk_.trail.linkEpoch = CBlockDB::linkEpoch();
        walk_.stamp(CBlockDB::generation());
        walk_.trail.first = first;
        walk_.trail.firstHash = start.hash;
        visit(start);
    }

    void visit(const block& b) {
        Walked& w = walk_.value();
        w.positionOf.emplace(CPackedHash::of(b.hash), w.numbers.size());
        w.numbers.push_back(b.number);
        w.hashes.push_back(b.hash);
        for (const auto& r : b.records) {
            if (r.hash.empty()) continue;
            const CPackedHash digest = CPackedHash::of(r.hash);
            if (w.firstAt.emplace(digest, b.number).second) w.added.push_back(digest);
        }
        w.addedEnd.push_back(w.added.size());
    }

    void truncate(std::size_t keep) {
        Walked& w = walk_.value();
        while (w.numbers.size() > keep) {
            const std::size_t last = w.numbers.size() - 1;
            const std::size_t from = last == 0 ? 0 : w.addedEnd[last - 1];
            for (std::size_t i = from; i < w.added.size(); ++i) w.firstAt.erase(w.added[i]);
            w.added.resize(from);
            w.addedEnd.pop_back();
            w.positionOf.erase(CPackedHash::of(w.hashes.back()));
            w.hashes.pop_back();
            w.numbers.pop_back();
        }
    }

    // Walks on from the last kept block through the blocks numbered up to `through`.
    void walkTo(CBlockDB& db, std::int64_t through) {
        const std::uint64_t generation = CBlockDB::generation();
        CChainWalker walker(db);
        block last;
        last.number = walk_.value().numbers.back();
        last.hash = walk_.value().hashes.back();
        std::int64_t visited = static_cast<std::int64_t>(walk_.value().numbers.size());
        CChainWalker::walk_bounds bounds;
        bounds.stop = through;
        bounds.limit = through;
        walker.walkOn(last, visited, bounds, [&](const block& next, const block&) { visit(next); });
        // A step that took another index than the links may be taken
        // differently by the next walk without any link changing.
        if (!walker.viaNext()) {
            walk_.trail.viaNext = false;
            walk_.stamp(generation);
        }
    }

    std::mutex mutex_;
    // The walk; its trail's link epoch is the one the kept walk is known to
    // match, its generation that of its making, which a walk not via links
    // holds for only. Guarded by mutex_.
    CKeptWalk<Walked> walk_;
};

WalkedRecords& walkedRecords() {
    static WalkedRecords w;
    return w;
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
    return walkedRecords().contains(db, hash, first, through);
}

namespace {

// The form rules of a block from a peer: number, slot, hash, reserved
// characters, its own integrity and signature, and a genesis naming no parent.
// known, when given: the block's verdicts worked out beside the rules
// (block_verdicts); with its form found to hold, only the clock
// and the signature are left to check, in their places.
bool checkForm(const block& b, std::string& reason, const block_verdicts* known = nullptr) {
    if (b.number <= 0) return fail(reason, CBlockRules::BLOCK_NUMBER_INVALID);
    // Slots come from the clock, so a block numbered past the next slots
    // cannot have been made yet.
    if (CBlockRules::slotIsAhead(b.number, CSelector::getCurrentTimeBlock()))
        return fail(reason, CBlockRules::BLOCK_IN_FUTURE);
    if (known != nullptr && known->formHolds) return CBlockRules::checkBlockSignature(b, reason, &known->signatureId);
    if (b.hash.empty()) return fail(reason, CBlockRules::BLOCK_HASH_MISSING);
    // Header texts come from peers and are stored unescaped.
    if (CBlockRules::headerHoldsReservedCharacter(b)) return fail(reason, CBlockRules::RESERVED_CHARACTER);
    if (!CBlockRules::checkBlockIntegrity(b, reason, known != nullptr && known->hashesHold)) return false;
    // A genesis names no parent at all; the previous id is covered by
    // neither hash nor signature, so a previous hash with a low id is refused.
    if (CBlockRules::genesisNamesParent(b)) return fail(reason, CBlockRules::GENESIS_HAS_PARENT);
    return true;
}

// The creator rule for a block of `slot` on the stored tip `tip`: the key
// drawn from the inputs gathered on it (empty when nobody may create the
// block), the state after the tip given as `tipState`, the recovery key
// that of the configuration or the first block's creator.
std::string storedTipCreator(CBlockDB& db, std::int64_t slot, const block& tip, std::int64_t first,
                             const core_ptr& tipState, const CNetworkConfig& config) {
    std::string recoveryKey = CBlockRules::configuredRecoveryPublicKey(config, db.getBlock(first).creator_key);
    auto recoveryCount = [&db, &tip, key = recoveryKey] {
        return CChainValidator::consecutiveRecoveryBlocksInStore(db, tip, key);
    };
    return CCreatorDraw::onStoredTip(db, slot, first, tip.hash, tipState, std::move(recoveryKey), recoveryCount)
        .creator();
}

// The record rules, against the parent's state on the tip (null for a
// genesis); off the tip only their form rules. known as for checkForm.
bool recordsHold(CBlockDB& db, const block& b, const core_ptr& parentState, bool tip, std::int64_t parentNumber,
                 bool genesis, std::string& reason, const block_verdicts* known = nullptr) {
    // A block on the tip, whose creator the rules selected: when the helpers
    // warming a pulled batch have not passed it yet, this thread joins them;
    // a block of many records is otherwise checked on every core first, so
    // the record rules find its signatures in the verification cache. Off
    // the tip no creator rule ran, and the serial rules stop at the first
    // bad signature, so a block from anyone gets no more work than they do.
    if (tip) CParallelVerifier::readyBlock(b);
    CStorageView view(db, parentState.get(), tip, parentNumber);
    CBlockRules::block_scope scope = CBlockRules::scopeOf(b, genesis);
    CBlockRules::rule_options options = CBlockRules::storageOptions(tip);
    options.recordHashesHold = known != nullptr && known->hashesHold;
    options.recordSizesHold = known != nullptr && known->formHolds;
    if (options.recordSizesHold) options.recordSignatureIds = &known->recordSignatureIds;
    return CBlockRules::admitRecords(view, scope, b, options, reason);
}

// The state after `parent`, the stored tip: kept by an earlier validation,
// else replayed (and kept).
core_ptr tipState(CBlockDB& db, const block& parent, std::int64_t first) {
    // Without a first block number no replay can start: a state cached
    // for the parent would give a verdict that a fresh node does not.
    core_ptr state = first >= 0 ? stateCache().find(parent) : nullptr;
    if (!state) {
        state = CLedgerState::buildCore(db, parent.number);
        stateCache().put(parent, state);
    }
    return state;
}

}  // namespace

bool CChainValidator::validateBlockForStorage(CBlockDB& db, const block& b, std::string& reason, bool* extendsTip,
                                              const CNetworkConfig* config) {
    reason.clear();
    if (extendsTip) *extendsTip = false;
    // "varnel.conf" read once, when a rule first needs it, unless the caller
    // read it already.
    std::optional<CNetworkConfig> loaded;
    auto settings = [&]() -> const CNetworkConfig& {
        if (config) return *config;
        if (!loaded) loaded = CNetworkConfig::load(CNetworkConfig::CONFIG_FILE);
        return *loaded;
    };
    if (!checkForm(b, reason)) return false;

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
            parentState = tipState(db, parent, first);
            const std::string creator = storedTipCreator(db, b.number, parent, first, parentState, settings());
            if (!CBlockRules::checkSelectedCreator(b, creator, reason)) return false;
        }
    }

    if (!recordsHold(db, b, parentState, tip, parent.number, genesis, reason)) return false;
    // On the tip the state after the block is kept for its children.
    if (tip) stateCache().put(b, CLedgerState::extendCore(parentState ? parentState : CLedgerState::emptyCore(), b));
    // A genesis meets no creator rule, so it never counts as having met the
    // full rules: it must not take another block's canonical entry.
    if (extendsTip) *extendsTip = tip && !genesis;
    return true;
}

std::string CChainValidator::authorizedCreator(CBlockDB& db, std::int64_t slot, const block& tip,
                                               const CNetworkConfig* config) {
    const std::int64_t first = db.getFirstBlockId();
    const core_ptr state = tipState(db, tip, first);
    if (config) return storedTipCreator(db, slot, tip, first, state, *config);
    return storedTipCreator(db, slot, tip, first, state, CNetworkConfig::load(CNetworkConfig::CONFIG_FILE));
}

namespace {

// The run kept by keepTipRun, for the generation it was kept at.
CGenerationCache<CChainValidator::tip_run> g_keptRun GUARDED_BY(CBlockDB::storeLock());

}  // namespace

bool CChainValidator::startTipRun(CBlockDB& db, tip_run& run, const CNetworkConfig& config) {
    run = tip_run();
    tip_run earlier;
    if (g_keptRun.kept()) earlier = std::move(g_keptRun.value());
    g_keptRun.clear();
    run.first = db.getFirstBlockId();
    run.walkedTip = db.getLatestBlockId();
    if (run.first < 0 || run.walkedTip < run.first) return false;
    // The tip as the rules find a parent: by the hash its child names.
    const std::string tipHash = db.getBlock(run.walkedTip).hash;
    run.parent = db.getBlockByHash(tipHash);
    if (run.parent.number != run.walkedTip || run.parent.hash != tipHash || tipHash.empty()) return false;
    // Boundary states past the tip are taken from the run, which is exact
    // only when the store's walk from the first block leads through the tip.
    const core_ptr walked = CLedgerState::buildCore(db, run.walkedTip, &run.walkedByLinks);
    if (!walked || walked->lastBlock.hash != tipHash) return false;
    run.parentState = tipState(db, run.parent, run.first);
    run.recoveryKey = CBlockRules::configuredRecoveryPublicKey(config, db.getBlock(run.first).creator_key);
    // A kept run that ended on this tip along the walk's chain holds the
    // states of the walk from the last boundary it needed up to the tip,
    // block by block: the same first block, as many blocks and the same
    // last block make the same chain, since each block names its parent's
    // hash. It counted the recovery key's blocks in a row along that chain
    // too, for the same key.
    const core_ptr& e = earlier.parentState;
    const bool sameChain = e && earlier.parent.number == run.walkedTip && e->firstBlockId == walked->firstBlockId &&
                           e->firstHash == walked->firstHash && e->blockCount == walked->blockCount &&
                           e->lastBlock.hash == tipHash;
    if (sameChain) run.states = std::move(earlier.states);
    run.recoveryCount = sameChain && earlier.recoveryKey == run.recoveryKey
                            ? earlier.recoveryCount
                            : consecutiveRecoveryBlocksInStore(db, run.parent, run.recoveryKey);
    return true;
}

void CChainValidator::keepTipRun(tip_run run, std::uint64_t generation) { g_keptRun.keep(generation, std::move(run)); }

bool CChainValidator::resumeTipRun(tip_run& run, std::int64_t parentNumber, std::uint64_t generation) {
    tip_run* kept = g_keptRun.find(generation);
    const bool usable = kept != nullptr && kept->parent.number == parentNumber;
    if (!usable) return false;
    run = std::move(*kept);
    g_keptRun.clear();
    return true;
}

bool CChainValidator::validateOnTipRun(CBlockDB& db, tip_run& run, const block& b, std::string& reason,
                                       const block_verdicts* known) {
    reason.clear();
    if (!checkForm(b, reason, known)) return false;
    if (b.previous_block_id >= b.number) return fail(reason, CBlockRules::PREVIOUS_NOT_BEFORE);
    // The boundary state as the store would give it with the run written:
    // the state after the run's last block numbered at most the boundary,
    // since the run's states follow the walk's chain block by block from the
    // first one kept; before that one, the walk's up to walkedTip.
    // Boundaries only rise along a chain, so the states before the one taken
    // are no longer needed.
    const std::int64_t boundary = CSelector::getSelectionBoundaryBlock(b.number, run.first);
    core_ptr boundaryState;
    std::size_t at = run.states.size();
    while (at > 0 && run.states[at - 1].first > boundary) --at;
    if (boundary >= run.parent.number) {
        boundaryState = run.parentState;
        run.states.clear();
    } else if (at > 0) {
        boundaryState = run.states[at - 1].second;
        run.states.erase(run.states.begin(), run.states.begin() + static_cast<std::ptrdiff_t>(at - 1));
    } else if (boundary <= run.walkedTip) {
        boundaryState = CLedgerState::buildCore(db, boundary);
    }
    const std::int64_t recoveryCount = run.recoveryCount;
    const std::string creator = CCreatorDraw::fromStates(b.number, run.parent.hash, run.parentState, boundaryState,
                                                         run.recoveryKey, [recoveryCount] { return recoveryCount; })
                                    .creator();
    if (!CBlockRules::checkSelectedCreator(b, creator, reason)) return false;
    if (!recordsHold(db, b, run.parentState, true, run.parent.number, false, reason, known)) return false;
    // The recovery blocks in a row ending with this block: its parent's count
    // and one, when the recovery key made it.
    const bool byRecovery = !run.recoveryKey.empty() && b.creator_key == run.recoveryKey;
    run.recoveryCount = byRecovery ? std::min(CSelector::getRecoveryWindowBlocks(), run.recoveryCount + 1) : 0;
    // The parent's state stays as it is where a boundary of a later block
    // may name the parent: a boundary lies between it and this block.
    if (CSelector::getNextSelectionBoundary(run.parent.number, run.first) < b.number)
        run.states.emplace_back(run.parent.number, CLedgerState::snapshotCore(*run.parentState));
    stateCache().advance(run.parentState, b);
    // The next block reads only its parent's header.
    run.parent = CChainWalker::headerOf(b);
    return true;
}

void CChainValidator::prepareTipState(CBlockDB& db) {
    const std::int64_t first = db.getFirstBlockId();
    const block tip = db.getBlockByHash(db.getBlock(db.getLatestBlockId()).hash);
    if (first < 0 || tip.number <= 0) return;
    tipState(db, tip, first);
    db.getBlock(first);
    CLedgerState::buildCore(db, CSelector::getSelectionBoundaryBlock(tip.number + 1, first));
}

void CChainValidator::clearCache() {
    stateCache().clear();
    walkedRecords().clear();
    CLockGuard lock(CBlockDB::storeLock());
    g_keptRun.clear();
}
bool CChainValidator::validateConnectedChain(const std::vector<block>& chain, std::string& reason,
                                             size_t* refusedIndex) {
    reason.clear();
    if (refusedIndex) *refusedIndex = chain.size();
    if (chain.empty()) {
        reason = CBlockRules::CHAIN_EMPTY;
        if (refusedIndex) *refusedIndex = 0;
        return false;
    }
    CConnectedChain replay(CNetworkConfig::load(CNetworkConfig::CONFIG_FILE));
    // Signatures checked on every core a chunk ahead of the replay, which
    // then finds them in the verification cache; its verdicts stay its own.
    CParallelVerifier::lookahead ahead(chain);
    for (size_t i = 0; i < chain.size(); ++i) {
        ahead.reach(i);
        if (!replay.append(chain[i], reason)) {
            if (refusedIndex) *refusedIndex = i;
            return false;
        }
    }
    return true;
}
