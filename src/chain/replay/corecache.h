// The cores the ledger state has made, kept by walk: a build that asks again
// for a walk already replayed takes its core, and one that goes further along
// a walk goes on from the furthest core kept on it instead of from the first
// block. Cores the validator made ahead of storage are listed too, so that a
// walk goes on along them rather than copy their lineage.
//
// Everything here is guarded by the build lock, g_buildMutex: one replay at a
// time, and every look-up under it. It is taken after the store lock (block
// storage and the rebuild build ledger states under it) and before a
// lineage's own mutex; the replay takes neither the store lock nor the scan
// lock.
//
// Only the ledger state's own files include this header: ledgerstate.cpp
// and corecache.cpp in this folder. Everyone else goes through CLedgerState.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "chain/replay/chainwalker.h"
#include "chain/replay/lineage.h"
#include "chain/store/blockdb.h"
#include "chain/store/generationcache.h"
#include "ledger/functions.h"
#include "ledger/threadsafety.h"

namespace ledgerreplay {

// The ledger cache's build lock.
extern CMutex g_buildMutex ACQUIRED_AFTER(CBlockDB::storeLock());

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
    void trimResumes();
    // The newest core kept under the walk key `key`, or null.
    core_ptr find(const std::string& key) const;
    // Keeps c as the newest core of `key`, dropping the oldest entries past
    // kEntries.
    void put(const std::string& key, core_ptr c);
    // The newest core kept for store generation `generation` under the walk
    // `where`, or null.
    core_ptr findAt(std::uint64_t generation, const std::string& where) const;
    // Keeps c for `generation` under `where`, kEntries at most per generation.
    void putAt(std::uint64_t generation, const std::string& where, core_ptr c);
    // A core extendCore made from `parent` for the block with this hash.
    core_ptr extendedFor(const core& parent, const CFunctions::block_structure& b) const;
    // Holds c among the latest kExtended extensions and lists it for
    // extendedFor.
    void addExtended(const core_ptr& c);
    // Lists c for extendedFor without holding it.
    void indexExtended(const core_ptr& c);
    // Takes c's listing under its last block away, before c grows in place.
    void unindexExtended(const core_ptr& c);
};

// The one cache of the process.
Cache& cache() REQUIRES(g_buildMutex);

// The trail a walk that gave c leaves, as walks of link epoch `epoch` read
// it to tell whether they may go on from c.
CChainWalker::walk_trail trailOf(const core& c, std::uint64_t epoch);

// The first block and tip numbers (-1 for none), as getFirstBlockId and
// getLatestBlockId give them, read once per store generation. Takes the
// build lock.
std::pair<std::int64_t, std::int64_t> chainEnds(CBlockDB& db);

// The core of the walk from `first` to `stop`, within `limit`; `tip` is the
// tip number when the caller has read it, else unread. byLinks, when given,
// is set true when the walk reached its end by "next:" entries alone and
// left as it is otherwise. Takes the build lock; never null.
core_ptr coreFor(CBlockDB& db, std::int64_t first, std::int64_t stop, std::int64_t limit,
                 std::optional<std::int64_t> tip = std::nullopt, bool* byLinks = nullptr);

}  // namespace ledgerreplay
