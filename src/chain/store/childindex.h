// The child index of the block store: for each block hash, the stored blocks
// that name it as their previous hash, so that a step past the tip or over a
// missing next-block link finds the stored children of a block without
// reading every stored block.
//
// For each block hash it keeps every key that holds a copy of that block and
// the number and previous hash that copy names; the listing of stored blocks
// takes the copy under the smallest key, so a lookup answers with exactly the
// blocks that listing would give. Beside it, the listed blocks ordered by
// their number, so that the blocks sharing a number (the fork variants) are
// found without reading every stored block. Hashes are interned to small ids
// (hashids.h, as in the best-chain rebuild's view) to keep the index near
// 270 bytes per stored block.
//
// The index is a plain data structure: the store's handle owns the one
// instance, guards it with its store mutex, builds it on first use and feeds
// it every put and delete of a block text (see storeinternals.h). Only the
// store's own files include this header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "chain/store/hashids.h"
#include "chain/store/storeinternals.h"
#include "chain/store/storekeys.h"
#include "ledger/functions.h"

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
    // The same in steps, for a read of every stored block text that someone
    // else makes: beginBuild, add for each text in key order, endBuild
    // (built() is true afterwards).
    void beginBuild();
    void endBuild();

    // Adds the copies that value holds under key (keys outside the three
    // block-text families are ignored). The listed number of each block the
    // text holds, before and after, goes to `numbers` when given. `only`,
    // when given, is the one block that value reads back as (a text block
    // storage handed over with its block): its identity is taken from it
    // rather than read from the text again.
    void add(std::string_view key, std::string_view value, std::vector<std::int64_t>* numbers = nullptr,
             const CFunctions::block_structure* only = nullptr);

    // Removes the copies that value held under key, with the listed numbers
    // as add gives them. False when the index did not know them (it no
    // longer matches the store).
    bool remove(std::string_view key, std::string_view value, std::vector<std::int64_t>* numbers = nullptr);

    // The children of parentHash whose first copy names it as their parent.
    std::vector<ChildCandidate> candidates(const std::string& parentHash) const;

    // The listed blocks (their first copy) whose number is `number`, by hash.
    std::vector<ChildCandidate> listedAt(std::int64_t number) const;
    // The numbers that two or more listed blocks share, ascending.
    std::vector<std::int64_t> sharedNumbers() const;

private:
    struct Copy {
        storekeys::CopyKind kind = storekeys::kHashCopy;
        bool implied = false;  // the key is "block:" + the block's own hash
        std::string suffix;    // the key text after its prefix otherwise
        std::uint32_t prev = 0;
        std::int64_t number = 0;  // the block's number in this copy
    };
    struct Node {
        std::vector<Copy> copies;
        std::vector<std::uint32_t> children;
    };

    std::uint32_t intern(const std::string& hash);
    std::string fullKey(const Copy& c, std::uint32_t id) const;
    // The text after the copy's prefix in its key.
    std::string_view suffixOf(const Copy& c, std::uint32_t id) const;
    // Whether a's key sorts before b's, without building either.
    bool keyBefore(const Copy& a, const Copy& b, std::uint32_t id) const;
    // The copy of id the listing takes (under the smallest key); null when
    // no key holds it.
    const Copy* firstCopy(std::uint32_t id) const;
    // Moves id in listed_ from the listed number it had (`before`, if any)
    // to the one it has now, noting both in numbers.
    void relist(std::uint32_t id, std::optional<std::int64_t> before, std::vector<std::int64_t>* numbers);

    bool built_ = false;
    bool building_ = false;  // listed_ is sorted once at the end of build
    CHashIds ids_;           // every hash met, with nodes_ by its id
    // The ids interned last, newest first: a stored run names them again at
    // once (a block's second copy, the next block's parent), so they are
    // found by one comparison rather than hashed and looked up.
    std::uint32_t recent_[2] = {CHashIds::kNone, CHashIds::kNone};
    std::vector<Node> nodes_;
    // (listed number, id) of every block a key holds, ascending.
    std::vector<std::pair<std::int64_t, std::uint32_t>> listed_;
};

}  // namespace storeinternals
