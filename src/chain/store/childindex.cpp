/*
 * Keeps a parent-to-children index over stored block texts, plus a number-ordered list that shows
 * which blocks share a number. Texts enter through add and leave through remove; both cut a text
 * into block heads, turn hashes into ids and edit the copies held in the block's node. The copy
 * under the smallest key decides the number and parent that the queries answer with. During a
 * build the ordered list waits for endBuild to sort it, while later edits go through relist, which
 * needs it already sorted.
 */
#include "chain/store/childindex.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <unordered_set>
#include <utility>

#include "ledger/functions.h"
#include "ledger/textutil.h"

namespace storeinternals {

namespace {

using namespace storekeys;

// The identity of each block in a block text, read by the same rules as the
// block reader (brace-balanced block texts; the first occurrence of each
// key; only blocks with a number above 0 and a hash) but without its
// records, which the child index does not need.
struct BlockHead {
    std::string hash;
    std::string previousHash;
    std::int64_t number = 0;
};

// Jumps from an opening brace to its matching close, so nested braces do not start another head. A
// text that ends before its closing brace stops the scan and keeps the heads found so far. Number
// 12, hash ab and previous hash aa give {ab, aa, 12}.
std::vector<BlockHead> readBlockHeads(std::string_view text) {
    std::vector<BlockHead> heads;
    std::size_t p = 0;
    while (true) {
        std::size_t open = text.find('{', p);
        if (open == std::string_view::npos) break;
        std::size_t close = textutil::findClosingBrace(text, open);
        if (close == std::string_view::npos) break;
        std::string_view block = text.substr(open, close - open + 1);
        p = close + 1;
        std::string_view number = CFunctions::findSection(block, "\"number\":\"", "\"");
        std::string_view hash = CFunctions::findSection(block, "\"hash\":\"", "\"");
        const std::int64_t n = textutil::parseLeadingDecimal(number);
        if (n <= 0 || hash.empty()) continue;
        heads.push_back(
            {std::string(hash), std::string(CFunctions::findSection(block, "\"previous_block_hash\":\"", "\"")), n});
    }
    return heads;
}

}  // namespace

void ChildIndex::reset() {
    built_ = false;
    building_ = false;
    ids_.clear();
    recent_[0] = recent_[1] = CHashIds::kNone;
    nodes_.clear();
    listed_.clear();
    listed_.shrink_to_fit();
}

void ChildIndex::build(leveldb::DB* handle) {
    beginBuild();
    // A failed read may already have filled some nodes, so everything is dropped rather than
    // answering from half an index.
    if (!forEachBlockText(handle, [&](std::string_view key, std::string_view text) { add(key, text); })) return reset();
    endBuild();
}

void ChildIndex::beginBuild() {
    reset();
    building_ = true;
}

void ChildIndex::endBuild() {
    building_ = false;
    for (std::uint32_t id = 0; id < nodes_.size(); ++id)
        if (const Copy* first = firstCopy(id)) listed_.emplace_back(first->number, id);
    std::sort(listed_.begin(), listed_.end());
    built_ = true;
}

void ChildIndex::add(std::string_view key, std::string_view value, std::vector<std::int64_t>* numbers,
                     const CFunctions::block_structure* only) {
    std::optional<CopyKind> kind = copyKindOf(key);
    if (!kind) return;
    std::string_view suffix = key.substr(std::string_view(copyPrefix(*kind)).size());
    // A text that reads back as one block holds that block alone: its
    // identity is the block's own, as reading the text would give it.
    std::vector<BlockHead> heads;
    if (only == nullptr)
        heads = readBlockHeads(value);
    else if (only->number > 0 && !only->hash.empty())
        heads.push_back({only->hash, only->previous_block_hash, only->number});
    // Each block once, its first copy in the text counting (a text of one
    // block needs no set).
    std::unordered_set<std::string> seen;
    for (const BlockHead& b : heads) {
        if (heads.size() > 1 && !seen.insert(b.hash).second) continue;
        std::uint32_t id = intern(b.hash);
        // Both interns come before nodes_ is indexed, since a new hash appends a node and can move
        // the others.
        std::uint32_t parent = intern(b.previousHash);
        std::optional<std::int64_t> before;
        // Taken before the new copy goes in, because a smaller key may change which copy counts as
        // first. A build skips this, as listed_ is filled at its end.
        if (const Copy* first = building_ ? nullptr : firstCopy(id)) before = first->number;
        Copy copy;
        copy.kind = *kind;
        // In a text under block:h1 that holds h1 and h2, h1 needs no stored suffix, while h2 must
        // keep h1 as its suffix so that its key can be put together again.
        copy.implied = *kind == kHashCopy && suffix == b.hash;
        if (!copy.implied) copy.suffix = std::string(suffix);
        copy.prev = parent;
        copy.number = b.number;
        bool listed = false;
        // Checked before this copy is added, so that a child stored under three keys with one
        // parent enters that parent's children once.
        for (const Copy& c : nodes_[id].copies) listed = listed || c.prev == parent;
        nodes_[id].copies.push_back(std::move(copy));
        if (!listed) nodes_[parent].children.push_back(id);
        if (!building_) relist(id, before, numbers);
    }
}

// Undoes add block by block, finding the copy by kind and full key. A false return can come
// partway through a text, after its earlier blocks were already taken out.
bool ChildIndex::remove(std::string_view key, std::string_view value, std::vector<std::int64_t>* numbers) {
    std::optional<CopyKind> kind = copyKindOf(key);
    if (!kind) return true;
    std::unordered_set<std::string> seen;
    for (const BlockHead& b : readBlockHeads(value)) {
        if (!seen.insert(b.hash).second) continue;
        const std::uint32_t id = ids_.find(b.hash);
        if (id == CHashIds::kNone) return false;
        std::vector<Copy>& copies = nodes_[id].copies;
        auto at = std::find_if(copies.begin(), copies.end(),
                               [&](const Copy& c) { return c.kind == *kind && fullKey(c, id) == key; });
        if (at == copies.end()) return false;
        // The copy just found is still in place, so a first copy exists; it must be read before
        // the erase, which may remove that very copy.
        const std::optional<std::int64_t> before = firstCopy(id)->number;
        std::uint32_t parent = at->prev;
        copies.erase(at);
        bool stillListed = std::any_of(copies.begin(), copies.end(), [&](const Copy& c) { return c.prev == parent; });
        if (!stillListed) {
            std::vector<std::uint32_t>& children = nodes_[parent].children;
            children.erase(std::remove(children.begin(), children.end(), id), children.end());
        }
        relist(id, before, numbers);
    }
    return true;
}

std::vector<ChildCandidate> ChildIndex::candidates(const std::string& parentHash) const {
    std::vector<ChildCandidate> out;
    const std::uint32_t parent = ids_.find(parentHash);
    if (parent == CHashIds::kNone) return out;
    for (std::uint32_t child : nodes_[parent].children) {
        // A child is linked under every parent its copies name, but answers for the first copy's
        // parent alone: with copies naming A and B, A's under the smaller key, a query for B
        // leaves it out.
        const Copy* first = firstCopy(child);
        if (first && first->prev == parent) out.push_back({fullKey(*first, child), ids_.hashOf(child)});
    }
    return out;
}

std::vector<ChildCandidate> ChildIndex::listedAt(std::int64_t number) const {
    std::vector<ChildCandidate> out;
    auto at = std::lower_bound(listed_.begin(), listed_.end(), std::make_pair(number, std::uint32_t{0}));
    for (; at != listed_.end() && at->first == number; ++at) {
        const Copy* first = firstCopy(at->second);
        if (first) out.push_back({fullKey(*first, at->second), ids_.hashOf(at->second)});
    }
    return out;
}

std::vector<std::int64_t> ChildIndex::sharedNumbers() const {
    std::vector<std::int64_t> out;
    // Equal numbers lie side by side in the sorted list, and the test on out.back() reports a
    // longer run once: 5, 5, 5, 7, 8, 8 gives 5, 8.
    for (std::size_t i = 1; i < listed_.size(); ++i)
        if (listed_[i].first == listed_[i - 1].first && (out.empty() || out.back() != listed_[i].first))
            out.push_back(listed_[i].first);
    return out;
}

// Scans all copies, as they are kept in order of arrival. The pointer reaches into the node's
// vector, so it holds only until the copies change.
const ChildIndex::Copy* ChildIndex::firstCopy(std::uint32_t id) const {
    const Copy* first = nullptr;
    for (const Copy& c : nodes_[id].copies)
        if (!first || keyBefore(c, *first, id)) first = &c;
    return first;
}

void ChildIndex::relist(std::uint32_t id, std::optional<std::int64_t> before, std::vector<std::int64_t>* numbers) {
    const Copy* first = firstCopy(id);
    const std::optional<std::int64_t> after = first ? std::optional<std::int64_t>(first->number) : std::nullopt;
    if (numbers) {
        // Noted even when the number stays the same, since the text behind it may differ: 7 to 9
        // notes both, 7 to 7 notes 7 once.
        if (before) numbers->push_back(*before);
        if (after && after != before) numbers->push_back(*after);
    }
    if (before == after) return;
    if (before) {
        auto at = std::lower_bound(listed_.begin(), listed_.end(), std::make_pair(*before, id));
        if (at != listed_.end() && *at == std::make_pair(*before, id)) listed_.erase(at);
    }
    if (after) {
        const auto entry = std::make_pair(*after, id);
        listed_.insert(std::upper_bound(listed_.begin(), listed_.end(), entry), entry);
    }
}

std::uint32_t ChildIndex::intern(const std::string& hash) {
    for (std::uint32_t id : recent_)
        if (id != CHashIds::kNone && ids_.hashOf(id) == hash) return id;
    bool added = false;
    const std::uint32_t id = ids_.intern(hash, added);
    // Keeps nodes_ growing in step with the ids, which serve as its indexes.
    if (added) nodes_.emplace_back();
    recent_[1] = recent_[0];
    recent_[0] = id;
    return id;
}

std::string ChildIndex::fullKey(const Copy& c, std::uint32_t id) const {
    std::string key = copyPrefix(c.kind);
    key += suffixOf(c, id);
    return key;
}

std::string_view ChildIndex::suffixOf(const Copy& c, std::uint32_t id) const {
    return c.implied ? std::string_view(ids_.hashOf(id)) : std::string_view(c.suffix);
}

bool ChildIndex::keyBefore(const Copy& a, const Copy& b, std::uint32_t id) const {
    return textutil::joinedLess(copyPrefix(a.kind), suffixOf(a, id), copyPrefix(b.kind), suffixOf(b, id));
}

}  // namespace storeinternals
