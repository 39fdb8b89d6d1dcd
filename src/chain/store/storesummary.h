// What the status views say of the store, read once per store generation and
// shared by every caller: the chain's ends with their hashes, the schema
// version, the fork-variant count and the first fork variants, and the last
// reorganisation record.
//
// The fork-variant count and the variants are what
// CBlockDB::getForkVariantCount and getForkVariants(kVariantLimit) give,
// taken from the kept fork-variant view (forkvariantview.h), which reads
// only the numbers each write changed; the count is written under
// "fork_variant_count" whenever it differs from the stored one, as the
// recount writes it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chain/store/blockdb.h"

class CStoreSummary {
public:
    // The most fork variants kept: the API's fork view shows 100, the
    // console's 50.
    static constexpr int kVariantLimit = 100;

    struct summary {
        std::int64_t first_id = -1;   // first block number, -1 when none
        std::string first_hash;       // its block's hash, empty when it cannot be read
        std::int64_t latest_id = -1;  // tip number, -1 when none
        std::string latest_hash;      // its block's hash, empty when it cannot be read
        int schema_version = 0;
        std::int64_t fork_count = 0;  // stored blocks beyond the first of each number
        CBlockDB::reorg_info reorg;   // the last change of tip
    };

    // The summary of the store as it is now; the empty summary without a
    // store (not kept: the next call tries to open it again).
    static summary current(CBlockDB& db);
    // The first kVariantLimit fork variants, in getForkVariants order; empty
    // without a store. Shared, never changed: a later store change gives a
    // new list, so a caller may hold it as long as it likes.
    using variant_list = std::shared_ptr<const std::vector<CBlockDB::fork_variant>>;
    static variant_list variants(CBlockDB& db);

    // Forgets what is kept (tests, benchmarks).
    static void clear();
};
