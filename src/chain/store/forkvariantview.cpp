#include "chain/store/forkvariantview.h"

#include <leveldb/db.h>
#include <leveldb/iterator.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "chain/store/storeinternals.h"
#include "chain/store/storekeys.h"
#include "ledger/functions.h"

namespace {

using Variant = CBlockDB::fork_variant;
using namespace storekeys;

// The getForkVariants order within one number: the canonical block first,
// then by hash.
bool variantOrder(const Variant& a, const Variant& b) {
    if (a.canonical != b.canonical) return a.canonical;
    return a.hash < b.hash;
}

}  // namespace

void CForkVariantView::clear() { *this = CForkVariantView(); }

std::shared_ptr<const std::vector<CBlockDB::fork_variant>> CForkVariantView::first(int limit) {
    if (firstList_ && firstLimit_ == limit) return firstList_;
    const std::size_t most = limit > 0 ? static_cast<std::size_t>(limit) : SIZE_MAX;
    std::vector<Variant> out;
    if (plain_) {
        out.assign(plainVariants_.begin(), plainVariants_.begin() + std::min(most, plainVariants_.size()));
    } else {
        for (auto it = variants_.begin(); it != variants_.end() && out.size() < most; ++it)
            for (std::size_t i = 0; i < it->second.size() && out.size() < most; ++i) out.push_back(it->second[i]);
    }
    firstList_ = std::make_shared<const std::vector<Variant>>(std::move(out));
    firstLimit_ = limit;
    return firstList_;
}

void CForkVariantView::update(leveldb::DB* handle) {
    storeinternals::VariantChanges changes;
    if (!following_ || !storeinternals::variantChangesSince(position_, changes)) return rebuild(handle);
    const std::unordered_set<std::int64_t> numbers(changes.numbers.begin(), changes.numbers.end());
    for (std::int64_t number : numbers) {
        recountSlots(handle, number);
        if (!relist(handle, number)) return rebuild(handle);
    }
}

void CForkVariantView::rebuild(leveldb::DB* handle) {
    clear();
    std::vector<std::int64_t> shared;
    if (!storeinternals::followVariants(handle, position_, shared)) return readPlain(handle);
    following_ = true;

    // The "slot:" keys of one plainly written number lie together (they
    // share the prefix "slot:" + number + ":"): counted by runs.
    std::unique_ptr<leveldb::Iterator> it(handle->NewIterator(leveldb::ReadOptions()));
    const std::size_t prefixSize = std::string_view(kSlotPrefix).size();
    std::int64_t run = 0, runNumber = 0;
    auto endRun = [&] {
        if (run > 1) slots_[runNumber] = run;
        run = 0;
    };
    for (it->Seek(kSlotPrefix); it->Valid() && it->key().starts_with(kSlotPrefix); it->Next()) {
        const std::string_view key(it->key().data(), it->key().size());
        const std::size_t second = key.find(':', prefixSize);
        if (second == std::string_view::npos) continue;
        const std::string digits(key.substr(prefixSize, second - prefixSize));
        std::int64_t number = 0;
        if (!CBlockDB::parseLongValue(digits, number)) continue;
        if (std::to_string(number) != digits) {
            ++oddSlots_[number];
            continue;
        }
        if (run > 0 && number != runNumber) endRun();
        runNumber = number;
        ++run;
    }
    endRun();
    for (const auto& [number, odd] : oddSlots_) {
        auto at = slots_.find(number);
        if (at != slots_.end()) {
            at->second += odd;
            continue;
        }
        // A plain run of one (or none) plus the odd keys.
        std::string probe = kSlotPrefix + std::to_string(number) + ":";
        std::int64_t plain = 0;
        for (it->Seek(probe); it->Valid() && it->key().starts_with(probe) && plain < 2; it->Next()) ++plain;
        if (plain + odd > 1) slots_[number] = plain + odd;
    }
    for (const auto& [number, slots] : slots_) count_ += slots - 1;

    for (std::int64_t number : shared)
        if (!relist(handle, number)) return readPlain(handle);
}

void CForkVariantView::readPlain(leveldb::DB* handle) {
    clear();
    plain_ = true;
    CBlockDB db;
    count_ = CBlockDB::scanForkVariantCount(handle);
    plainVariants_ = db.getForkVariants(0);
}

void CForkVariantView::recountSlots(leveldb::DB* handle, std::int64_t number) {
    const std::string prefix = kSlotPrefix + std::to_string(number) + ":";
    std::int64_t slots = 0;
    std::unique_ptr<leveldb::Iterator> it(handle->NewIterator(leveldb::ReadOptions()));
    for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next()) ++slots;
    if (auto odd = oddSlots_.find(number); odd != oddSlots_.end()) slots += odd->second;
    auto at = slots_.find(number);
    if (at != slots_.end()) {
        count_ -= at->second - 1;
        slots_.erase(at);
    }
    if (slots > 1) {
        slots_[number] = slots;
        count_ += slots - 1;
    }
}

bool CForkVariantView::relist(leveldb::DB* handle, std::int64_t number) {
    std::vector<storeinternals::ChildCandidate> listed;
    if (!storeinternals::listedAt(handle, number, listed)) return false;
    if (variants_.erase(number) > 0) firstList_.reset();
    if (listed.size() < 2) return true;

    // Which block is canonical follows from the "canonical:" entry, the
    // "b_" copy and the first block of the "block:" text the entry names:
    // that block is listed at this number whenever it is one of its
    // variants, so a change of that text changes its listed blocks, and
    // the number is read again.
    CBlockDB db;
    const std::string canonical = db.getBlock(number).hash;
    std::vector<Variant> blocks;
    for (const storeinternals::ChildCandidate& c : listed) {
        std::string text;
        if (!CBlockDB::readKey(handle, c.key, text)) continue;
        // The first block of that hash in its first copy, as the listing
        // of stored blocks takes it.
        for (const CFunctions::block_structure& b : CFunctions::readBlocks(text)) {
            if (b.hash != c.hash) continue;
            Variant v;
            v.block_id = number;
            v.hash = b.hash;
            v.previous_hash = b.previous_block_hash;
            v.creator_key = b.creator_key;
            v.canonical = !canonical.empty() && canonical == b.hash;
            blocks.push_back(std::move(v));
            break;
        }
    }
    std::sort(blocks.begin(), blocks.end(), variantOrder);
    variants_[number] = std::move(blocks);
    firstList_.reset();
    return true;
}
