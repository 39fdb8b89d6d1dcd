// What the block store lost, and what it cannot write. At open the store
// that leveldb recovered is compared with what "chain.index" says the store
// held after its last write (its first and latest block and how many
// blocks it stored): a log cut short (a crash of the machine, a disk that
// filled) or damaged loses every write it held, silently when the damage is
// at its end, and the node says so on standard error and in the log with
// the number of blocks lost, which a sync fetches again. Every write keeps
// the file current. A write that fails is logged once with leveldb's
// reason, which stays the store's write failure until the store, reopened,
// has made a write durable again.
//
// Only the store's handle (blockdb.cpp) and its write path (storecommit.cpp)
// call the notes below.
#pragma once

#include <cstdint>
#include <string>

namespace leveldb {
class DB;
}  // namespace leveldb

namespace storehealth {

// The store found when it was opened, against what it held before.
struct recovery {
    std::int64_t heldBlocks = -1;  // blocks stored before, as "chain.index" says; -1 when not known
    std::int64_t blocks = 0;       // blocks stored now; -1 when they could not be counted
    std::int64_t heldLatest = -1;  // the latest block before
    std::int64_t latest = -1;      // the latest block now
    bool logDamaged = false;       // leveldb dropped records of a damaged log
    // Blocks the open lost: 0 when none or when it cannot be told.
    std::int64_t lost() const { return blocks >= 0 && heldBlocks > blocks ? heldBlocks - blocks : 0; }
};

// The report of a recovery that lost blocks or met a damaged log, two
// lines; empty for a store recovered whole.
std::string recoveryReport(const recovery& found);

// At the open of handle (not yet published; nothing else uses it), before
// anything is written to it: compares it with "chain.index" when the store
// existed before the open, writes the report on standard error and in the
// log when there is one, and notes the store's state in "chain.index". The
// stored blocks are counted only when the file does not match the store.
// Returns what it found.
recovery checkRecovered(leveldb::DB* handle, bool existed, bool logDamaged);

// The table files of the store at path that leveldb lists as live but that
// cannot be read whole: missing, cut short or lacking a table's end, each
// named with what is wrong ("000005.ldb (cut short: 1000 of its 2000
// bytes)"), joined by ", "; empty when every one is whole. Reads only the
// files' sizes and last bytes.
std::string damagedTables(leveldb::DB* handle, const std::string& path);

// What damagedTables found at the last open of the block store; empty when
// nothing (noted by the open, before the handle is published).
void noteTableDamage(const std::string& tables);
std::string tableDamage();

// The report of damaged tables: how many of the blocks the store held
// cannot be read, where the chain now ends against where it ended, and
// that a sync fetches them again; two lines.
std::string tableDamageReport(const std::string& tables, std::int64_t heldBlocks, std::int64_t readableBlocks,
                              std::int64_t heldLatest, std::int64_t end);

// After a write to the open store that succeeded, under the store's write
// lock: blockTexts is how many "block:" keys it added (less those it
// removed), ends whether it touched the first or latest block keys, erased
// whether it erased the store. Keeps "chain.index" current (an erase
// removes it).
void noteCommit(leveldb::DB* handle, std::int64_t blockTexts, bool ends, bool erased);

// After every write: a failure (reason: leveldb's status text) is logged
// when it is the first since the store last took writes again. A success
// changes nothing: only noteRecovered ends a failure.
void noteWrite(bool ok, const std::string& reason);
// Whether a write failed since the store last took writes again: the store
// must then be reopened before it takes another.
bool failing();
// A write made durable on the store reopened after a failure: the failure
// ends, and its end is logged.
void noteRecovered();
// While failing(), the reason of the write that began the failure; empty
// otherwise.
std::string writeFailure();

}  // namespace storehealth
