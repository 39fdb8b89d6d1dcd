/*
 * Keeps pending entries in a vector sorted by sequence, with lookup tables and totals derived from
 * it. Appending updates the derived figures for one entry, while removal and replacement rebuild
 * them from the whole vector. The sort order must hold, since lookup by hash ends in a binary
 * search on sequence.
 */
#include "chain/mempoolindex.h"

#include <algorithm>
#include <unordered_set>

void CMempoolIndex::clear() {
    if (valid_ || !entries_.empty()) ++version_;
    entries_.clear();
    reindex();
    fingerprint_ = fingerprint();
    valid_ = false;
}

void CMempoolIndex::replace(std::vector<entry> entries, const fingerprint& fp) {
    const auto sameKey = [](const entry& a, const entry& b) { return a.key == b.key; };
    // Compared before the move below, which takes the new list away. A difference in length alone
    // also counts as a change.
    if (!valid_ || !std::equal(entries_.begin(), entries_.end(), entries.begin(), entries.end(), sameKey)) ++version_;
    entries_ = std::move(entries);
    reindex();
    fingerprint_ = fp;
    valid_ = true;
}

void CMempoolIndex::append(entry e) {
    // Must run before the move, which may empty the strings of e.
    note(e);
    entries_.push_back(std::move(e));
    ++version_;
}

void CMempoolIndex::removeKeys(const std::vector<std::string>& keys) {
    if (keys.empty()) return;
    const std::unordered_set<std::string> gone(keys.begin(), keys.end());
    const std::size_t before = entries_.size();
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [&](const entry& e) { return gone.count(e.key); }),
                   entries_.end());
    if (entries_.size() != before) ++version_;
    // The earliest expiry is a running minimum that cannot be taken back for one removed entry, so
    // everything is recounted.
    reindex();
}

void CMempoolIndex::noteOwnWrite(const std::string& counter, const std::string& lastKey) {
    fingerprint_.counter = counter;
    fingerprint_.lastKey = lastKey;
}

const CMempoolIndex::entry* CMempoolIndex::find(const std::string& hash, std::size_t* position) const {
    const auto it = bySequence_.find(hash);
    if (it == bySequence_.end()) return nullptr;
    // The map gives a sequence, not a position, because removals shift positions: among sequences
    // 3, 5 and 9, sequence 5 is found at position 1.
    const auto at = std::lower_bound(entries_.begin(), entries_.end(), it->second,
                                     [](const entry& e, std::int64_t sequence) { return e.sequence < sequence; });
    if (at == entries_.end() || at->sequence != it->second) return nullptr;
    if (position) *position = static_cast<std::size_t>(at - entries_.begin());
    return &*at;
}

CWalletFigures::pending_spends CMempoolIndex::pendingOf(const std::string& sender) const {
    const auto it = bySender_.find(sender);
    return it == bySender_.end() ? CWalletFigures::pending_spends() : it->second;
}

void CMempoolIndex::note(const entry& e) {
    // Of two entries with the same hash, the one noted later wins.
    if (!e.record.hash.empty()) bySequence_[e.record.hash] = e.sequence;
    if (!e.record.sndkey.empty()) bySender_[e.record.sndkey].add(e.record);
    bytes_ += e.bytes;
    nextExpiry_ = std::min(nextExpiry_, e.expires);
}

void CMempoolIndex::reindex() {
    bySequence_.clear();
    bySender_.clear();
    bytes_ = 0;
    nextExpiry_ = INT64_MAX;
    for (const entry& e : entries_) note(e);
}
