// A count of the reads of stored block texts, for tests that check how often
// a store is read back: while a count is set, the store opened next counts,
// per key, every text it hands out ("b_", "bf_" and "block:" keys), by a
// lookup or as an iterator's value (once per position). Costs nothing
// while no count is set.
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace leveldb {
class DB;
}  // namespace leveldb

namespace textreadcount {

struct Counts {
    std::mutex mutex;
    std::map<std::string, int> byKey;  // guarded by mutex
};

// Sets the count the next opened store adds to (null: none). The count must
// outlive that store's handle.
void countNextOpen(Counts* counts);

// The handle the store keeps for a newly opened database: db itself, or,
// while a count is set, a handle that forwards to db and counts its text
// reads; it owns db then.
leveldb::DB* forOpenedStore(leveldb::DB* db);

}  // namespace textreadcount
