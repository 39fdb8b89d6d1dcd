// The fork variants of the block store, kept between store generations: the
// count of stored blocks beyond the first of each number, from the "slot:"
// keys as CBlockDB::scanForkVariantCount counts them, and every listed block
// that shares its number with another, as CBlockDB::getForkVariants lists
// them.
//
// The view follows the store's variant log (storeinternals.h): each update
// reads again only the numbers that the writes since the last one changed
// (their "slot:" keys, the listed blocks of that number from the child
// index, their texts and the number's canonical block), so that a new tip
// block costs a few reads however long the chain. When the log cannot tell
// what changed (a reopen, DeleteAll, the schema upgrade on open, a write it
// cannot follow) the view is made again by one full count.
//
// A plain data structure: the store summary owns the one instance and
// guards it with its mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "chain/store/blockdb.h"

namespace leveldb {
class DB;
}  // namespace leveldb

class CForkVariantView {
public:
    // Brings the view up to date with the store of handle (the open handle):
    // from the variant log when it tells the changes since the last update,
    // else by a full count.
    void update(leveldb::DB* handle);

    // Stored blocks beyond the first of each number: what
    // CBlockDB::scanForkVariantCount gives for the store as of the update.
    std::int64_t count() const { return count_; }
    // The first `limit` fork variants (all when limit is 0 or below), as
    // CBlockDB::getForkVariants(limit) gives them as of the update; the same
    // list again while no update changed it.
    std::shared_ptr<const std::vector<CBlockDB::fork_variant>> first(int limit);

    // Forgets everything; the next update counts in full.
    void clear();

private:
    void rebuild(leveldb::DB* handle);
    // Counts and lists by the plain reads, following nothing (the child
    // index could not be built): the next update reads in full again.
    void readPlain(leveldb::DB* handle);
    // Counts the "slot:" keys of number again.
    void recountSlots(leveldb::DB* handle, std::int64_t number);
    // Lists the blocks of number again; false when the child index is gone.
    bool relist(leveldb::DB* handle, std::int64_t number);

    bool following_ = false;      // the view follows the variant log at position_
    std::uint64_t position_ = 0;  // the log position it was brought up to
    // When the store's child index could not be built: every update counts
    // and lists in full, as the plain reads do.
    bool plain_ = false;
    std::vector<CBlockDB::fork_variant> plainVariants_;
    std::int64_t count_ = 0;
    // Numbers with two or more "slot:" keys, with their count.
    std::unordered_map<std::int64_t, std::int64_t> slots_;
    // "slot:" keys whose number is not written as std::to_string writes it,
    // by number: a seek for the plain form does not find them, and the log
    // starts afresh whenever one is written.
    std::unordered_map<std::int64_t, std::int64_t> oddSlots_;
    // Numbers that two or more listed blocks share, highest first, each with
    // its blocks in getForkVariants order.
    std::map<std::int64_t, std::vector<CBlockDB::fork_variant>, std::greater<std::int64_t>> variants_;
    // The last list first() gave, and its limit; null once variants_ changed.
    std::shared_ptr<const std::vector<CBlockDB::fork_variant>> firstList_;
    int firstLimit_ = 0;
};
