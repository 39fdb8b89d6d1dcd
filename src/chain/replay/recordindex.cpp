#include "chain/replay/recordindex.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "chain/replay/walkedview.h"
#include "chain/replay/ledgerstate.h"
#include "chain/rules/hashset.h"
#include "chain/rules/recordrules.h"
#include "chain/store/blockdb.h"

namespace {

using Block = CFunctions::block_structure;
using Record = CFunctions::record_structure;

// One entry of a key: the block's position on the walk and the record's
// index with the role in its two low bits.
struct KeyEntry {
    std::uint32_t position;
    std::uint32_t indexAndRole;
};

// Where a record hash first occurs: the block's position and the index.
struct Location {
    std::uint32_t position;
    std::uint32_t index;
};

// What the walk has found so far, block by block.
class Index {
public:
    // Adds the next block of the walk.
    void add(CBlockDB& db, const Block& b) {
        const auto position = static_cast<std::uint32_t>(numbers_.size());
        numbers_.push_back(b.number);
        blockHashes_.push_back(CPackedHash::of(b.hash));
        if (!blockHashes_.back().isNormal()) oddHashes_.emplace(position, b.hash);
        for (std::size_t i = 0; i < b.records.size(); ++i) {
            const Record& r = b.records[i];
            const auto index = static_cast<std::uint32_t>(i);
            // A repeated hash is skipped whole, as the ledger skips it.
            if (!r.hash.empty()) {
                const CPackedHash packed = CPackedHash::of(r.hash);
                if (!records_.emplace(packed, Location{position, index}).second) continue;
                noteFirstFound(position, packed);
            }
            if (!r.sndkey.empty()) addEntry(r.sndkey, position, index, CRecordIndex::role::sender);
            if (!r.rcvkey.empty()) addEntry(r.rcvkey, position, index, CRecordIndex::role::recipient);
            if (recordrules::paysCreatorFee(r) && !b.creator_key.empty())
                addEntry(b.creator_key, position, index, CRecordIndex::role::creator);
            if (r.typ == CFunctions::CARRY_FORWARD) {
                const bool credited = earnsCredit(db, b, r);
                if (!r.hash.empty()) credits_.emplace(CPackedHash::of(r.hash), credited);
            }
        }
    }

    CRecordIndex::place find(const std::string& hash) const {
        CRecordIndex::place out;
        if (hash.empty()) return out;
        auto it = records_.find(CPackedHash::of(hash));
        if (it == records_.end()) return out;
        out.found = true;
        out.block = numbers_[it->second.position];
        out.block_hash = hashAt(it->second.position);
        out.index = static_cast<std::int32_t>(it->second.index);
        return out;
    }

    bool contains(const std::string& hash) const { return !hash.empty() && records_.count(CPackedHash::of(hash)) != 0; }

    std::vector<CRecordIndex::entry> entriesOf(const std::string& key, std::size_t limit) const {
        std::vector<CRecordIndex::entry> out;
        auto it = keys_.find(key);
        if (key.empty() || it == keys_.end()) return out;
        const std::vector<KeyEntry>& all = it->second;
        const std::size_t from = limit > 0 && all.size() > limit ? all.size() - limit : 0;
        out.reserve(all.size() - from);
        for (std::size_t i = from; i < all.size(); ++i) {
            CRecordIndex::entry e;
            e.block = numbers_[all[i].position];
            e.block_hash = hashAt(all[i].position);
            e.index = static_cast<std::int32_t>(all[i].indexAndRole >> 2);
            e.kind = static_cast<CRecordIndex::role>(all[i].indexAndRole & 3);
            out.push_back(std::move(e));
        }
        return out;
    }

    std::uint64_t walk() const { return walk_; }
    std::int64_t blocks() const { return static_cast<std::int64_t>(numbers_.size()); }

    // The hashes first found in the blocks from position `from` on; false
    // when the log no longer reaches back that far.
    bool firstFoundFrom(std::int64_t from, std::vector<CPackedHash>& found) const {
        found.clear();
        if (from < firstFoundFrom_ || from > blocks()) return false;
        auto it = std::lower_bound(firstFound_.begin(), firstFound_.end(), from,
                                   [](const auto& e, std::int64_t p) { return e.first < p; });
        for (; it != firstFound_.end(); ++it) found.push_back(it->second);
        return true;
    }

    int credit(const std::string& hash) const {
        auto it = hash.empty() ? credits_.end() : credits_.find(CPackedHash::of(hash));
        return it == credits_.end() ? -1 : (it->second ? 1 : 0);
    }

private:
    // The block hash at a position as it was written.
    std::string hashAt(std::uint32_t position) const {
        if (blockHashes_[position].isNormal()) return blockHashes_[position].text();
        auto it = oddHashes_.find(position);
        return it == oddHashes_.end() ? std::string() : it->second;
    }

    // Logs a hash first found at a position; past the bound, the older half
    // of the log is dropped whole positions at a time.
    void noteFirstFound(std::uint32_t position, const CPackedHash& packed) {
        firstFound_.emplace_back(position, packed);
        if (firstFound_.size() <= kFirstFoundLog) return;
        const std::uint32_t cut = firstFound_[firstFound_.size() / 2].first + 1;
        auto keep = std::lower_bound(firstFound_.begin(), firstFound_.end(), cut,
                                     [](const auto& e, std::uint32_t p) { return e.first < p; });
        firstFound_.erase(firstFound_.begin(), keep);
        firstFoundFrom_ = cut;
    }

    void addEntry(const std::string& key, std::uint32_t position, std::uint32_t index, CRecordIndex::role kind) {
        keys_[key].push_back({position, index << 2 | static_cast<std::uint32_t>(kind)});
    }

    // The ledger's credit rule, with the ledger's own snapshot balances: the
    // basic balance history of the ledger's replay of this walk up to this
    // block (the checkpoint lies before it). Carry-forward records are rare,
    // and the replay is the ledger's kept one, continued as the chain grows.
    bool earnsCredit(CBlockDB& db, const Block& b, const Record& r) {
        const std::string key =
            recordrules::carryForwardEarningKey(r, b.number, [&](const std::string& who, std::int64_t checkpoint) {
                if (!ledger_ || ledger_->lastBlock.number < checkpoint)
                    ledger_ = CLedgerState::walkCore(db, numbers_.front(), b.number);
                return ledger_ ? ledger_->basicBalanceAt(who, checkpoint) : 0.0;
            });
        return !key.empty() && creditedKeys_.insert(key).second;
    }

    static constexpr std::size_t kFirstFoundLog = 1 << 14;
    static std::uint64_t nextWalk() {
        static std::atomic<std::uint64_t> next{1};
        return next.fetch_add(1);
    }
    std::uint64_t walk_ = nextWalk();  // this index's own number: a walk made afresh is a new index
    // The hashes first found in the newest blocks, by position, oldest first:
    // complete for every position from firstFoundFrom_ on.
    std::vector<std::pair<std::uint32_t, CPackedHash>> firstFound_;
    std::int64_t firstFoundFrom_ = 0;
    std::vector<std::int64_t> numbers_;                            // block numbers in walk order
    std::vector<CPackedHash> blockHashes_;                         // their hashes
    std::unordered_map<std::uint32_t, std::string> oddHashes_;     // texts of hashes not in normal form, by position
    CHashMap<Location> records_;                                   // record hash -> first place
    std::unordered_map<std::string, std::vector<KeyEntry>> keys_;  // public key -> entries in walk order
    CHashMap<bool> credits_;                                       // carry-forward record hash -> credited
    std::set<std::string> creditedKeys_;                           // carry-forward keys credited so far
    CLedgerState::core_ptr ledger_;                                // the ledger replay the snapshots are read from
};

// The index of the walk to the tip.
CWalkedView<Index>& walked() {
    static CWalkedView<Index> view(CWalkedView<Index>::end_at::tip);
    return view;
}

// Calls use(index, blocks) with the index of the store as it is now.
template <class Use>
decltype(auto) withIndex(CBlockDB& db, Use use) {
    return walked().with(
        db, [&db](Index& index, const Block& b) { index.add(db, b); }, use);
}

}  // namespace

CRecordIndex::place CRecordIndex::find(CBlockDB& db, const std::string& hash) {
    if (hash.empty()) return place();
    return withIndex(db, [&](const Index& index, std::int64_t) { return index.find(hash); });
}

bool CRecordIndex::contains(CBlockDB& db, const std::string& hash) {
    if (hash.empty()) return false;
    return withIndex(db, [&](const Index& index, std::int64_t) { return index.contains(hash); });
}

std::vector<CRecordIndex::entry> CRecordIndex::entriesOf(CBlockDB& db, const std::string& key, std::size_t limit) {
    if (key.empty()) return {};
    return withIndex(db, [&](const Index& index, std::int64_t) { return index.entriesOf(key, limit); });
}

int CRecordIndex::carryForwardCredit(CBlockDB& db, const std::string& hash) {
    if (hash.empty()) return -1;
    return withIndex(db, [&](const Index& index, std::int64_t) { return index.credit(hash); });
}

std::int64_t CRecordIndex::blockCount(CBlockDB& db) {
    return withIndex(db, [](const Index&, std::int64_t blocks) { return blocks; });
}

bool CRecordIndex::firstFoundSince(CBlockDB& db, const mark& since, mark& now, std::vector<CPackedHash>& found) {
    return withIndex(db, [&](const Index& index, std::int64_t) {
        now.walk = index.walk();
        now.blocks = index.blocks();
        found.clear();
        return since.walk == now.walk && index.firstFoundFrom(since.blocks, found);
    });
}

void CRecordIndex::clear() { walked().clear(); }
