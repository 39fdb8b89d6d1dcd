// The key families of the block store, shared by the store and the best-chain
// rebuild. Only the store's key builders and these helpers spell the
// prefixes.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "ledger/textutil.h"

namespace storekeys {

inline constexpr const char* kBlockPrefix = "block:";
inline constexpr const char* kCanonicalCopyPrefix = "b_";
inline constexpr const char* kLegacyCopyPrefix = "bf_";
inline constexpr const char* kNextBlockPrefix = "next_block_";
inline constexpr const char* kNextHashPrefix = "next:";
inline constexpr const char* kCanonicalPrefix = "canonical:";
inline constexpr const char* kFirstBlockLegacy = "first_block_id";
inline constexpr const char* kLatestBlockLegacy = "latest_block_id";
// The first key after the three block-text families, which lie in one range
// because "b_" < "bf_" < "block:" byte-wise.
inline constexpr const char* kAfterBlockTexts = "block;";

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
