#include "chain/replay/ledgerstate.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "chain/store/blockdb.h"
#include "chain/store/generationcache.h"
#include "chain/rules/blockrules.h"
#include "chain/rules/chainconstants.h"
#include "chain/replay/chainwalker.h"
#include "chain/rules/hashset.h"
#include "chain/rules/recordrules.h"
#include "chain/rules/selector.h"
#include "ledger/textutil.h"
#include "ledger/threadsafety.h"

struct CLedgerState::lineage {
    mutable std::shared_mutex mutex;
    CHashMap<std::uint64_t> hashSeq;  // hash -> order of first replay
    std::uint64_t hashCount = 0;
    // Per key: (block number, basic balance after that block), in block order.
    std::unordered_map<std::string, std::vector<std::pair<std::int64_t, double>>> basicHistory;
    std::vector<std::int64_t> numbers;  // the block numbers replayed, in order
    std::uint64_t tailToken = 0;        // the core that may append
};

namespace {

using core = CLedgerState::core;
using core_ptr = CLedgerState::core_ptr;
using lineage = CLedgerState::lineage;
using record = CFunctions::record_structure;
using block = CFunctions::block_structure;

std::atomic<std::uint64_t> g_nextToken{1};

void addBalanceDelta(std::map<std::string, double>& balances, const std::string& key, double delta) {
    if (key.empty()) return;
    balances[key] += delta;
}

// The balance effect of one record, as additions `add(key, delta)` in a
// fixed order; returns the amount it issues.
template <class Add>
double recordBalanceEffect(const block& b, const record& r, Add add) {
    switch (r.typ) {
        case CFunctions::ISSUE_CURRENCY: {
            const double amount = recordrules::cappedIssueAmount(r.amt);
            add(r.rcvkey, amount);
            return amount;
        }
        case CFunctions::TRANSFER_CURRENCY:
            add(r.rcvkey, r.amt);
            add(r.sndkey, -(r.amt + r.fee));
            add(b.creator_key, r.fee);
            return 0;
        case CFunctions::VOTE:
            add(r.sndkey, -r.fee);
            add(b.creator_key, r.fee);
            return 0;
        default: return 0;
    }
}

bool claimPublicName(core& c, const std::string& key, const std::string& name) {
    std::string norm = CLedgerState::normalizedPublicName(name);
    if (norm.empty()) return false;
    auto member = c.memberIndex.find(key);
    if (member == c.memberIndex.end()) return false;
    auto owner = c.nameOwners.find(norm);
    if (owner != c.nameOwners.end() && owner->second != key) return false;
    CLedgerState::member_state& m = c.memberList[member->second];
    std::string old = CLedgerState::normalizedPublicName(m.publicName);
    if (!old.empty()) {
        auto held = c.nameOwners.find(old);
        if (held != c.nameOwners.end() && held->second == key) c.nameOwners.erase(held);
    }
    m.publicName = name;
    c.nameOwners[norm] = key;
    return true;
}

double historyAt(const lineage& lin, const std::string& key, std::int64_t blockNumber) {
    auto it = lin.basicHistory.find(key);
    if (it == lin.basicHistory.end()) return 0;
    const auto& h = it->second;
    // Last entry whose block number is at most blockNumber.
    size_t lo = 0, hi = h.size();
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (h[mid].first <= blockNumber)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo == 0 ? 0 : h[lo - 1].second;
}

// Makes c the tail of a lineage it may append to: its own when it is the
// tail, else a new one holding the prefix c sees. The caller holds no lock.
void takeTail(core& c, std::uint64_t parentToken, std::int64_t parentLast) {
    if (!c.lin) {
        c.lin = std::make_shared<lineage>();
        c.lin->tailToken = c.token;
        return;
    }
    {
        std::unique_lock<std::shared_mutex> lock(c.lin->mutex);
        if (c.lin->tailToken == parentToken && c.lin->hashCount == c.hashCount) {
            c.lin->tailToken = c.token;
            return;
        }
    }
    auto fresh = std::make_shared<lineage>();
    {
        std::shared_lock<std::shared_mutex> lock(c.lin->mutex);
        for (const auto& [hash, seq] : c.lin->hashSeq)
            if (seq < c.hashCount) fresh->hashSeq.emplace(hash, seq);
        for (const auto& [key, entries] : c.lin->basicHistory) {
            std::vector<std::pair<std::int64_t, double>> kept;
            for (const auto& e : entries)
                if (e.first <= parentLast) kept.push_back(e);
            if (!kept.empty()) fresh->basicHistory.emplace(key, std::move(kept));
        }
        fresh->numbers.assign(c.lin->numbers.begin(),
                              c.lin->numbers.begin() + std::min<size_t>(c.lin->numbers.size(), c.blockCount));
    }
    fresh->hashCount = c.hashCount;
    fresh->tailToken = c.token;
    c.lin = std::move(fresh);
}

// Replays one more block onto c (which must be the tail of its lineage).
void applyBlock(core& c, const block& b) {
    std::unique_lock<std::shared_mutex> lock(c.lin->mutex);
    lineage& lin = *c.lin;
    c.lastBlock = b;
    ++c.blockCount;
    lin.numbers.resize(static_cast<size_t>(c.blockCount - 1));
    lin.numbers.push_back(b.number);
    for (const record& r : b.records) {
        if (!r.hash.empty()) {
            if (!lin.hashSeq.emplace(CPackedHash::of(r.hash), c.hashCount).second) continue;
            ++c.hashCount;
            lin.hashCount = c.hashCount;
        }
        switch (r.typ) {
            case CFunctions::JOIN_NETWORK:
                if (!r.sndkey.empty() && !c.isMember(r.sndkey)) {
                    CLedgerState::member_state m;
                    m.memberKey = r.sndkey;
                    m.joinedBlock = b.number;
                    m.lastHeartbeat = -1;
                    auto hb = c.lastHeartbeatBySender.find(r.sndkey);
                    if (hb != c.lastHeartbeatBySender.end()) m.lastHeartbeat = hb->second;
                    c.memberIndex.emplace(r.sndkey, c.memberList.size());
                    c.memberList.push_back(m);
                    if (!r.name.empty()) claimPublicName(c, r.sndkey, r.name);
                }
                break;
            case CFunctions::UPDATE_NAME:
                if (!r.sndkey.empty() && !r.name.empty()) claimPublicName(c, r.sndkey, r.name);
                break;
            case CFunctions::HEART_BEAT:
                if (!r.sndkey.empty()) {
                    c.heartbeatSeen = true;
                    c.lastHeartbeatBySender[r.sndkey] = b.number;
                    auto m = c.memberIndex.find(r.sndkey);
                    if (m != c.memberIndex.end()) c.memberList[m->second].lastHeartbeat = b.number;
                }
                break;
            case CFunctions::CARRY_FORWARD: {
                const std::string key = recordrules::carryForwardEarningKey(
                    r, b.number,
                    [&](const std::string& who, std::int64_t checkpoint) { return historyAt(lin, who, checkpoint); });
                if (!key.empty() && c.carryForwardKeys.insert(key).second) {
                    addBalanceDelta(c.balances, r.sndkey, 1);
                    c.totalIssued += 1;
                }
                break;
            }
            default: break;
        }
        c.totalIssued +=
            recordBalanceEffect(b, r, [&](const std::string& key, double v) { addBalanceDelta(c.balances, key, v); });
        // The basic balances take the same additions, without the
        // carry-forward credits, kept per block for checkpoints.
        recordBalanceEffect(b, r, [&](const std::string& key, double v) {
            if (key.empty()) return;
            auto& h = lin.basicHistory[key];
            double next = (h.empty() ? 0.0 : h.back().second) + v;
            if (!h.empty() && h.back().first == b.number)
                h.back().second = next;
            else
                h.emplace_back(b.number, next);
        });
        if (r.typ == CFunctions::TRANSFER_CURRENCY) {
            std::int64_t& n = c.lastTransferNonce[r.sndkey];
            if (r.nonce > n) n = r.nonce;
        }
    }
    double sum = 0;
    for (const auto& [key, v] : c.balances) sum += v;
    c.totalBalance = sum;
}

// Replays b onto c (the tail of its lineage) as the block after its last
// one: what a core extended by one block holds.
void extendOnto(core& c, const block& b) {
    if (c.firstBlockId < 0) c.firstBlockId = b.number;
    if (c.blockCount == 0) c.firstHash = b.hash;
    applyBlock(c, b);
    c.stopBlockId = b.number;
}

// True when c may append to its lineage without taking it from another core.
bool ownsTail(const core& c) {
    if (!c.lin) return false;
    std::shared_lock<std::shared_mutex> lock(c.lin->mutex);
    return c.lin->tailToken == c.token && c.lin->hashCount == c.hashCount;
}

std::shared_ptr<core> copyForExtension(const core& parent) {
    auto c = std::make_shared<core>(parent);
    c->token = g_nextToken.fetch_add(1);
    takeTail(*c, parent.token, parent.lastBlock.number);
    return c;
}

std::shared_ptr<core> makeEmptyCore(std::int64_t first, std::int64_t stop) {
    auto c = std::make_shared<core>();
    c->firstBlockId = first;
    c->stopBlockId = stop;
    c->token = g_nextToken.fetch_add(1);
    takeTail(*c, 0, -1);
    return c;
}

// The ledger cache's build lock: one replay at a time, and the kept cores
// are looked up under it too. Taken after the store lock (block storage and
// the rebuild build ledger states under it); the replay takes neither the
// store lock nor the scan lock.
CMutex g_buildMutex ACQUIRED_AFTER(CBlockDB::storeLock());

// Cores already made, by walk, and the ones the next walk may resume from;
// reached through cache() under the build lock only.
struct Cache {
    std::deque<std::pair<std::string, core_ptr>> entries;  // newest last
    // The newest core of each key of `entries`: a look-up reads one bucket,
    // not every key kept, whose texts are cold after a build far behind the
    // tip.
    std::unordered_map<std::string, core_ptr> entryIndex;
    // Cores of walks that ended at a missing link, which a new block may
    // fill: kept for the store generation they were made at only, by walk;
    // newest last.
    CGenerationCache<std::deque<std::pair<std::string, core_ptr>>> byGeneration;
    // Cores of walks that reached their stop or limit by "next:" entries
    // alone, with the trail of each walk; newest last. Several are kept
    // because walks stop at different places: the tip, and the selection
    // boundary a few epochs behind it, which moves on every 100 slots and
    // must not start again from the first block each time.
    struct Resume {
        core_ptr core;
        CChainWalker::walk_trail trail;
    };
    std::vector<Resume> resumes;
    std::deque<core_ptr> extended;  // the latest cores made ahead of storage by extendCore
    // Every core extendCore made that is still held (the storage validator
    // keeps the states of thousands of blocks), by its last block's hash: a
    // walk goes on along them rather than copying a lineage whose tail the
    // validator has taken, which costs as much as the lineage is long.
    std::unordered_multimap<std::string, std::weak_ptr<const core>> extendedByHash;
    size_t sweepAt = 4096;  // index size at which released cores are swept out
    static constexpr size_t kEntries = 64;
    static constexpr size_t kResumes = 6;
    // The resumable cores within this many slots of the furthest one are the
    // tip line: the tip, the confirmed block and the boundaries of the slots
    // to come.
    static constexpr std::int64_t kTipLineSlots = CChainWalker::kTipLineSlots;
    static constexpr size_t kExtended = 16;
    // The chain's ends and the hashes of the blocks that walks were asked to
    // start at, read at one store generation, so that a build whose
    // core is kept reads nothing from the store: a build far behind the tip
    // leaves the store's own caches cold, and the next tip build would pay
    // for reading these again.
    struct Ends {
        std::int64_t first = -1;
        std::int64_t tip = -1;
        std::vector<std::pair<std::int64_t, std::string>> hashes;  // first block number, its hash; newest last
    };
    CGenerationCache<Ends> ends;
    static constexpr size_t kEndHashes = 4;

    // Drops resumable cores past kResumes, oldest first, but one of the tip
    // line only when nothing else is left to drop: a build far behind the
    // tip must not cost the next tip build a walk from the first block.
    void trimResumes() {
        while (resumes.size() > kResumes) {
            std::int64_t furthest = -1;
            for (const Resume& r : resumes) furthest = std::max(furthest, r.core->lastBlock.number);
            auto drop = std::find_if(resumes.begin(), resumes.end(), [&](const Resume& r) {
                return r.core->lastBlock.number < furthest - kTipLineSlots;
            });
            resumes.erase(drop == resumes.end() ? resumes.begin() : drop);
        }
    }
    core_ptr find(const std::string& key) const {
        const auto it = entryIndex.find(key);
        return it == entryIndex.end() ? nullptr : it->second;
    }
    void put(const std::string& key, core_ptr c) {
        entryIndex[key] = c;
        entries.emplace_back(key, std::move(c));
        while (entries.size() > kEntries) {
            const auto& [oldKey, oldCore] = entries.front();
            const auto it = entryIndex.find(oldKey);
            if (it != entryIndex.end() && it->second == oldCore) entryIndex.erase(it);
            entries.pop_front();
        }
    }
    core_ptr findAt(std::uint64_t generation, const std::string& where) const {
        if (const auto* kept = byGeneration.find(generation))
            for (auto it = kept->rbegin(); it != kept->rend(); ++it)
                if (it->first == where) return it->second;
        return nullptr;
    }
    void putAt(std::uint64_t generation, const std::string& where, core_ptr c) {
        auto* kept = byGeneration.find(generation);
        if (kept == nullptr) kept = &byGeneration.keep(generation, {});
        kept->emplace_back(where, std::move(c));
        while (kept->size() > kEntries) kept->pop_front();
    }
    // A core extendCore made from `parent` for the block with this hash.
    core_ptr extendedFor(const core& parent, const block& b) const {
        auto range = extendedByHash.equal_range(b.hash);
        for (auto it = range.first; it != range.second; ++it) {
            core_ptr e = it->second.lock();
            if (e && e->lastBlock.hash == b.hash && e->blockCount == parent.blockCount + 1 &&
                e->firstHash == parent.firstHash && e->lastBlock.previous_block_hash == parent.lastBlock.hash &&
                e->hashCount >= parent.hashCount && e->lin == parent.lin)
                return e;
        }
        return nullptr;
    }
    void addExtended(const core_ptr& c) {
        extended.push_back(c);
        while (extended.size() > kExtended) extended.pop_front();
        indexExtended(c);
    }
    // Lists c for extendedFor without holding it.
    void indexExtended(const core_ptr& c) {
        if (extendedByHash.size() >= sweepAt) {
            for (auto it = extendedByHash.begin(); it != extendedByHash.end();)
                it = it->second.expired() ? extendedByHash.erase(it) : std::next(it);
            sweepAt = std::max<size_t>(4096, 2 * extendedByHash.size());
        }
        extendedByHash.emplace(c->lastBlock.hash, c);
    }
    // Takes c's listing under its last block away, before c grows in place.
    void unindexExtended(const core_ptr& c) {
        auto range = extendedByHash.equal_range(c->lastBlock.hash);
        for (auto it = range.first; it != range.second;) {
            const bool same = !it->second.owner_before(c) && !c.owner_before(it->second);
            it = same ? extendedByHash.erase(it) : std::next(it);
        }
    }
};

Cache& cache() REQUIRES(g_buildMutex) {
    static Cache c;
    return c;
}

// The ends kept for the store's generation now, read afresh when it moved.
Cache::Ends& endsNow(CBlockDB& db) REQUIRES(g_buildMutex) {
    Cache& k = cache();
    const std::uint64_t generation = CBlockDB::generation();
    if (Cache::Ends* kept = k.ends.find(generation)) return *kept;
    Cache::Ends e;
    e.first = db.getFirstBlockId();
    e.tip = db.getLatestBlockId();
    return k.ends.keep(generation, std::move(e));
}

// The hash of the block numbered `number` as db.getBlock gives it, kept with
// the ends.
std::string hashAt(CBlockDB& db, Cache::Ends& e, std::int64_t number) REQUIRES(g_buildMutex) {
    for (const auto& [n, hash] : e.hashes)
        if (n == number) return hash;
    if (e.hashes.size() >= Cache::kEndHashes) e.hashes.erase(e.hashes.begin());
    e.hashes.emplace_back(number, db.getBlock(number).hash);
    return e.hashes.back().second;
}

// The first block and tip numbers (-1 for none), as getFirstBlockId and
// getLatestBlockId give them.
std::pair<std::int64_t, std::int64_t> chainEnds(CBlockDB& db) {
    CLockGuard lock(g_buildMutex);
    const Cache::Ends& e = endsNow(db);
    return {e.first, e.tip};
}

// The key of a walk: its first block (number and hash: another first block
// starts another walk), where it stops and its limit. The block at the stop
// is not part of it: which block the walk reaches there follows from the
// links it walks, which the link epoch covers for a walk along "next:"
// entries and the generation for any other.
std::string walkKey(const std::string& firstHash, std::int64_t first, std::int64_t stop, std::int64_t limit) {
    return firstHash + "|" + std::to_string(first) + "|" + std::to_string(stop) + "|" +
           std::to_string(limit > 0 ? limit : 0);
}

// The walk of the replay, from `from` (already replayed, or null for a walk
// from the first block) to its stop.
// `settled` tells whether the walk ended at its stop number or before a block
// past the limit, rather than at a missing link that a new block may fill.
core_ptr walk(CBlockDB& db, CChainWalker& walker, core_ptr from, std::int64_t first, std::int64_t stop,
              std::int64_t limit, bool& settled) REQUIRES(g_buildMutex) {
    Cache& k = cache();
    std::shared_ptr<core> work;
    core_ptr cur = from;
    block b;
    if (!from) {
        work = makeEmptyCore(first, stop);
        b = db.getBlock(first);
        work->firstHash = b.hash;
        settled = b.number > 0 && limit > 0 && b.number > limit;
        if (b.number <= 0 || (limit > 0 && b.number > limit)) return work;
        applyBlock(*work, b);
        cur = work;
    } else {
        // A step reads only the header of the block it goes on from.
        b = CChainWalker::headerOf(from->lastBlock);
    }
    CChainWalker::walk_bounds bounds;
    bounds.stop = stop;
    bounds.limit = limit;
    std::int64_t visited = cur->blockCount;
    const CChainWalker::walk_end end = walker.walkOn(b, visited, bounds, [&](const block& next, const block&) {
        // The validator may already have replayed this block onto this core.
        if (core_ptr ready = k.extendedFor(*cur, next)) {
            cur = ready;
            work.reset();
        } else {
            // `work` is a core made by this walk and seen by nobody else yet,
            // so it grows in place; anything else is copied first.
            if (!work) {
                work = copyForExtension(*cur);
                cur = work;
            }
            applyBlock(*work, next);
        }
    });
    settled = end != CChainWalker::walk_end::kLinks;
    if (cur->stopBlockId != stop) {
        if (work && cur == work) {
            // Made by this walk and seen by nobody else: no copy needed.
            work->stopBlockId = stop;
        } else {
            auto copy = std::make_shared<core>(*cur);
            copy->stopBlockId = stop;
            cur = copy;
        }
    }
    return cur;
}

CChainWalker::walk_trail trailOf(const core& c, std::uint64_t epoch) {
    CChainWalker::walk_trail t;
    t.linkEpoch = epoch;
    t.first = c.firstBlockId;
    t.firstHash = c.firstHash;
    t.last = c.blockCount > 0 ? c.lastBlock.number : -1;
    return t;
}

// The core of the walk from `first` to `stop`, within `limit`; `tip` is the
// tip number when the caller has read it, else unread. byLinks, when given,
// is set true when the walk reached its end by "next:" entries alone and
// left as it is otherwise.
core_ptr coreFor(CBlockDB& db, std::int64_t first, std::int64_t stop, std::int64_t limit,
                 std::optional<std::int64_t> tip = std::nullopt, bool* byLinks = nullptr) {
    CLockGuard lock(g_buildMutex);
    Cache& k = cache();
    const std::uint64_t generation = CBlockDB::generation();
    CChainWalker walker = tip ? CChainWalker(db, *tip) : CChainWalker(db);
    const std::uint64_t epoch = walker.epoch();
    const std::string firstHash = hashAt(db, endsNow(db), first);
    const std::string where = walkKey(firstHash, first, stop, limit);
    // A walk that ended at its stop or its limit along "next:" entries holds
    // until such an entry is rewritten; any other walk only for its generation.
    const std::string settledKey = "s" + std::to_string(epoch) + "|" + where;
    if (core_ptr hit = k.find(settledKey)) {
        if (byLinks) *byLinks = true;
        return hit;
    }
    if (core_ptr hit = k.findAt(generation, where)) return hit;

    // All resumable cores of one epoch lie on the same walk: go on from the
    // furthest one that this walk passes.
    const std::int64_t through = limit > 0 ? std::min(stop, limit) : stop;
    core_ptr from;
    for (const Cache::Resume& r : k.resumes) {
        if (CChainWalker::mayContinue(r.trail, epoch, first, firstHash, through) &&
            (!from || r.core->lastBlock.number > from->lastBlock.number))
            from = r.core;
    }
    bool settled = false;
    core_ptr result = walk(db, walker, from, first, stop, limit, settled);
    // A walk that ended at a missing link is kept for its generation only.
    const bool resumable = walker.viaNext() && settled;
    if (byLinks && resumable) *byLinks = true;
    if (resumable)
        k.put(settledKey, result);
    else
        k.putAt(generation, where, result);
    if (resumable && result->blockCount > 0) {
        // The result takes the place of the core it went on from.
        auto& rs = k.resumes;
        rs.erase(std::remove_if(rs.begin(), rs.end(),
                                [&](const Cache::Resume& r) {
                                    return r.trail.linkEpoch != epoch || r.core == from || r.core == result;
                                }),
                 rs.end());
        rs.push_back({result, trailOf(*result, epoch)});
        k.trimResumes();
    }
    return result;
}

}  // namespace

bool CLedgerState::hash_set::contains(const std::string& hash) const {
    if (!lin_ || upto_ == 0) return false;
    std::shared_lock<std::shared_mutex> lock(lin_->mutex);
    auto it = lin_->hashSeq.find(CPackedHash::of(hash));
    return it != lin_->hashSeq.end() && it->second < upto_;
}

bool CLedgerState::core::hasHash(const std::string& hash) const { return hashes().contains(hash); }

double CLedgerState::core::basicBalanceAt(const std::string& key, std::int64_t blockNumber) const {
    if (!lin || key.empty()) return 0;
    std::shared_lock<std::shared_mutex> lock(lin->mutex);
    // Entries past this core's last block belong to its descendants.
    return historyAt(*lin, key, std::min(blockNumber, lastBlock.number));
}

CLedgerState::core_ptr CLedgerState::buildCore(CBlockDB& db, std::int64_t limit, bool* byLinks) {
    if (byLinks) *byLinks = false;
    const auto [first, tip] = chainEnds(db);
    std::int64_t stop = tip;
    if (limit > 0 && (stop < 0 || stop > limit)) stop = limit;
    if (first < 0 || stop < 0) return nullptr;
    return coreFor(db, first, stop, limit, tip, byLinks);
}

CLedgerState::core_ptr CLedgerState::walkCore(CBlockDB& db, std::int64_t first, std::int64_t through) {
    if (first < 0 || through < 0) return nullptr;
    return coreFor(db, first, through, through);
}

CLedgerState::core_ptr CLedgerState::emptyCore() { return makeEmptyCore(-1, -1); }

CLedgerState::core_ptr CLedgerState::extendCore(const core_ptr& parent, const CFunctions::block_structure& b) {
    CLockGuard lock(g_buildMutex);
    Cache& k = cache();
    if (core_ptr ready = k.extendedFor(*parent, b)) return ready;
    auto c = copyForExtension(*parent);
    extendOnto(*c, b);
    k.addExtended(c);
    return c;
}

bool CLedgerState::advanceCore(core_ptr& c, const CFunctions::block_structure& b, long holders) {
    CLockGuard lock(g_buildMutex);
    Cache& k = cache();
    if (core_ptr ready = k.extendedFor(*c, b)) {
        c = std::move(ready);
        return false;
    }
    // Other references are made only from held ones or, for extendedFor,
    // under the build lock held here, so none can appear while it grows.
    if (c.use_count() == holders && ownsTail(*c)) {
        // Every core is made as a mutable one (makeEmptyCore, copies); the
        // const of core_ptr promises its holders that it stays as they see
        // it, and the caller holds all of them.
        core& grown = const_cast<core&>(*c);
        k.unindexExtended(c);
        extendOnto(grown, b);
        k.indexExtended(c);
        return true;
    }
    auto e = copyForExtension(*c);
    extendOnto(*e, b);
    // Listed but not held: the caller's next block finds it held only by
    // the caller, and grows it in place.
    c = std::move(e);
    k.indexExtended(c);
    return false;
}

CLedgerState::core_ptr CLedgerState::snapshotCore(const core& c) {
    auto s = std::make_shared<core>(c);
    s->token = g_nextToken.fetch_add(1);
    return s;
}

std::map<std::string, std::string> CLedgerState::core::memberNames() const {
    std::map<std::string, std::string> names;
    for (const member_state& m : memberList)
        if (!m.publicName.empty()) names[m.memberKey] = m.publicName;
    return names;
}

std::string CLedgerState::core::nameOf(const std::string& key) const {
    const auto it = memberIndex.find(key);
    return it == memberIndex.end() ? std::string() : memberList[it->second].publicName;
}

CLedgerState::state CLedgerState::stateFromCore(const core& c, const std::string& key, std::int64_t now) {
    state s;
    s.balances = c.balances;
    s.lastTransferNonce = c.lastTransferNonce;
    s.acceptedHashes = c.hashes();
    s.carryForwardKeys = c.carryForwardKeys;
    s.memberList = c.memberList;
    s.totalIssued = c.totalIssued;
    s.heartbeatSeen = c.heartbeatSeen;
    s.firstBlockId = c.firstBlockId;
    s.stopBlockId = c.stopBlockId;
    s.blockCount = c.blockCount;
    s.lastBlock = c.lastBlock;
    for (member_state& m : s.memberList) {
        if (CBlockRules::isActiveMember(c.heartbeatSeen, m.lastHeartbeat, now)) {
            m.isActive = true;
            s.activeMemberKeys.push_back(m.memberKey);
        }
    }
    s.memberNames = c.memberNames();
    const key_figures f = figuresOf(c, key, now);
    s.queriedJoined = f.joined;
    s.queriedLastHeartbeat = f.lastHeartbeat;
    s.queriedActive = f.active;
    s.queriedNeedsHeartbeat = f.needsHeartbeat;
    s.totalBalance = c.totalBalance;
    // The queried key has an entry in the state's balances, 0 when the
    // chain never credited it.
    if (!key.empty()) s.queriedBalance = s.balances[key];
    return s;
}

CLedgerState::key_figures CLedgerState::figuresOf(const core& c, const std::string& key, std::int64_t now) {
    key_figures f;
    if (key.empty()) return f;
    f.balance = c.balanceOf(key);
    f.joined = c.isMember(key);
    auto hb = c.lastHeartbeatBySender.find(key);
    f.lastHeartbeat = hb == c.lastHeartbeatBySender.end() ? -1 : hb->second;
    if (f.joined) {
        // Without any heartbeat in the chain every member is active and
        // owes one; else a heartbeat is due an hour before activity ends.
        f.active = CBlockRules::isActiveMember(c.heartbeatSeen, f.lastHeartbeat, now);
        f.needsHeartbeat = !c.heartbeatSeen || !f.active || f.lastHeartbeat < now - chainconstants::kHeartbeatDueSlots;
    }
    return f;
}

CLedgerState::state CLedgerState::build(CBlockDB& db, const std::string& key, std::int64_t limit) {
    const auto [first, tip] = chainEnds(db);
    std::int64_t stop = tip;
    if (limit > 0 && (stop < 0 || stop > limit)) stop = limit;
    if (first < 0 || stop < 0) {
        state s;
        s.firstBlockId = first;
        s.stopBlockId = stop;
        return s;
    }
    core_ptr c = coreFor(db, first, stop, limit, tip);
    return stateFromCore(*c, key, CSelector::getCurrentTimeBlock());
}

double CLedgerState::balanceAtBlock(CBlockDB& db, const std::string& key, std::int64_t blockNumber) {
    if (key.empty()) return 0;
    const auto [first, tip] = chainEnds(db);
    if (first < 0 || tip < 0 || blockNumber < first) return 0;
    core_ptr c = buildCore(db, -1);
    return c ? c->basicBalanceAt(key, blockNumber) : 0;
}

bool CLedgerState::carryForwardSnapshotMatches(CBlockDB& db, const CFunctions::record_structure& record) {
    return recordrules::carryForwardSnapshotMatches(
        record, [&](std::int64_t checkpoint) { return balanceAtBlock(db, record.rcvkey, checkpoint); });
}

std::int64_t CLedgerState::firstBlockId(CBlockDB& db) { return chainEnds(db).first; }

std::int64_t CLedgerState::confirmedStopBlock(CBlockDB& db, int confirmations) {
    const auto [first, latest] = chainEnds(db);
    if (first < 0 || latest < 0) return -1;
    if (confirmations <= 0) return latest;
    core_ptr c = buildCore(db, -1);
    if (!c || !c->lin) return first - 1;
    std::shared_lock<std::shared_mutex> lock(c->lin->mutex);
    std::int64_t n = c->blockCount;
    if (confirmations < n) return c->lin->numbers[static_cast<size_t>(n - confirmations - 1)];
    return first - 1;
}

std::vector<std::string> CLedgerState::activeMemberKeysAt(const state& s, std::int64_t blockNumber) {
    if (blockNumber < 1) blockNumber = s.stopBlockId;
    return CBlockRules::activeMemberKeys(s.memberList, s.heartbeatSeen, blockNumber);
}

std::vector<std::string> CLedgerState::activeMemberKeysAt(const core& c, std::int64_t blockNumber) {
    if (blockNumber < 1) blockNumber = c.stopBlockId;
    return CBlockRules::activeMemberKeys(c.memberList, c.heartbeatSeen, blockNumber);
}

void CLedgerState::keepReplayOf(std::size_t count, const std::function<const block&(std::size_t)>& blockAt,
                                std::vector<std::int64_t> boundaries) {
    if (count == 0) return;
    CLockGuard lock(g_buildMutex);
    Cache& k = cache();
    const std::uint64_t epoch = CBlockDB::linkEpoch();
    const block& start = blockAt(0);
    std::sort(boundaries.begin(), boundaries.end());
    boundaries.erase(std::unique(boundaries.begin(), boundaries.end()), boundaries.end());
    // A boundary at or past the last block is served by the last block's core.
    const std::int64_t lastNumber = blockAt(count - 1).number;
    boundaries.erase(
        std::remove_if(boundaries.begin(), boundaries.end(), [&](std::int64_t n) { return n >= lastNumber; }),
        boundaries.end());
    std::vector<core_ptr> kept;
    // The replay in place up to `through` (every block when negative), on a
    // lineage of its own: a core that later walks go on from must be the
    // tail of its lineage, or its first extension copies the whole lineage.
    // The cores after the last block not above each of `at` are kept too.
    auto replayTo = [&](std::int64_t through, const std::vector<std::int64_t>& at) {
        std::shared_ptr<core> work = makeEmptyCore(start.number, start.number);
        work->firstHash = start.hash;
        std::size_t next = 0;
        auto keep = [&](const core& c) {
            auto snapshot = std::make_shared<core>(c);
            snapshot->token = g_nextToken.fetch_add(1);
            snapshot->stopBlockId = c.lastBlock.number;
            kept.push_back(std::move(snapshot));
        };
        for (std::size_t i = 0; i < count; ++i) {
            const block& b = blockAt(i);
            if (through >= 0 && b.number > through) break;
            for (; next < at.size() && b.number > at[next]; ++next)
                if (work->blockCount > 0) keep(*work);
            applyBlock(*work, b);
        }
        if (work->blockCount == 0) return;
        work->stopBlockId = work->lastBlock.number;
        kept.push_back(std::move(work));
    };
    if (!boundaries.empty()) {
        const std::int64_t last = boundaries.back();
        boundaries.pop_back();
        replayTo(last, boundaries);
    }
    replayTo(-1, {});
    // These cores take the place of every resumable core kept before.
    k.resumes.clear();
    for (const core_ptr& c : kept) {
        k.resumes.push_back({c, trailOf(*c, epoch)});
        if (k.resumes.size() > Cache::kResumes) k.resumes.erase(k.resumes.begin());
    }
}

void CLedgerState::keepExtendedTip(const core_ptr& c) {
    if (!c || c->blockCount == 0 || c->stopBlockId != c->lastBlock.number) return;
    CLockGuard lock(g_buildMutex);
    Cache& k = cache();
    const std::uint64_t epoch = CBlockDB::linkEpoch();
    for (const Cache::Resume& r : k.resumes)
        if (r.core == c && r.trail.linkEpoch == epoch) return;
    k.resumes.push_back({c, trailOf(*c, epoch)});
    k.trimResumes();
}

CLedgerState::private_replay::private_replay() : core_(makeEmptyCore(-1, -1)) {}

void CLedgerState::private_replay::apply(const block& b) {
    if (core_->blockCount == 0) {
        core_->firstBlockId = b.number;
        core_->firstHash = b.hash;
    }
    applyBlock(*core_, b);
    core_->stopBlockId = b.number;
}

void CLedgerState::clearCache() {
    CLockGuard lock(g_buildMutex);
    Cache& k = cache();
    k.entries.clear();
    k.entryIndex.clear();
    k.byGeneration.clear();
    k.resumes.clear();
    k.extended.clear();
    k.extendedByHash.clear();
    k.ends.clear();
}
