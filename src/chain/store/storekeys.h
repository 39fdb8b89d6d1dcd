// The key layout of the block store ("./blockdb"): every key prefix, every
// fixed key and every key builder. This is the only place where they are
// spelled; the store, the best-chain rebuild, the mempool and the tests build
// their keys here.
//
//   "block:" + hash                   -> text of that block
//   "b_" + number                     -> text of the canonical block of that number
//   "bf_" + ...                       -> block texts of older stores (read only)
//   "canonical:" + number             -> hash of the canonical block of that number
//   "next_block_" + number            -> number of the next canonical block
//   "next:" + hash                    -> hash of the next canonical block
//   "slot:" + number + ":" + hash     -> that hash, one key per stored block
//   "fork_variant_count"              -> stored blocks beyond the first of each number
//   "chain:" + name                   -> chain metadata (first_block, latest_block,
//                                        latest_hash, connected_latest, schema_version)
//   "first_block_id", "latest_block_id" -> older copies of the first and tip numbers
//   "last_reorg_" + name              -> the last change of tip
//   "mempool:record:" + sequence + ":" + hash, "mempool:hash:" + hash,
//   "mempool:next_sequence"           -> the mempool (see chain/mempool.h)
//
// Numbers in keys are plain decimal (no leading zeros, "-" for negatives),
// except the mempool sequence, which is zero-padded so that key order is
// admission order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ledger/functions.h"
#include "ledger/textutil.h"

namespace storekeys {

inline constexpr const char* kBlockPrefix = "block:";
inline constexpr const char* kCanonicalCopyPrefix = "b_";
inline constexpr const char* kLegacyCopyPrefix = "bf_";
inline constexpr const char* kNextBlockPrefix = "next_block_";
inline constexpr const char* kNextHashPrefix = "next:";
inline constexpr const char* kCanonicalPrefix = "canonical:";
inline constexpr const char* kSlotPrefix = "slot:";
inline constexpr const char* kChainMetaPrefix = "chain:";
inline constexpr const char* kReorgMetaPrefix = "last_reorg_";
inline constexpr const char* kForkVariantCount = "fork_variant_count";
inline constexpr const char* kFirstBlockLegacy = "first_block_id";
inline constexpr const char* kLatestBlockLegacy = "latest_block_id";
// The first key after the three block-text families, which lie in one range
// because "b_" < "bf_" < "block:" byte-wise.
inline constexpr const char* kAfterBlockTexts = "block;";

inline constexpr const char* kMempoolRecordPrefix = "mempool:record:";
inline constexpr const char* kMempoolHashPrefix = "mempool:hash:";
inline constexpr const char* kMempoolSequenceKey = "mempool:next_sequence";

// Key builders. Each returns the whole key.

// "chain:" + name.
inline std::string chainMetaKey(const std::string& name) { return kChainMetaPrefix + name; }
// "chain:schema_version".
inline std::string schemaVersionKey() { return chainMetaKey("schema_version"); }
// "block:" + hash.
inline std::string blockHashKey(const std::string& hash) { return kBlockPrefix + hash; }
// "next:" + hash.
inline std::string nextHashKey(const std::string& hash) { return kNextHashPrefix + hash; }
// "canonical:" + number.
inline std::string canonicalHashKey(std::int64_t number) { return kCanonicalPrefix + std::to_string(number); }
// "b_" + number.
inline std::string canonicalBlockKey(std::int64_t number) { return kCanonicalCopyPrefix + std::to_string(number); }
// "next_block_" + number.
inline std::string nextBlockIdKey(std::int64_t number) { return kNextBlockPrefix + std::to_string(number); }
// "slot:" + the block's number + ":" + its hash.
inline std::string forkBlockKey(const CFunctions::block_structure& block) {
    return kSlotPrefix + std::to_string(block.number) + ":" + block.hash;
}
// "fork_variant_count".
inline std::string forkVariantCountKey() { return kForkVariantCount; }
// "last_reorg_" + name.
inline std::string reorgMetaKey(const std::string& name) { return kReorgMetaPrefix + name; }
// "first_block_id".
inline std::string firstBlockLegacyKey() { return kFirstBlockLegacy; }
// "latest_block_id".
inline std::string latestBlockLegacyKey() { return kLatestBlockLegacy; }
// "mempool:record:" + the sequence left-padded with "0" to 20 digits + ":" +
// the hash ("nohash" when empty).
inline std::string mempoolRecordKey(std::int64_t sequence, const std::string& hash) {
    std::string digits = std::to_string(sequence);
    if (digits.size() < 20) digits.insert(0, 20 - digits.size(), '0');
    return kMempoolRecordPrefix + digits + ":" + (hash.empty() ? std::string("nohash") : hash);
}
// "mempool:hash:" + hash.
inline std::string mempoolHashKey(const std::string& hash) { return kMempoolHashPrefix + hash; }

using textutil::startsWith;

// The three key families whose values are block texts that the listing of
// stored blocks reads, in their key order.
enum CopyKind : std::uint8_t { kCanonicalCopy = 0, kLegacyCopy = 1, kHashCopy = 2 };

inline std::optional<CopyKind> copyKindOf(std::string_view key) {
    if (startsWith(key, kCanonicalCopyPrefix)) return kCanonicalCopy;
    if (startsWith(key, kLegacyCopyPrefix)) return kLegacyCopy;
    if (startsWith(key, kBlockPrefix)) return kHashCopy;
    return std::nullopt;
}

inline const char* copyPrefix(CopyKind kind) {
    switch (kind) {
        case kCanonicalCopy: return kCanonicalCopyPrefix;
        case kLegacyCopy: return kLegacyCopyPrefix;
        default: return kBlockPrefix;
    }
}

// Block texts, canonical entries and next-block links: the keys the
// best-chain rebuild reads.
inline bool isChainIndexKey(std::string_view key) {
    return copyKindOf(key) || startsWith(key, kNextBlockPrefix) || startsWith(key, kNextHashPrefix) ||
           startsWith(key, kCanonicalPrefix);
}

}  // namespace storekeys
