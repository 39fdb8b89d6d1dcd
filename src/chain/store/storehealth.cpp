#include "chain/store/storehealth.h"

#include <leveldb/db.h>
#include <leveldb/iterator.h>

#include <atomic>
#include <iostream>
#include <memory>
#include <mutex>

#include "chain/store/chain.h"
#include "chain/store/storeinternals.h"
#include "chain/store/storekeys.h"
#include "ledger/filelogger.h"

namespace storehealth {

namespace {

using namespace storekeys;

// The "block:" keys of the store: every block it holds, once. -1 when the
// scan met a read error.
std::int64_t countBlockTexts(leveldb::DB* handle) {
    leveldb::ReadOptions options;
    options.fill_cache = false;
    std::unique_ptr<leveldb::Iterator> it(handle->NewIterator(options));
    std::int64_t count = 0;
    for (it->Seek(kBlockPrefix); it->Valid() && it->key().starts_with(kBlockPrefix); it->Next()) ++count;
    return it->status().ok() ? count : -1;
}

std::int64_t firstOf(leveldb::DB* handle) {
    return storeinternals::chainEnd(handle, chainMetaKey("first_block"), kFirstBlockLegacy);
}
std::int64_t latestOf(leveldb::DB* handle) {
    return storeinternals::chainEnd(handle, chainMetaKey("latest_block"), kLatestBlockLegacy);
}

std::mutex g_failureMutex;           // guards g_failure and the log lines of a change
std::atomic<bool> g_failing{false};  // a write failed, and no write was durable since on the reopened store
std::string g_failure;               // its reason

}  // namespace

std::string recoveryReport(const recovery& found) {
    const std::string latest = std::to_string(found.latest);
    if (found.lost() > 0) {
        const std::string where = found.latest != found.heldLatest
                                      ? "; the chain now ends at block " + latest + " (it ended at block " +
                                            std::to_string(found.heldLatest) + ")"
                                      : " from inside the chain (it still ends at block " + latest + ")";
        return " The block store's log was damaged or cut short: " + std::to_string(found.lost()) + " of the " +
               std::to_string(found.heldBlocks) + " blocks it held were lost" + where +
               ".\n  A sync with a peer fetches the lost blocks again.\n";
    }
    if (!found.logDamaged) return std::string();
    if (found.heldBlocks < 0)
        return " The block store's log was damaged: leveldb dropped what it could not read, the chain now ends at "
               "block " +
               latest +
               ", and how many blocks that cost is not known.\n  A sync with a peer fetches what is missing.\n";
    return " The block store's log was damaged: leveldb dropped what it could not read, and no block was lost (the "
           "chain ends at block " +
           latest + ").\n";
}

recovery checkRecovered(leveldb::DB* handle, bool existed, bool logDamaged) {
    recovery found;
    found.logDamaged = logDamaged;
    const CChain file;  // loads "chain.index"
    const std::int64_t first = firstOf(handle);
    found.latest = latestOf(handle);
    if (existed) {
        found.heldBlocks = CChain::getBlockCount();
        found.heldLatest = CChain::getLatestBlock();
        // The file matches the store: it was written after the store's last
        // write, and leveldb lost nothing of it.
        const bool whole = found.heldBlocks >= 0 && !logDamaged && found.heldLatest == found.latest &&
                           CChain::getFirstBlock() == first;
        found.blocks = whole ? found.heldBlocks : countBlockTexts(handle);
    }
    const std::string report = recoveryReport(found);
    if (!report.empty()) {
        std::cerr << report << std::flush;
        CFileLogger::log(report);
    }
    CChain::noteStore(first, found.latest, found.blocks, true);
    return found;
}

void noteCommit(leveldb::DB* handle, std::int64_t blockTexts, bool ends, bool erased) {
    if (erased) {
        CChain::noteErased();
        return;
    }
    if (blockTexts == 0 && !ends) return;
    const std::int64_t held = CChain::getBlockCount();
    CChain::noteStore(firstOf(handle), latestOf(handle), held < 0 ? -1 : held + blockTexts);
}

void noteWrite(bool ok, const std::string& reason) {
    if (ok) return;
    std::lock_guard<std::mutex> lock(g_failureMutex);
    // The failure keeps the reason it was logged with.
    if (g_failing.exchange(true)) return;
    g_failure = reason;
    CFileLogger::log("Block store write failed: " + reason +
                     ". Nothing more is stored until a write succeeds: free space on the disk that holds "
                     "./blockdb.\n");
}

bool failing() { return g_failing.load(); }

void noteRecovered() {
    std::lock_guard<std::mutex> lock(g_failureMutex);
    if (!g_failing.exchange(false)) return;
    g_failure.clear();
    CFileLogger::log("Block store writes succeed again.\n");
}

std::string writeFailure() {
    if (!g_failing.load()) return std::string();
    std::lock_guard<std::mutex> lock(g_failureMutex);
    return g_failure;
}

}  // namespace storehealth
