// The chain in order: the blocks of the walk from the first block along the
// next-block links to the tip, in chain order, and the place of every record
// of each type on it (repeated hashes included, as the console's listings
// show them). The views that list blocks or records in chain order (the
// console's "blockchain", "memberships", "votes" and "carryforwards") read
// from here which blocks to open, and then open only the ones they show.
//
// Kept as one walk that goes on block by block while the links it walked
// hold (CKeptWalk); no block limit. Numbers and packed hashes only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ledger/functions.h"

class CBlockDB;

class CChainOrder {
public:
    // A block of the walk.
    struct block_ref {
        std::int64_t number = -1;
        std::string hash;
    };
    // A record of the walk: its block and its index there.
    struct record_ref {
        std::int64_t block = -1;
        std::string block_hash;
        std::int32_t index = -1;
    };

    // The blocks of the walk in chain order; with `limit` above 0 only the
    // last `limit`. Empty without a store or when the first or tip number
    // is below 0.
    static std::vector<block_ref> blocks(CBlockDB& db, std::size_t limit = 0);
    // Every record of that type on the walk in chain order; with `limit`
    // above 0 only the last `limit`.
    static std::vector<record_ref> records(CBlockDB& db, CFunctions::transaction_types type, std::size_t limit = 0);
    // The number of blocks on the walk.
    static std::int64_t blockCount(CBlockDB& db);
    // The number of records on the walk, of every type, repeats included.
    static std::int64_t recordCount(CBlockDB& db);

    // Forgets the kept walk (tests, benchmarks).
    static void clear();
};
