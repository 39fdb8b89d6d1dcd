#include "chain/store/storesummary.h"

#include <mutex>
#include <utility>

#include "chain/store/generationcache.h"

namespace {

// The summary and the variants, each kept for the generation it was read at;
// each cache's own mutex guards it.
CGenerationCache<CStoreSummary::summary> g_summary;
CGenerationCache<std::vector<CBlockDB::fork_variant>> g_variants;

// Calls read() for the value of the store as it is now, kept in `cache`. The
// store is opened first, since opening it moves the generation; the
// generation is read before the store, so a change made during the read
// moves it past the kept one and the next call reads again. Without a store
// the empty value, not kept.
template <class T, class Read>
T kept(CGenerationCache<T>& cache, Read read) {
    std::unique_lock<std::mutex> lock = cache.lock();
    if (CBlockDB::getDatabase() == nullptr) {
        cache.clear();
        return T();
    }
    const std::uint64_t generation = CBlockDB::generation();
    if (const T* value = cache.find(generation)) return *value;
    return cache.keep(generation, read());
}

}  // namespace

CStoreSummary::summary CStoreSummary::current(CBlockDB& db) {
    return kept(g_summary, [&db] {
        summary s;
        s.first_id = db.getFirstBlockId();
        s.latest_id = db.getLatestBlockId();
        s.first_hash = db.getBlock(s.first_id).hash;
        s.latest_hash = db.getBlock(s.latest_id).hash;
        s.schema_version = db.getSchemaVersion();
        s.fork_count = db.getForkVariantCount();
        s.reorg = db.getLastReorgInfo();
        return s;
    });
}

std::vector<CBlockDB::fork_variant> CStoreSummary::variants(CBlockDB& db) {
    return kept(g_variants, [&db] { return db.getForkVariants(kVariantLimit); });
}

void CStoreSummary::clear() {
    {
        std::unique_lock<std::mutex> lock = g_summary.lock();
        g_summary.clear();
    }
    std::unique_lock<std::mutex> lock = g_variants.lock();
    g_variants.clear();
}
