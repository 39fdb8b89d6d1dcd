// Chain navigation: the step of every chain walk (getNextBlock) with its two
// index sources and its fallback to the stored children, the walk to the
// last connected block, and the listing and scan of stored block texts.
#include <leveldb/db.h>
#include <leveldb/iterator.h>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "chain/store/blockdb.h"
#include "chain/store/storeinternals.h"
#include "chain/store/storekeys.h"

namespace {

using Block = CFunctions::block_structure;
using namespace storekeys;
using namespace storeinternals;

}  // namespace

// Reads the number index first, then the hash index of the block stored under number. A number
// entry is returned without a check that the block links back, which getNextBlock makes
// afterwards. A result below 1 means no child was found; a stored 0 therefore still goes on to the
// hash index.
std::int64_t CBlockDB::getNextBlockId(std::int64_t number) {
    leveldb::DB* handle = getDatabase();
    if (handle == nullptr) {
        reportNoDatabase("getNextBlockId");
        return -1;
    }
    std::int64_t result = -1;
    std::string value;
    std::int64_t indexed = 0;
    if (readKey(handle, nextBlockIdKey(number), value) && parseLongValue(value, indexed)) result = indexed;
    if (result < 1) {
        Block parent = getBlock(number);
        if (!parent.hash.empty() && readKey(handle, nextHashKey(parent.hash), value)) {
            Block child = getBlockByHash(value);
            if (childConnectsToParent(child, parent)) result = child.number;
        }
    }
    return result;
}

// Tries the hash index, then the number index, then the stored children. An index entry is only a
// hint: the block it names must pass childConnectsToParent, so an entry that no longer fits falls
// through to the next source instead of leading the walk onto another branch.
CFunctions::block_structure CBlockDB::getNextBlockByHash(const CFunctions::block_structure& parent) {
    if (parent.number <= 0 || parent.hash.empty()) return noBlock();
    leveldb::DB* handle = getDatabase();
    if (handle == nullptr) return noBlock();

    std::string value;
    if (readKey(handle, nextHashKey(parent.hash), value)) {
        Block child = getBlockByHash(value);
        if (childConnectsToParent(child, parent)) return child;
    }
    std::int64_t number = 0;
    if (readKey(handle, nextBlockIdKey(parent.number), value) && parseLongValue(value, number) && number > 0) {
        Block child = getBlock(number);
        if (child.number > 0 && childConnectsToParent(child, parent)) return child;
    }

    // Fallback: the preferred stored child that links back, found through the
    // child index rather than by reading every stored block.
    Block best = noBlock();
    // The text under a key may hold several blocks, so the one with the candidate's hash is picked
    // out. The break ends only the inner loop: the remaining candidates still compete for best.
    for (const ChildCandidate& c : storedChildren(handle, parent.hash)) {
        if (!readKey(handle, c.key, value)) continue;
        for (Block& block : CFunctions::readBlocks(value)) {
            if (block.hash != c.hash) continue;
            if (childConnectsToParent(block, parent) && preferBlockVariant(block, best)) best = std::move(block);
            break;
        }
    }
    return best;
}

CFunctions::block_structure CBlockDB::getNextBlock(const CFunctions::block_structure& block) {
    Block next = getNextBlockByHash(block);
    if (next.number >= 1) return next;
    next = getBlock(getNextBlockId(block.number));
    // The id may come from the number index alone, so the link is tested here. A mismatch sets
    // only number to -1, so callers must test number before using other fields.
    if (next.number < 1 || !childConnectsToParent(next, block)) next.number = -1;
    return next;
}

std::int64_t CBlockDB::getConnectedLatestBlockId() {
    std::int64_t first = getFirstBlockId();
    if (first < 0) return -1;
    Block current = getBlock(first);
    std::int64_t answer = current.number;
    // No step limit: the ledger replays the whole chain, and so does this.
    while (current.number > 0) {
        answer = current.number;
        Block next = getNextBlock(current);
        // Numbers must rise at each step, so a loop of links can't hold the walk: after block 7, a
        // next block numbered 7 or 5 leaves 7 as the answer.
        if (next.number < 1 || next.number <= current.number) break;
        current = std::move(next);
    }
    leveldb::DB* handle = getDatabase();
    if (handle != nullptr) {
        const std::string key = chainMetaKey("connected_latest");
        const std::string text = std::to_string(answer);
        std::string stored;
        readKey(handle, key, stored);
        if (stored != text) putOne(handle, key, text);
    }
    return answer;
}

std::vector<CFunctions::block_structure> CBlockDB::getStoredBlocks() {
    std::vector<Block> blocks;
    leveldb::DB* handle = getDatabase();
    if (handle == nullptr) return blocks;
    std::unordered_set<std::string> seen;
    forEachBlockText(handle, [&](std::string_view, std::string_view text) {
        for (Block& block : CFunctions::readBlocks(text)) {
            if (block.number <= 0) continue;
            // A block may be stored under more than one key; the first copy in key order is kept.
            if (seen.insert(block.hash).second) blocks.push_back(std::move(block));
        }
    });
    return blocks;
}

// The views given to visit point into the iterator and last only until it moves, so a visitor must
// copy what it keeps.
bool storeinternals::forEachBlockText(leveldb::DB* handle,
                                      const std::function<void(std::string_view key, std::string_view text)>& visit) {
    leveldb::ReadOptions options;
    // A pass over the stored blocks would otherwise push the data of ordinary reads out of
    // leveldb's block cache.
    options.fill_cache = false;
    std::unique_ptr<leveldb::Iterator> it(handle->NewIterator(options));
    // "b_" < "bf_" < "block:" byte-wise: the three families lie in one range.
    for (it->Seek(kCanonicalCopyPrefix); it->Valid(); it->Next()) {
        std::string_view key(it->key().data(), it->key().size());
        if (key.compare(std::string_view(kAfterBlockTexts)) >= 0) break;
        if (!copyKindOf(key)) continue;
        visit(key, std::string_view(it->value().data(), it->value().size()));
    }
    // Valid() also turns false on a read error, so the status tells a broken-off scan from a
    // complete one.
    return it->status().ok();
}
