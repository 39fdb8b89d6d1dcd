#include "chain/walletfigures.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>
#include <unordered_map>

#include "chain/chainscan.h"
#include "chain/mempool.h"
#include "chain/replay/recordindex.h"
#include "chain/rules/chainconstants.h"
#include "chain/store/blockdb.h"
#include "chain/store/generationcache.h"

namespace {

// The entries of key in blocks numbered above `after`, oldest first. The
// index gives the newest entries cheaply, so the window grows until it
// reaches below `after` or holds every entry: the cost follows the entries
// above `after`, not the chain's length.
std::vector<CRecordIndex::entry> entriesAbove(CBlockDB& db, const std::string& key, std::int64_t after) {
    for (std::size_t window = 16;; window *= 4) {
        std::vector<CRecordIndex::entry> entries = CRecordIndex::entriesOf(db, key, window);
        const bool all = entries.size() < window;
        if (all || entries.front().block <= after) {
            entries.erase(entries.begin(),
                          std::find_if(entries.begin(), entries.end(),
                                       [after](const CRecordIndex::entry& e) { return e.block > after; }));
            return entries;
        }
    }
}

}  // namespace

CMutex CWalletFigures::spendMutex;

CMutex& CWalletFigures::spendLock() { return spendMutex; }

double CWalletFigures::outgoingDelta(const record& r, const std::string& key) {
    if (key.empty() || r.sndkey != key) return 0;
    if (r.typ == CFunctions::TRANSFER_CURRENCY) return r.rcvkey == key ? -r.fee : -(r.amt + r.fee);
    if (r.typ == CFunctions::VOTE) return -r.fee;
    return 0;
}

void CWalletFigures::pending_spends::add(const record& r) {
    ++records;
    outgoing += outgoingDelta(r, r.sndkey);
    if (r.typ == CFunctions::TRANSFER_CURRENCY) lastNonce = std::max(lastNonce, r.nonce);
}

void CWalletFigures::pending_spends::merge(const pending_spends& other) {
    records += other.records;
    outgoing += other.outgoing;
    lastNonce = std::max(lastNonce, other.lastNonce);
}

CWalletFigures::pending_spends CWalletFigures::pendingSpendsOf(const std::string& key,
                                                               const std::vector<record>& records) {
    pending_spends spends;
    if (key.empty()) return spends;
    for (const record& r : records)
        if (r.sndkey == key) spends.add(r);
    return spends;
}

double CWalletFigures::pendingOutgoing(const std::string& key, const std::vector<record>& records) {
    return pendingSpendsOf(key, records).outgoing;
}

double CWalletFigures::recentAcceptedOutgoing(CBlockDB& db, const std::string& key, std::int64_t after) {
    if (key.empty()) return 0;
    double sum = 0;
    std::string openHash;
    CFunctions::block_structure open;
    for (const CRecordIndex::entry& e : entriesAbove(db, key, after)) {
        if (e.kind != CRecordIndex::role::sender) continue;
        if (e.block_hash != openHash) {
            open = db.getBlockByHash(e.block_hash);
            openHash = e.block_hash;
        }
        if (e.index >= 0 && static_cast<std::size_t>(e.index) < open.records.size())
            sum += outgoingDelta(open.records[static_cast<std::size_t>(e.index)], key);
    }
    return sum;
}

double CWalletFigures::pendingDelta(const std::string& key, const std::vector<record>& records, std::int64_t& count) {
    double delta = 0;
    count = 0;
    if (key.empty()) return 0;
    for (const record& r : records) {
        if (r.sndkey != key && r.rcvkey != key) continue;
        ++count;
        if (r.typ != CFunctions::TRANSFER_CURRENCY) continue;
        if (r.sndkey == key)
            delta -= r.rcvkey == key ? r.fee : r.amt + r.fee;
        else
            delta += r.amt;
    }
    return delta;
}

bool CWalletFigures::recordAffectsBalance(const std::string& creator, const record& r, const std::string& key) {
    if (key.empty()) return false;
    const bool feeToKey = creator == key && r.fee > 0;
    switch (r.typ) {
        case CFunctions::ISSUE_CURRENCY: return r.rcvkey == key;
        case CFunctions::TRANSFER_CURRENCY: return r.sndkey == key || r.rcvkey == key || feeToKey;
        case CFunctions::VOTE: return r.sndkey == key || feeToKey;
        case CFunctions::CARRY_FORWARD: return r.sndkey == key || r.rcvkey == key;
        default: return false;
    }
}

namespace {

// The records of the walked chain in blocks numbered above `after` that
// change key's balance, each hash once (acceptedRecordCount unkept).
std::int64_t countAcceptedRecords(CBlockDB& db, const std::string& key, std::int64_t after) {
    std::int64_t count = 0;
    std::string openHash, lastPlace;
    CFunctions::block_structure open;
    for (const CRecordIndex::entry& e : entriesAbove(db, key, after)) {
        // A record's entries come together; count it once.
        const std::string place = e.block_hash + ":" + std::to_string(e.index);
        if (place == lastPlace) continue;
        lastPlace = place;
        if (e.block_hash != openHash) {
            open = db.getBlockByHash(e.block_hash);
            openHash = e.block_hash;
        }
        if (e.index >= 0 && static_cast<std::size_t>(e.index) < open.records.size() &&
            CWalletFigures::recordAffectsBalance(open.creator_key, open.records[static_cast<std::size_t>(e.index)],
                                                 key))
            ++count;
    }
    return count;
}

// The counts acceptedRecordCount made, by key and block, kept for the store
// generation they were read at: a wallet polls its own figures, and the
// count reads the key's newest index entries and their blocks. Bounded, as
// any key may be asked for.
using AcceptedCounts = std::map<std::pair<std::string, std::int64_t>, std::int64_t>;
CGenerationCache<AcceptedCounts> g_acceptedCounts;
constexpr std::size_t kKeptAcceptedCounts = 256;

}  // namespace

std::int64_t CWalletFigures::acceptedRecordCount(CBlockDB& db, const std::string& key, std::int64_t after) {
    if (key.empty()) return 0;
    const std::uint64_t generation = CBlockDB::generation();
    {
        const std::unique_lock<std::mutex> guard = g_acceptedCounts.lock();
        if (const AcceptedCounts* kept = g_acceptedCounts.find(generation)) {
            const auto it = kept->find({key, after});
            if (it != kept->end()) return it->second;
        }
    }
    const std::int64_t count = countAcceptedRecords(db, key, after);
    const std::unique_lock<std::mutex> guard = g_acceptedCounts.lock();
    AcceptedCounts* kept = g_acceptedCounts.find(generation);
    if (!kept || kept->size() >= kKeptAcceptedCounts) kept = &g_acceptedCounts.keep(generation, AcceptedCounts());
    kept->emplace(std::make_pair(key, after), count);
    return count;
}

std::int64_t CWalletFigures::confirmedBlock(CBlockDB& db) { return CLedgerState::confirmedStopBlock(db, 1); }

CLedgerState::state CWalletFigures::confirmedState(CBlockDB& db, const std::string& key) {
    const std::int64_t confirmed = confirmedBlock(db);
    // A confirmed block below the first block is no block at all; building
    // for it would read 0 as "the tip".
    if (confirmed < 0 || confirmed < CLedgerState::firstBlockId(db)) return CLedgerState::state();
    return CLedgerState::build(db, key, confirmed);
}

double CWalletFigures::confirmedBalance(CBlockDB& db, const std::string& key) {
    return confirmedBalance(db, key, confirmedBlock(db));
}

double CWalletFigures::confirmedBalance(CBlockDB& db, const std::string& key, std::int64_t confirmed) {
    // A confirmed block below the first block is no block at all; building
    // for it would read 0 as "the tip".
    if (confirmed < 0 || confirmed < CLedgerState::firstBlockId(db)) return 0;
    const CLedgerState::core_ptr core = CLedgerState::buildCore(db, confirmed);
    return core ? core->balanceOf(key) : 0;
}

double CWalletFigures::spendableBalance(CBlockDB& db, const std::string& key, const std::vector<record>& pending) {
    const std::int64_t confirmed = confirmedBlock(db);
    double available = confirmedBalance(db, key, confirmed) + recentAcceptedOutgoing(db, key, confirmed) +
                       pendingOutgoing(key, pending);
    if (available < 0 && available > -chainconstants::kAmountTolerance) available = 0;
    return available;
}

std::int64_t CWalletFigures::nextTransferNonce(CBlockDB& db, const std::string& key,
                                               const std::vector<record>& pending) {
    std::int64_t nonce = 0;
    if (const CLedgerState::core_ptr tip = CLedgerState::buildCore(db, -1)) {
        const auto it = tip->lastTransferNonce.find(key);
        if (it != tip->lastTransferNonce.end()) nonce = it->second;
    }
    return std::max(nonce, pendingSpendsOf(key, pending).lastNonce) + 1;
}

bool CWalletFigures::publicNameAvailable(CBlockDB& db, const std::string& name, const std::string& owner) {
    const std::string wanted = CLedgerState::normalizedPublicName(name);
    if (wanted.empty()) return false;
    const CLedgerState::core_ptr tip = CLedgerState::buildCore(db, -1);
    if (!tip) return true;
    for (const CLedgerState::member_state& member : tip->memberList)
        if (member.memberKey != owner && CLedgerState::normalizedPublicName(member.publicName) == wanted) return false;
    return true;
}

CWalletFigures::queue_result CWalletFigures::queueRecord(const record& r, std::string& error) {
    const CFunctions functions;
    if (!functions.isRecordSizeValid(r)) {
        error = functions.recordSizeError(r);
        return queue_result::refused;
    }
    if (CMempool::isExpiredHeartbeatRecord(r, -1)) return queue_result::skipped;
    std::string reason;
    if (!CMempool().addToQueue(r, reason)) {
        error = "unable to queue record";
        // A store that cannot write is named with what to do.
        const std::string failure = CBlockDB::writeFailure();
        if (!failure.empty())
            error +=
                ": the block store cannot be written (" + failure + "); free space on the disk that holds ./blockdb";
        return queue_result::refused;
    }
    return queue_result::queued;
}

std::map<std::string, double> CWalletFigures::ledgerBalances(CBlockDB& db) {
    const CLedgerState::core_ptr tip = CLedgerState::buildCore(db, -1);
    return tip ? tip->balances : std::map<std::string, double>();
}

double CWalletFigures::balanceTotal(const std::map<std::string, double>& balances) {
    double total = 0;
    for (const auto& b : balances) total += b.second;
    return total;
}

bool CWalletFigures::acceptedCarryForwardExists(CBlockDB& db, const std::string& key, std::int64_t period,
                                                carry_forward_rules rules) {
    if (key.empty()) return false;
    if (rules == carry_forward_rules::ledger) {
        const CLedgerState::core_ptr tip = CLedgerState::buildCore(db, -1);
        return tip && tip->carryForwardKeys.count(key + ":" + std::to_string(period)) != 0;
    }
    std::string openHash;
    CFunctions::block_structure open;
    for (const CRecordIndex::entry& e : CRecordIndex::entriesOf(db, key)) {
        if (e.kind != CRecordIndex::role::recipient) continue;
        if (e.block_hash != openHash) {
            open = db.getBlockByHash(e.block_hash);
            openHash = e.block_hash;
        }
        if (e.index < 0 || static_cast<std::size_t>(e.index) >= open.records.size()) continue;
        const record& r = open.records[static_cast<std::size_t>(e.index)];
        if (r.typ == CFunctions::CARRY_FORWARD && r.rcvkey == key &&
            CLedgerState::parseCarryForwardValueLong(r.value, "period") == period &&
            CLedgerState::isBasicCarryForwardRecord(r, e.block) && CChainScan::carryForwardSnapshotMatches(db, r))
            return true;
    }
    return false;
}

std::vector<CWalletFigures::record> CWalletFigures::membershipRecords(CBlockDB& db) {
    std::vector<record> records;
    const CLedgerState::core_ptr tip = CLedgerState::buildCore(db, -1);
    if (!tip) return records;
    records.reserve(tip->memberList.size());
    for (const CLedgerState::member_state& member : tip->memberList) {
        record r;
        r.typ = CFunctions::JOIN_NETWORK;
        r.sndkey = member.memberKey;
        r.name = member.publicName;
        records.push_back(std::move(r));
    }
    return records;
}

namespace {

// A record of the walked chain with the creator of its block.
struct placed_record {
    bool found = false;
    CFunctions::record_structure rec;
    std::string creator;
};

// Records by place (block hash, index), for the history: a block's hash
// fixes its records, so a place read once answers for good, and a history
// asked again after a new block reads only the blocks it has not met. Kept
// up to kMaxPlaces places, then dropped whole.
class place_cache {
public:
    placed_record at(CBlockDB& db, const std::string& blockHash, std::int32_t index) {
        const std::string key = blockHash + ":" + std::to_string(index);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto it = places_.find(key);
            if (it != places_.end()) return it->second;
        }
        const CFunctions::block_structure block = db.getBlockByHash(blockHash);
        placed_record wanted;
        std::lock_guard<std::mutex> lock(mutex_);
        if (places_.size() + block.records.size() > kMaxPlaces) places_.clear();
        for (std::size_t i = 0; i < block.records.size(); ++i) {
            placed_record p{true, block.records[i], block.creator_key};
            if (static_cast<std::int32_t>(i) == index) wanted = p;
            places_.emplace(blockHash + ":" + std::to_string(i), std::move(p));
        }
        return wanted;
    }

private:
    static constexpr std::size_t kMaxPlaces = 8192;
    std::mutex mutex_;                                       // guards places_
    std::unordered_map<std::string, placed_record> places_;  // "blockhash:index" -> record
};

place_cache& history_places() {
    static place_cache cache;
    return cache;
}

// The history entries of one record (its index entries for key are
// `roles`), in the order of the rules.
void historyEntriesOf(CBlockDB& db, const std::string& key, const std::string& creator,
                      const CFunctions::record_structure& r, const CRecordIndex::entry& at, bool asCreator,
                      bool withCarryForward, const std::vector<std::string>& kinds,
                      std::vector<CWalletFigures::history_entry>& out) {
    auto add = [&](const char* direction, const std::string& from, const std::string& to, double net) {
        if (!kinds.empty() && std::find(kinds.begin(), kinds.end(), direction) == kinds.end()) return;
        CWalletFigures::history_entry e;
        e.direction = direction;
        e.block = at.block;
        e.index = at.index;
        e.rec = r;
        e.from = from;
        e.to = to;
        e.net = net;
        out.push_back(std::move(e));
    };
    if (r.typ == CFunctions::ISSUE_CURRENCY && r.rcvkey == key) add("REWARD", r.sndkey, r.rcvkey, r.amt);
    if (r.typ == CFunctions::TRANSFER_CURRENCY) {
        if (r.sndkey == key && r.rcvkey == key)
            add("SELF", key, key, -r.fee);
        else if (r.sndkey == key)
            add("SENT", r.sndkey, r.rcvkey, -(r.amt + r.fee));
        else if (r.rcvkey == key)
            add("RECEIVED", r.sndkey, r.rcvkey, r.amt);
    }
    // A vote's fee leaves its sender like a transfer's.
    if (r.typ == CFunctions::VOTE && r.sndkey == key && r.fee > 0) add("VOTE", key, creator, -r.fee);
    if (asCreator && (r.typ == CFunctions::TRANSFER_CURRENCY || r.typ == CFunctions::VOTE) && r.fee > 0)
        add("FEE", r.sndkey, key, r.fee);
    if (withCarryForward && r.typ == CFunctions::CARRY_FORWARD && r.sndkey == key)
        add("CARRY_FORWARD", r.sndkey, r.rcvkey, CRecordIndex::carryForwardCredit(db, r.hash) == 1 ? 1.0 : 0.0);
}

}  // namespace

std::vector<CWalletFigures::history_entry> CWalletFigures::historyOf(CBlockDB& db, const std::string& key,
                                                                     std::size_t limit, bool withCarryForward,
                                                                     const std::vector<std::string>& kinds) {
    std::vector<history_entry> out;
    if (key.empty()) return out;
    // The newest index entries, in a window that grows until it holds
    // `limit` history entries or every index entry of the key.
    for (std::size_t window = limit == 0 ? 0 : limit + 16;; window *= 4) {
        const std::vector<CRecordIndex::entry> entries = CRecordIndex::entriesOf(db, key, window);
        const bool all = window == 0 || entries.size() < window;
        out.clear();
        for (std::size_t i = 0; i < entries.size();) {
            // The entries of one record come together: sender, recipient, creator.
            const CRecordIndex::entry& at = entries[i];
            bool asCreator = false;
            std::size_t j = i;
            for (; j < entries.size() && entries[j].block_hash == at.block_hash && entries[j].index == at.index; ++j)
                asCreator = asCreator || entries[j].kind == CRecordIndex::role::creator;
            // A window that cut a record's entries in two starts inside it:
            // its first entries are older than the window, so skip the rest.
            const bool cut = !all && i == 0 && at.kind != CRecordIndex::role::sender;
            if (!cut) {
                const placed_record placed = history_places().at(db, at.block_hash, at.index);
                if (placed.found)
                    historyEntriesOf(db, key, placed.creator, placed.rec, at, asCreator, withCarryForward, kinds, out);
            }
            i = j;
        }
        if (all || out.size() >= limit) break;
    }
    if (limit > 0 && out.size() > limit) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(limit));
    return out;
}

std::map<std::string, std::string> CWalletFigures::memberNames(CBlockDB& db) {
    // The names of the tip's replay, without the copy of the whole state.
    const CLedgerState::core_ptr tip = CLedgerState::buildCore(db, -1);
    return tip ? tip->memberNames() : std::map<std::string, std::string>();
}

std::string CWalletFigures::nameForKey(const std::map<std::string, std::string>& names, const std::string& key) {
    const auto it = names.find(key);
    return it == names.end() ? std::string() : it->second;
}
