// The connected tip: the last block reached by walking from the first block
// along the next-block links until they end (CBlockDB::getConnectedLatestBlockId
// walks the same way), with the number of blocks on that walk, which is also
// the block count of the ledger's core of the tip when the tip is that block.
//
// Kept as one walk that goes on block by block while the links it walked
// hold (CKeptWalk), so asking after every new block costs one step, not a
// walk of the whole chain. The walk has no block limit. It keeps each
// block's number and hash (CBlockRefs), so the blocks of the walk past a
// number are found without walking the store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ledger/functions.h"

class CBlockDB;

class CConnectedTip {
public:
    struct tip {
        std::int64_t number = -1;     // the connected tip's number; -1 without a first block
        std::int64_t blockCount = 0;  // blocks on the walk from the first block to it
    };

    // The connected tip of the store as it is now. Like
    // getConnectedLatestBlockId, writes its number under
    // "chain:connected_latest" when the stored value differs; without a
    // first block gives -1 and writes nothing.
    static tip current(CBlockDB& db);

    // The blocks of the walk up to and including the one numbered `number`,
    // or all of them when none is; 0 without a first block. Writes nothing.
    static std::int64_t blocksThrough(CBlockDB& db, std::int64_t number);

    // The blocks of the walk numbered above `after` among its first
    // `maxBlocks` blocks (every block when 0 or below), in walk order: in
    // `count` how many there are, and the first `keep` of them read whole
    // (by hash) into the answer. Empty, with count 0, without a first
    // block. Writes nothing.
    static std::vector<CFunctions::block_structure> blocksAfter(CBlockDB& db, std::int64_t after, std::size_t keep,
                                                                std::int64_t maxBlocks, std::int64_t& count);

    // Forgets the kept walk (tests, benchmarks).
    static void clear();
};
