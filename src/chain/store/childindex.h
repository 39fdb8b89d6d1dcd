// The child index of the block store: for each block hash, the stored blocks
// that name it as their previous hash, so that a step past the tip or over a
// missing next-block link finds the stored children of a block without
// reading every stored block.
//
// For each block hash it keeps every key that holds a copy of that block and
// the previous hash that copy names; the listing of stored blocks takes the
// copy under the smallest key, so a lookup answers with exactly the blocks
// that listing would give. Hashes are interned to small ids (hashids.h, as
// in the best-chain rebuild's view) to keep the index near 250 bytes per
// stored block.
//
// The index is a plain data structure: the store's handle owns the one
// instance, guards it with its store mutex, builds it on first use and feeds
// it every put and delete of a block text (see storeinternals.h). Only the
// store's own files include this header.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "chain/store/hashids.h"
#include "chain/store/storeinternals.h"
#include "chain/store/storekeys.h"

namespace leveldb {
class DB;
}  // namespace leveldb

namespace storeinternals {

class ChildIndex {
public:
    // True once build succeeded, until the next reset.
    bool built() const { return built_; }

    // Forgets everything; built() is false afterwards.
    void reset();

    // Reads every stored block text of the handle; on a read error the index
    // stays empty and built() false.
    void build(leveldb::DB* handle);

    // Adds the copies that value holds under key (keys outside the three
    // block-text families are ignored).
    void add(std::string_view key, std::string_view value);

    // Removes the copies that value held under key. False when the index did
    // not know them (it no longer matches the store).
    bool remove(std::string_view key, std::string_view value);

    // The children of parentHash whose first copy names it as their parent.
    std::vector<ChildCandidate> candidates(const std::string& parentHash) const;

private:
    struct Copy {
        storekeys::CopyKind kind = storekeys::kHashCopy;
        bool implied = false;  // the key is "block:" + the block's own hash
        std::string suffix;    // the key text after its prefix otherwise
        std::uint32_t prev = 0;
    };
    struct Node {
        std::vector<Copy> copies;
        std::vector<std::uint32_t> children;
    };

    std::uint32_t intern(const std::string& hash);
    std::string fullKey(const Copy& c, std::uint32_t id) const;

    bool built_ = false;
    CHashIds ids_;  // every hash met, with nodes_ by its id
    std::vector<Node> nodes_;
};

}  // namespace storeinternals
