// The user index "./userdb": a second leveldb database holding one summary
// entry per public key (name, balance, dates) as the user text form, the
// number of entries, and the number of the last block the chain scan has
// processed. The chain scan is its only writer; the console's reindex erases
// it before a new scan.
//
// CUserDB has no data members: callers create a temporary wherever they need
// it (or call the static functions directly). The database is opened once on
// first use and kept open; a failed open is retried on the next call. After a
// failed write the database is closed and opened again before the next one
// (reopenablehandle.h), which is then synced.
//
// Keys:
//   "u_" + public key    the user text of the entry
//   "user_count"         number of "u_" entries written since the last erase
//   "scanned_block_id"   number of the last block the chain scan processed
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "ledger/functions.h"

namespace leveldb {
class DB;
}

class CUserDB {
public:
    CUserDB() = default;
    ~CUserDB() = default;

    // The open handle, opening "./userdb" with create-if-missing on first use;
    // null (after a message on standard error) when it cannot be opened.
    static leveldb::DB* getDatabase();

    // Stores the entry under "u_" + its public key, replacing a former entry;
    // a key not yet present raises "user_count" by one in the same write.
    // Refuses (false, nothing written) an entry whose public key or name holds
    // a character reserved by the text forms, and fails when the database is
    // not open or the read or write fails.
    static bool setUser(const CFunctions::user_structure& user);
    // Stores each entry as setUser does (an entry it refuses, or whose former
    // entry cannot be read, is left out) and sets "scanned_block_id" to
    // `block`, all in one write: the scan's credits of a run of blocks and
    // the block they reach land together or not at all. Each public key at
    // most once. False when the database is not open or the write fails.
    static bool setUsersScannedTo(const std::vector<CFunctions::user_structure>& users, std::int64_t block);
    // The stored entry, or the empty user when absent or unreadable.
    static CFunctions::user_structure getUser(const std::string& publicKey);
    // Every stored entry with a non-empty public key, in key order.
    static std::vector<CFunctions::user_structure> getUsers();

    static bool setUserCount(std::int64_t count);
    // 0 when absent, not a decimal number, or the database is not open.
    static std::int64_t getUserCount();
    static bool setScannedBlockId(std::int64_t block);
    // -1 when absent, not a decimal number, or the database is not open.
    static std::int64_t getScannedBlockId();

    // Erases every key and sets "scanned_block_id" and "user_count" to 0, all
    // in one write; every erased key is listed on standard output as
    // "Delete: <key>". When the scan of the keys fails nothing is erased and
    // false is returned, so a later scan never adds to half-erased entries.
    static bool DeleteIndex();

    // Tests only: closes the database so that the next call opens "./userdb"
    // afresh (in whatever directory is then the working directory).
    static void closeDatabase();

private:
    static std::atomic<leveldb::DB*> db;
    static std::mutex openMutex;
    // Serialises the read-modify-write updates (new-key counting, erase), so
    // that two scans running at once can never lose a count.
    static std::mutex writeMutex;
};
