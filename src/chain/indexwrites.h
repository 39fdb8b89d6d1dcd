// The rebuild's index writes: what makes the store's next-block links,
// canonical entries and block texts those of the chosen chain, as puts and
// deletes in the rebuild's one batch. Only keys that may differ are
// compared: after a full read every position, else the positions past the
// chain the last rebuild wrote and those whose keys were written since.
//
// Only the rebuild's own files include this header.
#pragma once

#include <cstdint>
#include <vector>

#include "chain/rebuildcache.h"

namespace leveldb {
class WriteBatch;
}  // namespace leveldb

namespace bestchain {

// Adds to batch every next-block link, canonical entry and block text that
// makes the store's indexes those of chain; numbers receives the numbers of
// its blocks. onWrittenTip: chain is the written chain and blocks after it,
// none of whose headers changed; the numbers of the written chain are taken
// from the cache then, which gets them back after the write.
// kStale when a block's first copy no longer holds it.
Outcome addIndexWrites(leveldb::DB* handle, RebuildCache& cache, Pass& pass, const std::vector<std::uint32_t>& chain,
                       bool onWrittenTip, std::vector<std::int64_t>& numbers, leveldb::WriteBatch& batch);

}  // namespace bestchain
