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
};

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
        if (textutil::parseLeadingDecimal(number) <= 0 || hash.empty()) continue;
        heads.push_back(
            {std::string(hash), std::string(CFunctions::findSection(block, "\"previous_block_hash\":\"", "\""))});
    }
    return heads;
}

}  // namespace

void ChildIndex::reset() {
    built_ = false;
    ids_.clear();
    nodes_.clear();
}

void ChildIndex::build(leveldb::DB* handle) {
    reset();
    built_ = forEachBlockText(handle, [&](std::string_view key, std::string_view text) { add(key, text); });
    if (!built_) reset();
}

void ChildIndex::add(std::string_view key, std::string_view value) {
    std::optional<CopyKind> kind = copyKindOf(key);
    if (!kind) return;
    std::string_view suffix = key.substr(std::string_view(copyPrefix(*kind)).size());
    std::unordered_set<std::string> seen;
    for (const BlockHead& b : readBlockHeads(value)) {
        if (!seen.insert(b.hash).second) continue;
        std::uint32_t id = intern(b.hash);
        std::uint32_t parent = intern(b.previousHash);
        Copy copy;
        copy.kind = *kind;
        copy.implied = *kind == kHashCopy && suffix == b.hash;
        if (!copy.implied) copy.suffix = std::string(suffix);
        copy.prev = parent;
        bool listed = false;
        for (const Copy& c : nodes_[id].copies) listed = listed || c.prev == parent;
        nodes_[id].copies.push_back(std::move(copy));
        if (!listed) nodes_[parent].children.push_back(id);
    }
}

bool ChildIndex::remove(std::string_view key, std::string_view value) {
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
        std::uint32_t parent = at->prev;
        copies.erase(at);
        bool stillListed = std::any_of(copies.begin(), copies.end(), [&](const Copy& c) { return c.prev == parent; });
        if (!stillListed) {
            std::vector<std::uint32_t>& children = nodes_[parent].children;
            children.erase(std::remove(children.begin(), children.end(), id), children.end());
        }
    }
    return true;
}

std::vector<ChildCandidate> ChildIndex::candidates(const std::string& parentHash) const {
    std::vector<ChildCandidate> out;
    const std::uint32_t parent = ids_.find(parentHash);
    if (parent == CHashIds::kNone) return out;
    for (std::uint32_t child : nodes_[parent].children) {
        const std::vector<Copy>& copies = nodes_[child].copies;
        const Copy* first = nullptr;
        std::string firstKey;
        for (const Copy& c : copies) {
            std::string key = fullKey(c, child);
            if (!first || key < firstKey) {
                first = &c;
                firstKey = std::move(key);
            }
        }
        if (first && first->prev == parent) out.push_back({std::move(firstKey), ids_.hashOf(child)});
    }
    return out;
}

std::uint32_t ChildIndex::intern(const std::string& hash) {
    bool added = false;
    const std::uint32_t id = ids_.intern(hash, added);
    if (added) nodes_.emplace_back();
    return id;
}

std::string ChildIndex::fullKey(const Copy& c, std::uint32_t id) const {
    std::string key = copyPrefix(c.kind);
    key += c.implied ? ids_.hashOf(id) : c.suffix;
    return key;
}

}  // namespace storeinternals
