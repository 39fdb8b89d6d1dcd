/*
 * Detects, remembers and reports damage and failed writes of the block store. checkRecovered
 * compares the opened store with the figures CChain loaded from "chain.index", and noteCommit
 * keeps those figures current after later commits. A failed write sets a flag and a reason that
 * stay until noteRecovered clears them, so one failure is logged once however many writes follow.
 * For table files, damagedTables names the broken ones, noteTableDamage keeps such a text, and
 * CBlockDB::reportTableDamage measures what can still be read and can move the chain's ends to it.
 */
#include "chain/store/storehealth.h"

#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/iterator.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>

#include "chain/store/chain.h"
#include "chain/store/storeinternals.h"
#include "chain/store/storekeys.h"
#include "ledger/filelogger.h"
#include "ledger/threadsafety.h"

namespace storehealth {

namespace {

using namespace storekeys;

// The "block:" keys of the store: every block it holds, once. -1 when the
// scan met a read error.
std::int64_t countBlockTexts(leveldb::DB* handle) {
    leveldb::ReadOptions options;
    // A scan over every block would otherwise push the entries in regular use out of leveldb's
    // cache.
    options.fill_cache = false;
    std::unique_ptr<leveldb::Iterator> it(handle->NewIterator(options));
    std::int64_t count = 0;
    for (it->Seek(kBlockPrefix); it->Valid() && it->key().starts_with(kBlockPrefix); it->Next()) ++count;
    // The iterator turns invalid on a read error just as it does at the end, and only its status
    // tells the two apart. A partial count would look like lost blocks.
    return it->status().ok() ? count : -1;
}

std::int64_t firstOf(leveldb::DB* handle) {
    return storeinternals::chainEnd(handle, chainMetaKey("first_block"), kFirstBlockLegacy);
}
std::int64_t latestOf(leveldb::DB* handle) {
    return storeinternals::chainEnd(handle, chainMetaKey("latest_block"), kLatestBlockLegacy);
}

CMutex g_failureMutex;               // also orders the log lines of a change
// Atomic so that failing() needs no lock; it changes only under g_failureMutex, which keeps flag,
// reason and log line in step.
std::atomic<bool> g_failing{false};  // a write failed, and no write was durable since on the reopened store
std::string g_failure GUARDED_BY(g_failureMutex);  // its reason

}  // namespace

std::string recoveryReport(const recovery& found) {
    const std::string latest = std::to_string(found.latest);
    if (found.lost() > 0) {
        // With heldLatest 120 and latest 117 the text says the chain now ends at 117 and ended at
        // 120. Equal ends mean the lost blocks lay further down.
        const std::string where = found.latest != found.heldLatest
                                      ? "; the chain now ends at block " + latest + " (it ended at block " +
                                            std::to_string(found.heldLatest) + ")"
                                      : " from inside the chain (it still ends at block " + latest + ")";
        return " The block store's log was damaged or cut short: " + std::to_string(found.lost()) + " of the " +
               std::to_string(found.heldBlocks) + " blocks it held were lost" + where +
               ".\n  A sync with a peer fetches the lost blocks again.\n";
    }
    // An empty text tells checkRecovered that there is nothing to print or log.
    if (!found.logDamaged) return std::string();
    // A negative heldBlocks means there is no earlier count to compare with, so the damage can be
    // told but not its cost.
    if (found.heldBlocks < 0)
        return " The block store's log was damaged: leveldb dropped what it could not read, the chain now ends at "
               "block " +
               latest +
               ", and how many blocks that cost is not known.\n  A sync with a peer fetches what is missing.\n";
    return " The block store's log was damaged: leveldb dropped what it could not read, and no block was lost (the "
           "chain ends at block " +
           latest + ").\n";
}

std::string damagedTables(leveldb::DB* handle, const std::string& path) {
    std::string listing;
    if (!handle->GetProperty("leveldb.sstables", &listing)) return std::string();
    leveldb::Env* env = leveldb::Env::Default();
    // A table ends with its footer, whose last 8 bytes are leveldb's magic
    // number, little-endian.
    static const unsigned char kMagic[8] = {0x57, 0xfb, 0x80, 0x8b, 0x24, 0x75, 0x47, 0xdb};
    std::string damaged;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        unsigned long long number = 0, size = 0;
        // A table line such as " 12:2048['a' .. 'd']" yields number 12 and size 2048. Level
        // headings do not match both numbers and are skipped.
        if (std::sscanf(line.c_str(), " %llu:%llu[", &number, &size) != 2) continue;
        char name[32];
        std::snprintf(name, sizeof name, "%06llu.ldb", number);
        std::string file = name;
        // Number 12 is looked for as 000012.ldb, then as 000012.sst. When neither exists the .ldb
        // name stays, and the size query below reports it missing.
        if (!env->FileExists(path + "/" + file)) {
            std::snprintf(name, sizeof name, "%06llu.sst", number);
            if (env->FileExists(path + "/" + name)) file = name;
        }
        std::string wrong;
        std::uint64_t found = 0;
        if (!env->GetFileSize(path + "/" + file, &found).ok()) {
            wrong = "missing";
        } else if (found != size) {
            wrong = "cut short: " + std::to_string(found) + " of its " + std::to_string(size) + " bytes";
        } else {
            unsigned char end[8] = {0};
            // Reached only when the length is right, so this catches a file of full size whose
            // ending was never written properly. Only the ending is compared; the data before it
            // is not read here.
            std::FILE* f = std::fopen((path + "/" + file).c_str(), "rb");
            const bool read = f != nullptr && std::fseek(f, -8, SEEK_END) == 0 && std::fread(end, 1, 8, f) == 8;
            if (f != nullptr) std::fclose(f);
            if (!read || !std::equal(end, end + 8, kMagic)) wrong = "not a whole table";
        }
        if (wrong.empty()) continue;
        if (!damaged.empty()) damaged += ", ";
        damaged += file + " (" + wrong + ")";
    }
    return damaged;
}

namespace {
CMutex g_tableMutex;
std::string g_tableDamage GUARDED_BY(g_tableMutex);
}  // namespace

void noteTableDamage(const std::string& tables) {
    CLockGuard lock(g_tableMutex);
    // Replaces the earlier text; an empty one makes reportTableDamage return without a report.
    g_tableDamage = tables;
}

std::string tableDamage() {
    CLockGuard lock(g_tableMutex);
    return g_tableDamage;
}

std::string tableDamageReport(const std::string& tables, std::int64_t heldBlocks, std::int64_t readableBlocks,
                              std::int64_t heldLatest, std::int64_t end) {
    // Held 500 and readable 480 give "20 of the 500 blocks". An unknown held count (-1), or one
    // not above the readable count, gives the wording without numbers.
    std::string lost = heldBlocks > readableBlocks ? std::to_string(heldBlocks - readableBlocks) + " of the " +
                                                         std::to_string(heldBlocks) + " blocks it held cannot be read"
                                                   : "blocks it held cannot be read";
    const std::string where = end == heldLatest ? " (it still ends at block " + std::to_string(end) + ")"
                                                : "; the chain now ends at block " + std::to_string(end) +
                                                      " (it ended at block " + std::to_string(heldLatest) + ")";
    return " The block store is damaged: its table file " + tables + " cannot be read, so " + lost + where +
           ".\n  A sync with a peer fetches them again.\n";
}

recovery checkRecovered(leveldb::DB* handle, bool existed, bool logDamaged) {
    recovery found;
    found.logDamaged = logDamaged;
    const CChain file;  // loads "chain.index"
    const std::int64_t first = firstOf(handle);
    found.latest = latestOf(handle);
    if (existed) {
        // The earlier figures have to be read before noteStore below records the new ones.
        found.heldBlocks = CChain::getBlockCount();
        found.heldLatest = CChain::getLatestBlock();
        // The file matches the store: it was written after the store's last
        // write, and leveldb lost nothing of it.
        const bool whole = found.heldBlocks >= 0 && !logDamaged && found.heldLatest == found.latest &&
                           CChain::getFirstBlock() == first;
        // Reusing the held count spares a walk over all block keys at open; any mismatch forces
        // the real count.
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
    // A block text that was merely overwritten counts as zero, so such a commit leaves the record
    // alone unless it also touched a key of the chain's ends.
    if (blockTexts == 0 && !ends) return;
    const std::int64_t held = CChain::getBlockCount();
    // Runs after the write, so both ends are read as the batch left them. An unknown count stays
    // -1: adding 2 new blocks to it would give 1 and pass for a real count.
    CChain::noteStore(firstOf(handle), latestOf(handle), held < 0 ? -1 : held + blockTexts);
}

void noteWrite(bool ok, const std::string& reason) {
    // Success does not clear the flag here. storeinternals::commit calls noteRecovered for that,
    // after a synced write that followed a failure.
    if (ok) return;
    CLockGuard lock(g_failureMutex);
    // The failure keeps the reason it was logged with.
    if (g_failing.exchange(true)) return;
    g_failure = reason;
    CFileLogger::log("Block store write failed: " + reason +
                     ". Nothing more is stored until a write succeeds: free space on the disk that holds "
                     "./blockdb.\n");
}

bool failing() { return g_failing.load(); }

void noteRecovered() {
    CLockGuard lock(g_failureMutex);
    // Does nothing, and logs nothing, when no failure was noted.
    if (!g_failing.exchange(false)) return;
    g_failure.clear();
    CFileLogger::log("Block store writes succeed again.\n");
}

std::string writeFailure() {
    // The usual case returns without the lock. If a recovery slips in before the lock is taken,
    // the reason is already cleared and the result is empty as well.
    if (!g_failing.load()) return std::string();
    CLockGuard lock(g_failureMutex);
    return g_failure;
}

}  // namespace storehealth

std::string CBlockDB::tableDamage() { return storehealth::tableDamage(); }

std::string CBlockDB::reportTableDamage(bool keepReadable) {
    const std::string tables = tableDamage();
    if (tables.empty()) return std::string();
    const CChain file;  // loads "chain.index", as the store's last write left it
    // The chain as far as it can be read, by number and by hash: from the
    // first block (the file's when the store's own key cannot be read)
    // along the next-block links.
    std::int64_t first = getFirstBlockId();
    if (first < 0 || getBlock(first).number < 0) first = CChain::getFirstBlock();
    std::int64_t end = -1;
    CFunctions::block_structure at = first > 0 ? getBlock(first) : CFunctions::block_structure();
    for (std::int64_t steps = 0; at.number > 0 && steps <= kMaxWalkSteps * 100; ++steps) {
        // A block counts only when it can be read by number or link and by hash too. If blocks 1
        // to 40 pass and 41 does not, end stays 40.
        if (getBlockByHash(at.hash).number != at.number) break;
        end = at.number;
        const CFunctions::block_structure next = getNextBlock(at);
        // Numbers have to rise at each step, so a link back to the same or an earlier block ends
        // the walk instead of looping.
        if (next.number <= at.number) break;
        at = next;
    }
    // Counts every stored block key the scan reaches, including blocks off the walked chain, so it
    // can exceed the length of that walk.
    std::int64_t readable = 0;
    if (leveldb::DB* handle = getDatabase()) {
        leveldb::ReadOptions options;
        options.fill_cache = false;
        std::unique_ptr<leveldb::Iterator> it(handle->NewIterator(options));
        for (it->Seek(storekeys::kBlockPrefix); it->Valid() && it->key().starts_with(storekeys::kBlockPrefix);
             it->Next())
            ++readable;
    }
    const std::string report =
        storehealth::tableDamageReport(tables, CChain::getBlockCount(), readable, CChain::getLatestBlock(), end);
    std::cerr << report << std::flush;
    CFileLogger::log(report);
    // The report is already built, so the held figures in it are those from before the ends move.
    if (keepReadable) {
        // The ends of the chain name blocks that can be read, so that a sync
        // goes on from there; when not even the first block can be read,
        // the chain starts afresh from the peers (the blocks that can be
        // read stay stored).
        if (end <= 0) first = -1;
        // Each end is written only when it differs, so a repeated call that finds the same
        // readable chain writes nothing. With no readable block both ends become -1.
        if (getFirstBlockId() != first) setFirstBlockId(first);
        if (getLatestBlockId() != end) setLatestBlockId(end);
    }
    return report;
}
