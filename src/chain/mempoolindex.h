// The parsed copy of the mempool's database records that the mempool keeps
// in memory: every record parsed and checked once, when it enters, and then
// found by its hash in constant time and listed in admission order without
// being read or verified again.
//
// The index is a plain container; the mempool fills it and decides what goes
// in, and guards it with its own lock. Beside the records it keeps what the
// store looked like when it was last read in full (the fingerprint), so the
// mempool can tell when the store changed behind its back (a new block, an
// erased or reopened store) and must be read again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "chain/walletfigures.h"
#include "ledger/functions.h"

class CMempoolIndex {
public:
    using record_structure = CFunctions::record_structure;

    // One pending database record.
    struct entry {
        std::int64_t sequence = 0;         // from its key; keys sort by it
        std::string key;                   // its "mempool:record:" key
        record_structure record;           // parsed, checked
        std::size_t bytes = 0;             // size of its stored text
        std::int64_t expires = INT64_MAX;  // first slot in which it is an expired heartbeat
        // Looked up in the chain by the last bringing up to date, which then
        // found it on no block: from then on only the records the chain
        // gained since need comparing with it.
        bool chainChecked = false;
    };

    // What the store looked like when the index was last read in full.
    struct fingerprint {
        const void* handle = nullptr;  // the store's handle
        std::uint64_t generation = 0;  // CBlockDB::generation() before the read
        std::string counter;           // the stored "mempool:next_sequence" value
        std::string lastKey;           // the greatest "mempool:record:" key
        bool operator==(const fingerprint& o) const {
            return handle == o.handle && generation == o.generation && counter == o.counter && lastKey == o.lastKey;
        }
    };

    // Empties the index; valid() is false until the next replace().
    void clear();
    // Takes entries (in key order) as the whole index, read at fp.
    void replace(std::vector<entry> entries, const fingerprint& fp);
    // Appends an entry whose sequence is above every other one.
    void append(entry e);
    // Removes the entries whose keys are listed (any order).
    void removeKeys(const std::vector<std::string>& keys);

    // True once replace() has filled the index.
    bool valid() const { return valid_; }
    const fingerprint& readAt() const { return fingerprint_; }
    // The counter and last key after the mempool's own write.
    void noteOwnWrite(const std::string& counter, const std::string& lastKey);

    // The entry of a hash, null when none; its position in the listing.
    const entry* find(const std::string& hash, std::size_t* position = nullptr) const;
    const std::vector<entry>& entries() const { return entries_; }
    std::size_t size() const { return entries_.size(); }
    // Sum of the entries' bytes.
    std::size_t bytes() const { return bytes_; }

    // The figures of the records a key sends (all zero when it sends none),
    // kept as entries come and go, so that judging one more record of the
    // key costs a lookup, not a pass over the pool.
    CWalletFigures::pending_spends pendingOf(const std::string& sender) const;

    // The first slot in which a pending heartbeat expires; INT64_MAX when
    // none is pending.
    std::int64_t nextExpirySlot() const { return nextExpiry_; }

    // Counts the changes of the entries listed: every append, every removal
    // and clear that drops an entry, every replace that lists other keys
    // (or fills an index that was not valid). A replace with the same keys
    // leaves it, since the same key always stands for the same record.
    std::uint64_t version() const { return version_; }

private:
    // Rebuilds bySequence_, bySender_, bytes_ and nextExpiry_ from entries_.
    void reindex();
    // Counts an entry in bySequence_, bySender_, bytes_ and nextExpiry_.
    void note(const entry& e);

    std::vector<entry> entries_;                                                // in key order
    std::unordered_map<std::string, std::int64_t> bySequence_;                  // hash -> sequence
    std::unordered_map<std::string, CWalletFigures::pending_spends> bySender_;  // sender key -> its records' figures
    std::size_t bytes_ = 0;
    std::int64_t nextExpiry_ = INT64_MAX;
    fingerprint fingerprint_;
    bool valid_ = false;
    std::uint64_t version_ = 1;
};
