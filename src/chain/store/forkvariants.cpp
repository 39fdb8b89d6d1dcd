// Fork variants and the reorganisation record: the count of stored blocks
// beyond the first of each number (from the "slot:" keys), the listing of
// same-number blocks and the reading of the last change of tip. The
// best-chain rebuild that writes the record is in bestchain.cpp.
#include <leveldb/db.h>
#include <leveldb/iterator.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "chain/store/blockdb.h"
#include "chain/store/storeinternals.h"
#include "chain/store/storekeys.h"

namespace {

using Block = CFunctions::block_structure;
using namespace storekeys;
using storeinternals::putOne;

}  // namespace

// Tallies the slot keys by number, then adds up what each number has beyond its first. Three keys
// for number 7 and one for number 8 give 2. A null handle counts as 0.
std::int64_t CBlockDB::scanForkVariantCount(leveldb::DB* handle) {
    if (handle == nullptr) return 0;
    std::unordered_map<std::int64_t, std::int64_t> perNumber;
    std::unique_ptr<leveldb::Iterator> it(handle->NewIterator(leveldb::ReadOptions()));
    const std::size_t prefixSize = std::string_view(kSlotPrefix).size();
    for (it->Seek(kSlotPrefix); it->Valid() && it->key().starts_with(kSlotPrefix); it->Next()) {
        std::string key = it->key().ToString();
        // The search starts past the prefix, which has a colon of its own; the digits end at the
        // next one.
        size_t second = key.find(':', prefixSize);
        std::int64_t number = 0;
        if (second == std::string::npos || !parseLongValue(key.substr(prefixSize, second - prefixSize), number))
            continue;
        ++perNumber[number];
    }
    std::int64_t total = 0;
    for (const auto& [number, count] : perNumber)
        if (count > 1) total += count - 1;
    return total;
}

// Counts afresh on every call and stores the result under its own key. Without an open database it
// returns 0 and writes nothing.
std::int64_t CBlockDB::getForkVariantCount() {
    leveldb::DB* handle = getDatabase();
    if (handle == nullptr) return 0;
    std::int64_t count = scanForkVariantCount(handle);
    putOne(handle, forkVariantCountKey(), std::to_string(count));
    return count;
}

std::vector<CBlockDB::fork_variant> CBlockDB::getForkVariants(int limit) {
    std::vector<fork_variant> out;
    std::vector<Block> blocks = getStoredBlocks();
    std::unordered_map<std::int64_t, int> counts;
    for (const Block& b : blocks)
        if (b.number > 0 && !b.hash.empty()) ++counts[b.number];
    std::unordered_map<std::int64_t, std::string> canonical;
    for (const Block& b : blocks) {
        // The checks on number and hash match those of the counting pass, so a block that was not
        // counted is never listed.
        if (b.number < 1 || b.hash.empty() || counts[b.number] < 2) continue;
        auto known = canonical.find(b.number);
        // Looks up the block the store gives for this number once, however many variants share it.
        if (known == canonical.end()) known = canonical.emplace(b.number, getBlock(b.number).hash).first;
        fork_variant v;
        v.block_id = b.number;
        v.hash = b.hash;
        v.previous_hash = b.previous_block_hash;
        v.creator_key = b.creator_key;
        // An empty hash from the lookup leaves all variants of the number unmarked.
        v.canonical = !known->second.empty() && known->second == b.hash;
        out.push_back(v);
    }
    std::sort(out.begin(), out.end(), [](const fork_variant& a, const fork_variant& b) {
        if (a.block_id != b.block_id) return a.block_id > b.block_id;
        if (a.canonical != b.canonical) return a.canonical;
        return a.hash < b.hash;
    });
    // Cut after sorting, so the highest numbers stay; the cut can fall between variants of one
    // number. A limit of 0 or below keeps them all.
    if (limit > 0 && out.size() > static_cast<size_t>(limit)) out.resize(static_cast<size_t>(limit));
    return out;
}

// Reads each part of the record on its own, so a missing or unreadable number leaves that field at
// its default while the others are still filled.
CBlockDB::reorg_info CBlockDB::getLastReorgInfo() {
    reorg_info info;
    leveldb::DB* handle = getDatabase();
    if (handle == nullptr) return info;
    std::string value;
    std::int64_t number = 0;
    // The value buffer is shared by the numeric fields; a failed read ends the condition before an
    // earlier field's text could be parsed again.
    if (readKey(handle, reorgMetaKey("previous_block"), value) && parseLongValue(value, number))
        info.previous_block = number;
    readKey(handle, reorgMetaKey("previous_hash"), info.previous_hash);
    if (readKey(handle, reorgMetaKey("new_block"), value) && parseLongValue(value, number)) info.new_block = number;
    readKey(handle, reorgMetaKey("new_hash"), info.new_hash);
    if (readKey(handle, reorgMetaKey("time"), value) && parseLongValue(value, number)) info.time = number;
    readKey(handle, reorgMetaKey("reason"), info.reason);
    return info;
}
