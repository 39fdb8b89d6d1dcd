// Block hashes interned to dense ids: 0, 1, 2, ... in the order first met,
// so that an index of stored blocks keeps its per-block data in vectors by
// id and names a parent or a child by four bytes instead of a hash. Ids are
// never reused or moved until clear(); an id's hash stays where it is.
//
// The identity part of the store's two indexes of stored blocks: the child
// index (childindex.h) and the best-chain rebuild's view (rebuildcache.h).
// A plain data structure: its owner guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

class CHashIds {
public:
    // What find answers for a hash never interned.
    static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

    CHashIds() = default;
    // Moved, never copied: a copy's names would point into the original.
    CHashIds(const CHashIds&) = delete;
    CHashIds& operator=(const CHashIds&) = delete;
    CHashIds(CHashIds&&) = default;
    CHashIds& operator=(CHashIds&&) = default;

    // The id of hash, interned when new; added tells whether it was (the
    // owner then grows its per-id data to size()).
    std::uint32_t intern(const std::string& hash, bool& added) {
        // Looked up first: most hashes asked for are known (a block's
        // parent), and emplace would make and drop a node for each.
        if (auto known = ids_.find(hash); known != ids_.end()) {
            added = false;
            return known->second;
        }
        auto [at, inserted] = ids_.emplace(hash, static_cast<std::uint32_t>(names_.size()));
        if (inserted) names_.push_back(&at->first);
        added = inserted;
        return at->second;
    }

    // intern for a hash that is most likely new: looked up once, by the
    // insertion itself.
    std::uint32_t internNew(const std::string& hash, bool& added) {
        auto [at, inserted] = ids_.emplace(hash, static_cast<std::uint32_t>(names_.size()));
        if (inserted) names_.push_back(&at->first);
        added = inserted;
        return at->second;
    }

    // The id of hash; kNone when it was never interned.
    std::uint32_t find(const std::string& hash) const {
        auto it = ids_.find(hash);
        return it == ids_.end() ? kNone : it->second;
    }

    // The hash of an interned id (id < size()).
    const std::string& hashOf(std::uint32_t id) const { return *names_[id]; }

    // The number of ids handed out.
    std::size_t size() const { return names_.size(); }

    // Forgets every id.
    void clear() {
        ids_.clear();
        names_.clear();
    }

private:
    std::unordered_map<std::string, std::uint32_t> ids_;  // hash -> id
    std::vector<const std::string*> names_;               // id -> the key of ids_, which never moves
};
