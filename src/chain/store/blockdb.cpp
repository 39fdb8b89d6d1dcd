// The handle of the block store: opening "./blockdb" (and opening it again
// after a failed write), closing it, the store generation, the store lock,
// and the two operations over every key (erase, print). The write path is in
// storecommit.cpp, what the store keeps beside its data in storelogs.cpp.
#include "chain/store/blockdb.h"

#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/filter_policy.h>
#include <leveldb/iterator.h>
#include <leveldb/write_batch.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chain/store/leveldbhandle.h"
#include "chain/store/reopenablehandle.h"
#include "chain/store/storehealth.h"
#include "chain/store/storeinternals.h"
#include "chain/store/storekeys.h"
#include "chain/store/textreadcount.h"
#include "ledger/terminalwriter.h"

using namespace storeinternals;

namespace {

using namespace storekeys;

const char* const kDatabasePath = "./blockdb";

// The open handle; published only after the schema upgrade has run on it.
std::atomic<leveldb::DB*> g_db{nullptr};
std::mutex g_openMutex;
// Why the last open failed; none after one succeeded.
std::atomic<leveldbhandle::open_report::failure> g_openFailure{leveldbhandle::open_report::failure::none};
std::atomic<std::uint64_t> g_generation{1};

// Scan error report shared by DeleteAll and GetBlocks.
void reportScanError(const leveldb::Status& status) {
    if (status.ok()) return;
    CTerminalWriter::writeLines(CTerminalWriter::target::err,
                                "An error was found during the scan\n" + status.ToString() + "\n");
}

}  // namespace

void storeinternals::reportNoDatabase(const char* operation) {
    CTerminalWriter::writeLines(CTerminalWriter::target::out, std::string("Error: CBlockDB::") + operation + " \n");
}

bool storeinternals::isOpenHandle(leveldb::DB* handle) { return handle == g_db.load(std::memory_order_acquire); }

void storeinternals::moveGeneration() { g_generation.fetch_add(1, std::memory_order_acq_rel); }

// ---------------------------------------------------------------------------
// Handle

leveldb::Options CBlockDB::storeOptions() {
    leveldb::Options options;
    options.create_if_missing = true;
    // Most reads of a block store ask for keys that are not there (a block
    // not stored yet, a number without a canonical block, a parent without a
    // next link): a filter per table answers those without reading a table
    // block. The tables stay readable by any leveldb.
    static const leveldb::FilterPolicy* const filter = leveldb::NewBloomFilterPolicy(10);
    options.filter_policy = filter;
    // A pull writes thousands of blocks at once and reads for each whether
    // its keys are taken: a larger write buffer keeps recent blocks in
    // memory, so those reads ask fewer tables (leveldb's own 4 MB holds
    // about 1,500 blocks).
    options.write_buffer_size = 32 << 20;
    // Damage that leveldb would pass over in silence (a log record that
    // fails its checksum) makes the open report it.
    options.paranoid_checks = true;
    return options;
}

namespace {

constexpr const char* kLockAdvice =
    "Another Varnel process is probably already using this blockdb. Stop it before starting another node in this "
    "directory.";
constexpr const char* kMoveAsideAdvice =
    "Stop the node, move './blockdb' aside (its tables still hold the blocks) and start the node again: it makes a "
    "new store and syncs the chain from its peers.";
const std::string kDamageAdvice =
    std::string(
        "The block store is damaged: its MANIFEST or CURRENT file, which lists the store's tables, is "
        "missing or unreadable. ") +
    kMoveAsideAdvice;
// How long a reopen waits for the reads of other threads to end.
constexpr auto kReopenWait = std::chrono::seconds(2);

// Opens "./blockdb" as it stands (a failure is reported on standard error)
// and compares what leveldb recovered with what the store held. Null after
// a failed open.
leveldb::DB* openDatabase(bool existed, leveldbhandle::open_report& report) {
    leveldb::DB* opened =
        leveldbhandle::openReporting(CBlockDB::storeOptions(), kDatabasePath, kLockAdvice, kDamageAdvice, &report);
    if (opened == nullptr) return nullptr;
    opened = textreadcount::forOpenedStore(opened);
    // Before anything is written: what the open recovered, against what
    // the store held; with damaged tables "chain.index" keeps what it held,
    // for start-up's report (CBlockDB::reportTableDamage).
    const std::string damaged = storehealth::damagedTables(opened, kDatabasePath);
    storehealth::noteTableDamage(damaged);
    if (damaged.empty()) storehealth::checkRecovered(opened, existed, report.logDamaged);
    return opened;
}

// Opens the store and prepares it for the handle: what was kept starts
// afresh, the schema is upgraded, and the link epoch and the generation
// move, so that no cache of a former handle is taken for this one. Null
// after a failed open.
leveldb::DB* openStore() {
    const bool existed = leveldb::Env::Default()->FileExists(std::string(kDatabasePath) + "/CURRENT");
    leveldbhandle::open_report report;
    leveldb::DB* opened = openDatabase(existed, report);
    g_openFailure = report.failed;
    if (opened == nullptr) return nullptr;
    {
        CLockGuard storeLock(g_storeMutex);
        forgetKept();
    }
    // A damaged store is left as it is until start-up decides.
    if (storehealth::tableDamage().empty()) CBlockDB::migrateSchema(opened);
    {
        CLockGuard storeLock(g_storeMutex);
        moveLinkEpochUnlogged();
    }
    g_generation.fetch_add(1, std::memory_order_acq_rel);
    return new reopenablehandle::Handle(opened);
}

// Closes the open store and opens it again, so that leveldb reads its log
// back (up to a record a failed write left broken) and starts a new one,
// and drops a failed compaction's error. Only when its disk has room for
// the open; false when it had none, other threads kept reading, or the
// open failed (the store then has no database until a later reopen).
bool reopenStore() REQUIRES(g_storeMutex) {
    if (!reopenablehandle::roomToReopen(kDatabasePath)) return false;
    auto* handle = static_cast<reopenablehandle::Handle*>(g_db.load(std::memory_order_acquire));
    leveldbhandle::open_report report;
    const reopenablehandle::Handle::reopen_result result =
        handle->reopen([&report] { return openDatabase(true, report); }, kReopenWait);
    if (result == reopenablehandle::Handle::reopen_result::busy) return false;
    forgetKept();
    moveLinkEpochUnlogged();
    g_generation.fetch_add(1, std::memory_order_acq_rel);
    return result == reopenablehandle::Handle::reopen_result::reopened;
}

}  // namespace

bool storeinternals::readyForWrite(leveldb::DB* handle, bool& recovered) {
    recovered = false;
    if (!storehealth::failing() || handle != g_db.load(std::memory_order_acquire)) return true;
    if (!reopenStore()) return false;
    recovered = true;
    return true;
}

leveldb::DB* CBlockDB::getDatabase() { return leveldbhandle::openOnce(g_db, g_openMutex, openStore); }

const char* CBlockDB::damagedStoreAdvice() { return kMoveAsideAdvice; }

leveldbhandle::open_report::failure CBlockDB::openFailure() { return g_openFailure.load(); }

std::string CBlockDB::writeFailure() { return storehealth::writeFailure(); }

bool CBlockDB::takesWrites() {
    leveldb::DB* handle = getDatabase();
    if (handle == nullptr) return false;
    CLockGuard lock(g_storeMutex);
    bool recovering = false;
    if (!readyForWrite(handle, recovering)) return false;
    if (!recovering) return true;
    // The reopened store shows that it takes writes with an empty one made
    // durable.
    leveldb::WriteBatch none;
    leveldb::WriteOptions options;
    options.sync = true;
    const leveldb::Status st = handle->Write(options, &none);
    storehealth::noteWrite(st.ok(), st.ok() ? std::string() : st.ToString());
    if (st.ok()) storehealth::noteRecovered();
    return st.ok();
}

void CBlockDB::closeDatabase() {
    std::lock_guard<std::mutex> lock(g_openMutex);
    leveldb::DB* handle = g_db.exchange(nullptr, std::memory_order_acq_rel);
    {
        CLockGuard storeLock(g_storeMutex);
        forgetKept();
    }
    delete handle;
    forgetSchemaCheck();
    {
        CLockGuard storeLock(g_storeMutex);
        moveLinkEpochUnlogged();
    }
    g_generation.fetch_add(1, std::memory_order_acq_rel);
}

std::uint64_t CBlockDB::generation() { return g_generation.load(std::memory_order_acquire); }

CRecursiveMutex CBlockDB::storeMutex;

CRecursiveMutex& CBlockDB::storeLock() { return storeMutex; }

// ---------------------------------------------------------------------------
// Whole-store operations

namespace {

// The erase of DeleteAll and DeleteAllKeepingSchema: every key in one
// synchronous batch, the schema version put back in it when keepSchema is
// set, then the listing of the deleted keys.
void eraseStore(bool keepSchema) {
    leveldb::DB* handle = CBlockDB::getDatabase();
    if (handle == nullptr) {
        reportNoDatabase("DeleteAll");
        return;
    }
    std::vector<std::string> keys;
    leveldb::Status scan;
    // Held from the listing to the commit: a block stored or a record queued
    // in between would survive the erase beside the keys it needs (blocks
    // and a tip without a first block).
    CLockGuard storing(CBlockDB::storeLock());
    {
        leveldb::ReadOptions options;
        options.fill_cache = false;
        std::unique_ptr<leveldb::Iterator> it(handle->NewIterator(options));
        for (it->SeekToFirst(); it->Valid(); it->Next()) keys.push_back(it->key().ToString());
        scan = it->status();
    }
    reportScanError(scan);

    // One synchronous batch: the store is erased whole or not at all.
    leveldb::WriteBatch batch;
    for (const std::string& key : keys) batch.Delete(key);
    if (keepSchema) batch.Put(schemaVersionKey(), std::to_string(CBlockDB::CURRENT_SCHEMA_VERSION));
    commit(handle, batch, true, true);
    storing.unlock();

    std::string out;
    for (const std::string& key : keys) {
        out += "Delete: ";
        out += key;
        out += "\n";
        if (out.size() > 65536) {
            CTerminalWriter::writeLines(CTerminalWriter::target::out, out);
            out.clear();
        }
    }
    CTerminalWriter::writeLines(CTerminalWriter::target::out, out);
}

}  // namespace

void CBlockDB::DeleteAll() { eraseStore(false); }

void CBlockDB::DeleteAllKeepingSchema() { eraseStore(true); }

void CBlockDB::GetBlocks() {
    leveldb::DB* handle = getDatabase();
    if (handle == nullptr) {
        reportNoDatabase("GetBlocks");
        return;
    }
    leveldb::ReadOptions options;
    options.fill_cache = false;
    std::unique_ptr<leveldb::Iterator> it(handle->NewIterator(options));
    std::string listing;
    for (it->SeekToFirst(); it->Valid(); it->Next())
        listing += it->key().ToString() + " : " + it->value().ToString() + "\n";
    CTerminalWriter::writeLines(CTerminalWriter::target::out, listing);
    reportScanError(it->status());
}
