// The best-chain rebuild: over every stored block, the longest branch from
// the first block that the connected-chain rules accept becomes the
// canonical chain, with its canonical entries, next-block links, tip and the
// record of a changed tip written in one synced batch.
//
// A node rebuilds after every store, so the rebuild keeps what it learnt:
//  - the identity of every stored block (number, parent, record count and
//    the keys holding its copies), brought up to date from the store's
//    journal of changed chain-index keys, so that only changed keys are
//    parsed again, from the values the writes left in them rather than
//    read back from the store, and a pulled run of blocks on the written
//    tip costs what it adds: its blocks are taken whole and none of their
//    keys is compared;
//  - the connected-chain replay of the chain it validated last, so that a
//    chain built on it is validated from where it ended, and a branch that
//    leaves it within the replay's undo depth from where it leaves;
//  - the chain it wrote last, so that only the keys of blocks past the point
//    where the new chain leaves it, and keys written since, are compared.
// Every result equals that of a rebuild from nothing: whatever cannot be
// brought up to date (a reopened or erased store, a failed write, a changed
// configuration) is dropped and made again.
//
// The rebuild in four files: the view of stored blocks (rebuildcache.h),
// the choice of branch (branchchoice.h), the index writes (indexwrites.h)
// and the allocator workaround (settlememory.h); this file runs them.
#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "chain/branchchoice.h"
#include "chain/chainscan.h"
#include "chain/chainvalidator.h"
#include "chain/indexwrites.h"
#include "chain/rebuildcache.h"
#include "chain/replay/connectedchain.h"
#include "chain/replay/ledgerstate.h"
#include "chain/rules/selector.h"
#include "chain/settlememory.h"
#include "chain/store/blockdb.h"
#include "chain/store/generationcache.h"
#include "chain/store/storeinternals.h"
#include "chain/store/storekeys.h"
#include "ledger/filelogger.h"
#include "ledger/networkconfig.h"

namespace {

using namespace bestchain;
using namespace storekeys;

RebuildCache g_cache GUARDED_BY(CBlockDB::storeLock());

// What the last rebuild found, so that a rebuild of an unchanged store under
// an unchanged configuration answers at once.
struct RebuildMemo {
    std::string config;
    std::int64_t result = -1;
};
CGenerationCache<RebuildMemo> g_rebuildMemo GUARDED_BY(CBlockDB::storeLock());

}  // namespace

std::string storeinternals::replayConfigKey(const CNetworkConfig& c) {
    return c.network + "|" + std::to_string(c.genesis_block) + "|" + c.genesis_hash + "|" + c.recovery_public_key +
           "|" + (c.strict_genesis ? "1" : "0");
}

const CConnectedChain* storeinternals::keptRebuildReplay(const CNetworkConfig& config) {
    if (!g_cache.replay || !g_cache.madeFor(replayConfigKey(config))) return nullptr;
    return g_cache.replay.get();
}

void CBlockDB::clearRebuildCache() {
    CLockGuard lock(storeLock());
    g_cache.drop();
    g_rebuildMemo.clear();
}

std::int64_t CBlockDB::rebuildBestChainIndex() {
    // One lock for stores and rebuilds: their read-then-write steps never
    // interleave, and two rebuilds never overlap.
    CLockGuard lock(storeLock());
    const std::int64_t first = getFirstBlockId();
    if (first < 0) return -1;
    leveldb::DB* handle = getDatabase();
    if (handle == nullptr) return -1;
    const CNetworkConfig networkConfig = CNetworkConfig::load(CNetworkConfig::CONFIG_FILE);
    const std::string config = storeinternals::replayConfigKey(networkConfig);
    if (const RebuildMemo* memo = g_rebuildMemo.find(generation()); memo != nullptr && memo->config == config)
        return memo->result;

    const std::int64_t latest = getLatestBlockId();
    const Block old = latest > 0 ? getBlock(latest) : Block();

    RebuildCache& cache = g_cache;
    // A first copy that no longer holds its block means the kept view is
    // stale (it never should be): it is read afresh and the rebuild starts
    // over, once.
    auto startOverAfresh = [&]() REQUIRES(CBlockDB::storeLock()) -> std::int64_t {
        CFileLogger().log("Rebuild: the kept view of stored blocks was stale; reading the store afresh.\n");
        cache.drop();
        return rebuildBestChainIndex();
    };
    Pass pass;
    {
        std::vector<std::string> keys;
        storeinternals::HandedRun run;
        const bool journal = storeinternals::takeChainIndexChanges(cache.journalSession(), keys, pass.values, run);
        cache.sync(handle, config, journal, keys, run, pass);
        freeAside(std::move(keys));
    }
    std::vector<std::uint32_t> chain;
    std::size_t replayedFrom = 0;
    bool onWrittenTip = false;
    switch (chooseValidChain(handle, cache, pass, first, networkConfig, chain, replayedFrom, onWrittenTip)) {
        case Outcome::kNone: return -1;
        case Outcome::kStale: return startOverAfresh();
        case Outcome::kChain: break;
    }
    const Block& tip = cache.block(handle, chain.back(), pass);

    // Every index change, the tip and the record go into one batch: a kill
    // leaves either the old indexes or the new ones.
    leveldb::WriteBatch batch;
    std::vector<std::int64_t> numbers;
    if (addIndexWrites(handle, cache, pass, chain, onWrittenTip, numbers, batch) == Outcome::kStale)
        return startOverAfresh();
    const std::string tipNumber = std::to_string(tip.number);
    batch.Put(kLatestBlockLegacy, tipNumber);
    batch.Put(chainMetaKey("latest_block"), tipNumber);
    batch.Put(chainMetaKey("latest_hash"), tip.hash);
    batch.Put(chainMetaKey("connected_latest"), tipNumber);
    const bool reorg =
        old.number > 0 && !old.hash.empty() && !tip.hash.empty() && tip.number > 0 && old.hash != tip.hash;
    if (reorg) {
        batch.Put(reorgMetaKey("previous_block"), std::to_string(old.number));
        batch.Put(reorgMetaKey("previous_hash"), old.hash);
        batch.Put(reorgMetaKey("new_block"), tipNumber);
        batch.Put(reorgMetaKey("new_hash"), tip.hash);
        batch.Put(reorgMetaKey("time"), std::to_string(static_cast<std::int64_t>(std::time(nullptr))));
        batch.Put(reorgMetaKey("reason"), "best chain index rebuilt");
    }
    const std::uint64_t before = generation();
    if (!commitBatch(handle, batch, true)) {
        cache.drop();
        return -1;
    }
    cache.written = true;
    // Moved, not copied; `writtenChain` stands for the chain from here on.
    cache.writtenIds.swap(chain);
    const std::vector<std::uint32_t>& writtenChain = cache.writtenIds;
    cache.writtenNumbers = std::move(numbers);
    freeAside(std::move(cache.dirty));
    cache.dirty.clear();
    // The last references to a pulled list's blocks, perhaps: freed aside too.
    freeAside(std::move(cache.dirtyRun));
    cache.dirtyRun.clear();
    cache.dirtyRunIds.clear();
    cache.touchedSinceWrite.clear();
    cache.bornSinceWrite.clear();
    cache.writtenFirst = first;
    if (reorg)
        CFileLogger().log("Chain reorg: " + std::to_string(old.number) + " " + old.hash + " -> " + tipNumber + " " +
                          tip.hash + "\n");
    // The memo stands only when nothing but this rebuild's own batch moved
    // the generation: a write outside the store lock in between would
    // otherwise be taken for part of this result.
    if (generation() == before + 1) {
        // Assigned in place: the kept text's room is reused.
        RebuildMemo& memo = g_rebuildMemo.value();
        memo.config = config;
        memo.result = tip.number;
        g_rebuildMemo.stamp(before + 1);
    } else {
        g_rebuildMemo.clear();
    }
    // A rebuild that replayed the whole chain (after a start, or a change
    // too deep for its kept replay) holds every block of it: the ledger
    // replay of the same chain is made from them too, so that the next
    // block stored does not walk the store from the first block again. Only
    // while the store holds exactly what this rebuild wrote, so that the
    // walk it stands for goes along these blocks.
    if (replayedFrom == 0 && g_rebuildMemo.kept() && cache.head(writtenChain.front()).number == first) {
        const std::vector<std::int64_t> boundaries = {
            CSelector::getSelectionBoundaryBlock(tip.number + 1, first),
            CSelector::getSelectionBoundaryBlock(std::max(tip.number, CSelector::getCurrentTimeBlock()) + 1, first)};
        auto blockAt = [&](std::size_t i) REQUIRES(CBlockDB::storeLock()) -> const Block& {
            return cache.block(handle, writtenChain[i], pass);
        };
        CLedgerState::keepReplayOf(writtenChain.size(), blockAt, boundaries);
        // The node-status scan's walk of the same chain, so that start-up
        // reads the store once.
        CChainScan::keepWalkOf(writtenChain.size(), blockAt);
        // The first reads and the states of the next block on the tip, made
        // now while the store is being read anyway.
        CChainValidator::prepareTipState(*this);
    }
    const std::int64_t result = tip.number;
    if (pass.fullRead) {
        pass = Pass();
        settleFreedMemory();
    } else {
        // The journal's values and the blocks of this pass, tens of
        // thousands of small chunks after a pulled batch, go on the freeing
        // thread rather than on this one.
        freeAside(std::move(pass));
    }
    return result;
}
