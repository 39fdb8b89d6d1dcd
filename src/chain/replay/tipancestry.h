// The ancestry of the tip: the block numbers and hashes met stepping back
// from the block stored at the latest number along previous hashes, so that
// a view listing the blocks of a range below the tip (the explorer's epoch
// view, the newest blocks) finds them without stepping back block by block.
//
// The steps are the explorer's: the parent of a block is the block stored
// under its previous hash, or, when that gives none, the block stored at its
// previous number. The ancestry ends at a block numbered as the first block,
// at a block whose previous number is below 1, and before a parent numbered
// below 1 or not below its child (which no valid chain holds, and which would
// let a crafted store loop).
//
// Kept by store generation. A new tip whose steps back meet the kept
// ancestry (a new block on the old tip, blocks removed from the top, a
// reorganisation near the tip) keeps the part below the meeting point and
// steps only above it; the kept part holds while no stored "block:" text
// changed (CBlockDB::linkChangesSince), the first block number stayed and no
// step went by a number. Anything else steps back afresh. Each entry takes a
// number and a packed hash. Every function takes the view's own mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class CBlockDB;

class CTipAncestry {
public:
    struct entry {
        std::int64_t number = -1;
        std::string hash;
    };

    // The ancestry's blocks numbered from `low` to `high`, oldest first.
    static std::vector<entry> inRange(CBlockDB& db, std::int64_t low, std::int64_t high);
    // The newest `count` blocks of the ancestry (all when it is shorter),
    // oldest first.
    static std::vector<entry> newest(CBlockDB& db, std::size_t count);
    // The number of blocks in the ancestry; 0 for an empty store.
    static std::size_t size(CBlockDB& db);

    // The bytes the kept ancestry holds (benchmarks).
    static std::size_t keptBytes();
    // Forgets the kept ancestry (tests and benchmarks).
    static void clearCache();
};
