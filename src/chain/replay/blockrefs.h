// The blocks of a walk by number and hash, in walk order, packed: a number
// and 33 bytes per block, with the text of the rare hash that is not 64
// lower-case hexadecimal digits kept apart, so every hash reads back
// exactly as it was written. What the kept views of the walk remember of
// the blocks themselves; they open a block again by its hash when they need
// it whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "chain/rules/hashset.h"
#include "ledger/functions.h"

class CBlockRefs {
public:
    // Appends a block of the walk.
    void add(const CFunctions::block_structure& block) {
        const std::size_t position = numbers_.size();
        numbers_.push_back(block.number);
        hashes_.push_back(CPackedHash::of(block.hash));
        if (!hashes_.back().isNormal()) oddHashes_.emplace(position, block.hash);
    }

    std::size_t size() const { return numbers_.size(); }
    std::int64_t number(std::size_t position) const { return numbers_[position]; }
    // The hash at a position as the block wrote it.
    std::string hash(std::size_t position) const {
        if (hashes_[position].isNormal()) return hashes_[position].text();
        const auto it = oddHashes_.find(position);
        return it == oddHashes_.end() ? std::string() : it->second;
    }

private:
    std::vector<std::int64_t> numbers_;                       // block numbers in walk order
    std::vector<CPackedHash> hashes_;                         // their hashes
    std::unordered_map<std::size_t, std::string> oddHashes_;  // texts of hashes not in normal form, by position
};
