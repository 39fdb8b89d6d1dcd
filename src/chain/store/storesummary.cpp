#include "chain/store/storesummary.h"

#include <mutex>
#include <string>
#include <utility>

#include "chain/store/forkvariantview.h"
#include "chain/store/generationcache.h"
#include "chain/store/storeinternals.h"

namespace {

// The summary with the first fork variants, made once per generation.
struct Kept {
    CStoreSummary::summary summary;
    CStoreSummary::variant_list variants = std::make_shared<const std::vector<CBlockDB::fork_variant>>();
};

// The kept value, and the fork-variant view it is made from, which follows
// the store across generations; both guarded by the cache's own mutex.
CGenerationCache<Kept> g_kept;
CForkVariantView g_forks;

// The kept value of the store as it is now, for use under the cache's lock,
// which the caller holds. The store is opened first, since opening it moves
// the generation; the generation is read before the store, so a change made
// during the reads moves it past the kept one and the next call reads
// again. Without a store the empty value, not kept.
const Kept& current(CBlockDB& db) {
    static const Kept none;
    leveldb::DB* handle = CBlockDB::getDatabase();
    if (handle == nullptr) {
        g_kept.clear();
        g_forks.clear();
        return none;
    }
    const std::uint64_t generation = CBlockDB::generation();
    if (const Kept* kept = g_kept.find(generation)) return *kept;
    g_forks.update(handle);
    Kept k;
    CStoreSummary::summary& s = k.summary;
    s.first_id = db.getFirstBlockId();
    s.latest_id = db.getLatestBlockId();
    s.first_hash = db.getBlock(s.first_id).hash;
    s.latest_hash = db.getBlock(s.latest_id).hash;
    s.schema_version = db.getSchemaVersion();
    s.fork_count = g_forks.count();
    s.reorg = db.getLastReorgInfo();
    k.variants = g_forks.first(CStoreSummary::kVariantLimit);
    // The stored count stays what a recount writes.
    const std::string count = std::to_string(s.fork_count);
    std::string stored;
    if (!CBlockDB::readKey(handle, CBlockDB::forkVariantCountKey(), stored) || stored != count)
        storeinternals::putOne(handle, CBlockDB::forkVariantCountKey(), count);
    return g_kept.keep(generation, std::move(k));
}

}  // namespace

CStoreSummary::summary CStoreSummary::current(CBlockDB& db) {
    std::unique_lock<std::mutex> lock = g_kept.lock();
    return ::current(db).summary;
}

CStoreSummary::variant_list CStoreSummary::variants(CBlockDB& db) {
    std::unique_lock<std::mutex> lock = g_kept.lock();
    return ::current(db).variants;
}

void CStoreSummary::clear() {
    std::unique_lock<std::mutex> lock = g_kept.lock();
    g_kept.clear();
    g_forks.clear();
}
