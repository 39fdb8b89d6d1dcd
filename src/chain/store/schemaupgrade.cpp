// The upgrade of an older block store to schema 2, run once per process
// right after the first successful open: the "chain:" metadata keys are
// filled from the older keys, and the "next:" links are derived from the
// "next_block_" links that join blocks which link back, all in one synced
// batch.
#include <leveldb/db.h>
#include <leveldb/iterator.h>
#include <leveldb/write_batch.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chain/store/blockdb.h"
#include "chain/store/storeinternals.h"
#include "chain/store/storekeys.h"
#include "ledger/terminalwriter.h"

namespace {

using Block = CFunctions::block_structure;
using namespace storekeys;

std::mutex g_migrateMutex;
bool g_schemaMigrated = false;  // guarded by g_migrateMutex

}  // namespace

void storeinternals::forgetSchemaCheck() {
    std::lock_guard<std::mutex> lock(g_migrateMutex);
    g_schemaMigrated = false;
}

void CBlockDB::migrateSchema(leveldb::DB* handle) {
    if (handle == nullptr) return;
    std::lock_guard<std::mutex> lock(g_migrateMutex);
    if (g_schemaMigrated) return;

    const std::string versionKey = schemaVersionKey();
    const std::string current = std::to_string(CURRENT_SCHEMA_VERSION);
    std::string version;
    readKey(handle, versionKey, version);
    if (version == current) {
        g_schemaMigrated = true;
        return;
    }
    std::int64_t stored = 0;
    if (parseLongValue(version, stored) && stored > CURRENT_SCHEMA_VERSION) {
        // A newer program wrote this store; rewriting its version would hide
        // that from it.
        CTerminalWriter::writeLines(CTerminalWriter::target::err, "Warning: ./blockdb has schema version " +
                                                                      std::to_string(stored) +
                                                                      ", newer than this program's " + current +
                                                                      "; the schema upgrade is skipped.\n");
        g_schemaMigrated = true;
        return;
    }

    // Every write goes into one batch: the upgrade is applied whole or not at
    // all, and every read below sees the store as it was before it.
    leveldb::WriteBatch batch;
    std::int64_t number = -1;
    if (!readLongKey(handle, chainMetaKey("first_block"), number) && readLongKey(handle, kFirstBlockLegacy, number))
        batch.Put(chainMetaKey("first_block"), std::to_string(number));

    std::int64_t tip = -1;
    if (!readLongKey(handle, chainMetaKey("latest_block"), tip)) {
        tip = -1;
        if (readLongKey(handle, kLatestBlockLegacy, tip))
            batch.Put(chainMetaKey("latest_block"), std::to_string(tip));
        else
            tip = -1;
    }

    std::string latestHash;
    if (tip > 0 && !readKey(handle, chainMetaKey("latest_hash"), latestHash)) {
        std::string hash = rawCanonicalHash(handle, tip);
        if (!hash.empty()) batch.Put(chainMetaKey("latest_hash"), hash);
    }

    std::vector<std::pair<std::string, std::string>> links;
    {
        std::unique_ptr<leveldb::Iterator> it(handle->NewIterator(leveldb::ReadOptions()));
        for (it->Seek(kNextBlockPrefix); it->Valid() && it->key().starts_with(kNextBlockPrefix); it->Next())
            links.emplace_back(it->key().ToString(), it->value().ToString());
    }
    const std::size_t prefixSize = std::string_view(kNextBlockPrefix).size();
    for (const auto& [key, value] : links) {
        std::int64_t parentNumber = 0, childNumber = 0;
        if (!parseLongValue(key.substr(prefixSize), parentNumber) || !parseLongValue(value, childNumber)) continue;
        Block parent = rawBlockByHash(handle, rawCanonicalHash(handle, parentNumber));
        Block child = rawBlockByHash(handle, rawCanonicalHash(handle, childNumber));
        if (!parent.hash.empty() && childConnectsToParent(child, parent))
            batch.Put(nextHashKey(parent.hash), child.hash);
    }

    batch.Put(versionKey, current);
    if (storeinternals::commit(handle, batch, true, false)) g_schemaMigrated = true;
}
