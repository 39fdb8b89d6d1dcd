#include "chain/replay/selectionsnapshots.h"

#include <algorithm>
#include <mutex>

#include "chain/replay/chainwalker.h"
#include "chain/replay/keptwalk.h"
#include "chain/replay/ledgerstate.h"
#include "chain/rules/blockrules.h"
#include "chain/rules/selector.h"
#include "chain/store/blockdb.h"
#include "ledger/threadsafety.h"

namespace {

using block = CFunctions::block_structure;
using core = CLedgerState::core;

// The replay at one point of the walk, as far as the selection reads it.
struct snapshot {
    std::int64_t seedBlock = -1;              // the last block replayed; -1 when none
    std::string seed;                         // its hash
    bool heartbeatSeen = false;               // a heartbeat with a sender was replayed
    std::vector<std::int64_t> lastHeartbeat;  // per member, in order of joining; -1 when none
};

// What the walk from the first block gathered.
struct walked {
    std::int64_t first = -1;                // the first block number the walk began at
    std::vector<std::string> members;       // member keys in order of joining along the walk
    std::vector<snapshot> snaps;            // the distinct boundary snapshots, in walk order
    std::vector<std::uint32_t> atBoundary;  // boundary k -> its entry in snaps, for each boundary passed
    snapshot tip;                           // after the last block: every boundary at or past it
    block last;                             // the walk's last block, without its records
};

struct View {
    CMutex mutex;
    CKeptWalk<walked> kept GUARDED_BY(mutex);  // the walk, its trail and its generation
};

View& view() {
    static View v;
    return v;
}

constexpr std::int64_t kEpoch = CSelector::getEpochSizeBlocks();

// Boundary k of a chain that begins at `first`: first itself, then the last
// slot of each epoch, the boundaries CSelector::getSelectionBoundaryBlock gives.
std::int64_t boundaryAt(std::size_t k, std::int64_t first) {
    return k == 0 ? first : first + static_cast<std::int64_t>(k) * kEpoch - 1;
}
std::size_t boundaryIndex(std::int64_t boundary, std::int64_t first) {
    return boundary <= first ? 0 : static_cast<std::size_t>((boundary - first + 1) / kEpoch);
}

snapshot snapshotOf(const core& c) {
    snapshot s;
    s.seedBlock = c.lastBlock.number;
    s.seed = c.lastBlock.hash;
    s.heartbeatSeen = c.heartbeatSeen;
    s.lastHeartbeat.reserve(c.memberList.size());
    for (const CLedgerState::member_state& m : c.memberList) s.lastHeartbeat.push_back(m.lastHeartbeat);
    return s;
}

// Takes the snapshot of c, whose members extend the walk's list: the replay
// only ever appends members. False when they do not (the store changed
// under the walk), and the walk must be made again.
bool take(walked& w, const core& c, snapshot& into) {
    const std::size_t n = c.memberList.size();
    const std::size_t known = w.members.size();
    if (n > 0 && n <= known && c.memberList[n - 1].memberKey != w.members[n - 1]) return false;
    if (known > 0 && n > known && c.memberList[known - 1].memberKey != w.members[known - 1]) return false;
    for (std::size_t i = known; i < n; ++i) w.members.push_back(c.memberList[i].memberKey);
    into = snapshotOf(c);
    return true;
}

// Every boundary below `nextNumber` not passed yet gets the snapshot after
// the block numbered `at`, made by `make` once for all of them.
template <class Make>
bool passBoundaries(walked& w, std::int64_t at, std::int64_t nextNumber, Make make) {
    while (boundaryAt(w.atBoundary.size(), w.first) < nextNumber) {
        if (w.snaps.empty() || w.snaps.back().seedBlock != at) {
            w.snaps.emplace_back();
            if (!make(w.snaps.back())) return false;
        }
        w.atBoundary.push_back(static_cast<std::uint32_t>(w.snaps.size() - 1));
    }
    return true;
}

CChainWalker::walk_bounds toLatest(std::int64_t latest) {
    CChainWalker::walk_bounds bounds;
    bounds.stop = latest;
    return bounds;
}

// The walk afresh from the first block, with the ledger's replay along it.
bool rewalk(CChainWalker& walker, walked& w, std::int64_t first, std::int64_t latest, const block& firstBlock) {
    w = walked();
    w.first = first;
    CLedgerState::private_replay replay;
    block cur = firstBlock;
    bool ok = true;
    if (cur.number > 0) {
        replay.apply(cur);
        std::int64_t visited = 1;
        walker.walkOn(cur, visited, toLatest(latest), [&](const block& next, const block& current) {
            ok = ok &&
                 passBoundaries(w, current.number, next.number, [&](snapshot& s) { return take(w, replay.now(), s); });
            replay.apply(next);
        });
    }
    w.last = CChainWalker::headerOf(cur);
    return ok && take(w, replay.now(), w.tip);
}

// Goes on from the kept walk's last block: the first boundaries passed take
// the kept tip snapshot, later ones the ledger's state at the boundary.
bool extend(CBlockDB& db, CChainWalker& walker, walked& w, std::int64_t latest) {
    block cur = w.last;
    std::int64_t visited = 1;
    bool ok = true;
    walker.walkOn(cur, visited, toLatest(latest), [&](const block& next, const block& current) {
        ok = ok && passBoundaries(w, current.number, next.number, [&](snapshot& s) {
                 if (current.number == w.last.number) {
                     s = w.tip;
                     return true;
                 }
                 const CLedgerState::core_ptr c = CLedgerState::buildCore(db, current.number);
                 return c && take(w, *c, s);
             });
    });
    if (!ok) return false;
    CLedgerState::core_ptr tip = CLedgerState::buildCore(db, -1);
    if (!tip || tip->lastBlock.hash != cur.hash) tip = CLedgerState::buildCore(db, cur.number);
    w.last = CChainWalker::headerOf(cur);
    return tip && take(w, *tip, w.tip);
}

// The walk brought to the store's generation.
const walked& current(View& v, CBlockDB& db) REQUIRES(v.mutex) {
    const std::uint64_t generation = CBlockDB::generation();
    if (const walked* w = v.kept.find(generation)) return *w;
    CChainWalker walker(db);
    const std::uint64_t epoch = walker.epoch();
    const std::int64_t first = db.getFirstBlockId();
    const std::int64_t latest = db.getLatestBlockId();
    walked& w = v.kept.value();
    if (first < 0 || latest < 0) {
        v.kept.clear();
        return v.kept.keep(generation, walked());
    }
    const block firstBlock = db.getBlock(first);
    bool ok =
        v.kept.mayContinue(epoch, first, firstBlock.hash, latest) && w.first == first && extend(db, walker, w, latest);
    if (!ok) ok = rewalk(walker, w, first, latest, firstBlock);
    CChainWalker::walk_trail& t = v.kept.trail;
    t.linkEpoch = epoch;
    t.first = first;
    t.firstHash = firstBlock.hash;
    t.viaNext = walker.viaNext();
    t.last = w.last.number;
    // A walk the store changed under is answered from but not kept.
    if (ok)
        v.kept.stamp(generation);
    else
        t.viaNext = false;
    return w;
}

const snapshot& snapshotAt(const walked& w, std::int64_t boundary) {
    const std::size_t k = boundaryIndex(boundary, w.first);
    return k < w.atBoundary.size() ? w.snaps[w.atBoundary[k]] : w.tip;
}

std::vector<std::string> activeAt(const walked& w, const snapshot& s, std::int64_t at) {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < s.lastHeartbeat.size(); ++i)
        if (CBlockRules::isActiveMember(s.heartbeatSeen, s.lastHeartbeat[i], at)) keys.push_back(w.members[i]);
    return keys;
}

std::string expectedOf(const walked& w, std::int64_t slot) {
    const snapshot& s = snapshotAt(w, CSelector::getSelectionBoundaryBlock(slot, w.first));
    if (s.seed.empty()) return std::string();
    return CSelector::getSelectedUserForBlock(slot, s.seed, activeAt(w, s, slot));
}

}  // namespace

CSelectionSnapshots::selection CSelectionSnapshots::selectionFor(CBlockDB& db, std::int64_t slot, std::int64_t at) {
    View& v = view();
    CLockGuard lock(v.mutex);
    const walked& w = current(v, db);
    selection out;
    if (w.first < 0) return out;
    out.boundary = CSelector::getSelectionBoundaryBlock(slot, w.first);
    const snapshot& s = snapshotAt(w, out.boundary);
    out.seedBlock = s.seedBlock;
    out.seed = s.seed;
    out.keys = activeAt(w, s, at < 1 ? slot : at);
    return out;
}

std::string CSelectionSnapshots::expectedCreator(CBlockDB& db, std::int64_t slot) {
    View& v = view();
    CLockGuard lock(v.mutex);
    const walked& w = current(v, db);
    return w.first < 0 ? std::string() : expectedOf(w, slot);
}

std::vector<std::string> CSelectionSnapshots::expectedCreators(CBlockDB& db, std::int64_t from, std::int64_t to) {
    std::vector<std::string> out;
    if (to < from) return out;
    View& v = view();
    CLockGuard lock(v.mutex);
    const walked& w = current(v, db);
    out.reserve(static_cast<std::size_t>(to - from + 1));
    for (std::int64_t slot = from; slot <= to; ++slot) out.push_back(w.first < 0 ? std::string() : expectedOf(w, slot));
    return out;
}

std::string CSelectionSnapshots::authorizedCreator(CBlockDB& db, std::int64_t slot, const std::string& recoveryKey,
                                                   const std::function<std::int64_t()>& recoveryBlocks,
                                                   bool* usedRecovery, bool* usedFallback) {
    View& v = view();
    CLockGuard lock(v.mutex);
    const walked& w = current(v, db);
    static const snapshot kNone;
    // The state after the parent: the tip's for a slot past it, else the
    // ledger's replay up to the slot before, made only when it is read.
    snapshot below;
    const snapshot* parent = nullptr;
    auto parentState = [&]() -> const snapshot& {
        if (parent == nullptr) {
            parent = &w.tip;
            if (w.first < 0) {
                parent = &kNone;
            } else if (slot - 1 < w.last.number) {
                const CLedgerState::core_ptr c = CLedgerState::buildCore(db, slot - 1);
                if (c) below = snapshotOf(*c);
                parent = &below;
            }
        }
        return *parent;
    };
    const snapshot* boundary =
        w.first < 0 ? &kNone : &snapshotAt(w, CSelector::getSelectionBoundaryBlock(slot, w.first));
    if (boundary->seed.empty()) boundary = &parentState();
    const std::vector<std::string> keys = activeAt(w, *boundary, slot);
    if (!keys.empty() && !boundary->seed.empty())
        return CSelector::getAuthorizedCreatorForBlock(slot, boundary->seed, keys, std::string(), {}, recoveryKey,
                                                       recoveryBlocks, usedRecovery, usedFallback);
    const snapshot& p = parentState();
    return CSelector::getAuthorizedCreatorForBlock(slot, boundary->seed, keys, p.seed, activeAt(w, p, slot),
                                                   recoveryKey, recoveryBlocks, usedRecovery, usedFallback);
}

std::size_t CSelectionSnapshots::keptSnapshots() {
    View& v = view();
    CLockGuard lock(v.mutex);
    return v.kept.value().snaps.size() + 1;
}

std::size_t CSelectionSnapshots::keptBytes() {
    View& v = view();
    CLockGuard lock(v.mutex);
    const walked& w = v.kept.value();
    auto bytesOf = [](const snapshot& s) {
        return sizeof(snapshot) + s.seed.capacity() + s.lastHeartbeat.capacity() * sizeof(std::int64_t);
    };
    std::size_t n = sizeof(walked) + w.atBoundary.capacity() * sizeof(std::uint32_t) + bytesOf(w.tip);
    for (const std::string& k : w.members) n += sizeof(std::string) + k.capacity();
    for (const snapshot& s : w.snaps) n += bytesOf(s);
    return n;
}

void CSelectionSnapshots::clearCache() {
    View& v = view();
    CLockGuard lock(v.mutex);
    v.kept.clear();
}
