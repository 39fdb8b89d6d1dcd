#include "chain/replay/corecache.h"

#include <algorithm>
#include <iterator>
#include <mutex>

#include "chain/replay/blockreplay.h"

namespace ledgerreplay {

using block = CFunctions::block_structure;

CMutex g_buildMutex;

void Cache::trimResumes() {
    while (resumes.size() > kResumes) {
        std::int64_t furthest = -1;
        for (const Resume& r : resumes) furthest = std::max(furthest, r.core->lastBlock.number);
        auto drop = std::find_if(resumes.begin(), resumes.end(),
                                 [&](const Resume& r) { return r.core->lastBlock.number < furthest - kTipLineSlots; });
        resumes.erase(drop == resumes.end() ? resumes.begin() : drop);
    }
}

core_ptr Cache::find(const std::string& key) const {
    const auto it = entryIndex.find(key);
    return it == entryIndex.end() ? nullptr : it->second;
}

void Cache::put(const std::string& key, core_ptr c) {
    entryIndex[key] = c;
    entries.emplace_back(key, std::move(c));
    while (entries.size() > kEntries) {
        const auto& [oldKey, oldCore] = entries.front();
        const auto it = entryIndex.find(oldKey);
        if (it != entryIndex.end() && it->second == oldCore) entryIndex.erase(it);
        entries.pop_front();
    }
}

core_ptr Cache::findAt(std::uint64_t generation, const std::string& where) const {
    if (const auto* kept = byGeneration.find(generation))
        for (auto it = kept->rbegin(); it != kept->rend(); ++it)
            if (it->first == where) return it->second;
    return nullptr;
}

void Cache::putAt(std::uint64_t generation, const std::string& where, core_ptr c) {
    auto* kept = byGeneration.find(generation);
    if (kept == nullptr) kept = &byGeneration.keep(generation, {});
    kept->emplace_back(where, std::move(c));
    while (kept->size() > kEntries) kept->pop_front();
}

core_ptr Cache::extendedFor(const core& parent, const block& b) const {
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

void Cache::addExtended(const core_ptr& c) {
    extended.push_back(c);
    while (extended.size() > kExtended) extended.pop_front();
    indexExtended(c);
}

void Cache::indexExtended(const core_ptr& c) {
    if (extendedByHash.size() >= sweepAt) {
        for (auto it = extendedByHash.begin(); it != extendedByHash.end();)
            it = it->second.expired() ? extendedByHash.erase(it) : std::next(it);
        sweepAt = std::max<size_t>(4096, 2 * extendedByHash.size());
    }
    extendedByHash.emplace(c->lastBlock.hash, c);
}

void Cache::unindexExtended(const core_ptr& c) {
    auto range = extendedByHash.equal_range(c->lastBlock.hash);
    for (auto it = range.first; it != range.second;) {
        const bool same = !it->second.owner_before(c) && !c.owner_before(it->second);
        it = same ? extendedByHash.erase(it) : std::next(it);
    }
}

Cache& cache() REQUIRES(g_buildMutex) {
    static Cache c;
    return c;
}

namespace {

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

}  // namespace

std::pair<std::int64_t, std::int64_t> chainEnds(CBlockDB& db) {
    CLockGuard lock(g_buildMutex);
    const Cache::Ends& e = endsNow(db);
    return {e.first, e.tip};
}

CChainWalker::walk_trail trailOf(const core& c, std::uint64_t epoch) {
    CChainWalker::walk_trail t;
    t.linkEpoch = epoch;
    t.first = c.firstBlockId;
    t.firstHash = c.firstHash;
    t.last = c.blockCount > 0 ? c.lastBlock.number : -1;
    return t;
}

core_ptr coreFor(CBlockDB& db, std::int64_t first, std::int64_t stop, std::int64_t limit,
                 std::optional<std::int64_t> tip, bool* byLinks) {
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

}  // namespace ledgerreplay

using ledgerreplay::Cache;
using ledgerreplay::cache;
using ledgerreplay::chainEnds;
using ledgerreplay::copyForExtension;
using ledgerreplay::coreFor;
using ledgerreplay::extendOnto;
using ledgerreplay::g_buildMutex;
using ledgerreplay::ownsTail;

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
