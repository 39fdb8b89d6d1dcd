#include "chain/mempool.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "chain/mempooladmission.h"
#include "chain/mempoolindex.h"
#include "chain/walletfigures.h"
#include "chain/store/blockdb.h"
#include "chain/rules/blockrules.h"
#include "chain/rules/chainconstants.h"
#include "chain/replay/recordindex.h"
#include "chain/store/storeaccess.h"
#include "chain/store/storekeys.h"
#include "ledger/filestamp.h"
#include "ledger/networktime.h"
#include "ledger/textutil.h"
#include "ledger/threadsafety.h"

const std::string CMempool::MEMPOOL_RECORD_PREFIX = storekeys::kMempoolRecordPrefix;
const std::string CMempool::MEMPOOL_HASH_PREFIX = storekeys::kMempoolHashPrefix;
const std::string CMempool::MEMPOOL_SEQUENCE_KEY = storekeys::kMempoolSequenceKey;
const char* const CMempool::LEGACY_QUEUE_FILE = "queue.dat";

namespace {

using Record = CFunctions::record_structure;

// The reason of a write that failed.
constexpr char kNotWritten[] = "the mempool could not be written";

// Serialises additions, the drain and the listing's pruning. Taken under the
// spend lock, and never together with the scan, store or ledger locks.
CMutex g_mempoolMutex ACQUIRED_AFTER(CWalletFigures::spendLock());

// The sequence part of a record key, -1 when it has none.
std::int64_t sequenceOfKey(const std::string& key) {
    const std::size_t start = CMempool::MEMPOOL_RECORD_PREFIX.size();
    if (key.size() < start + 20) return -1;
    std::int64_t value = 0;
    for (std::size_t i = start; i < start + 20; ++i) {
        if (key[i] < '0' || key[i] > '9') return -1;
        if (value > (INT64_MAX - 9) / 10) return INT64_MAX;
        value = value * 10 + (key[i] - '0');
    }
    return value;
}

// The hash part of a record key ("nohash" for records without one).
std::string hashOfKey(const std::string& key) {
    const std::size_t start = CMempool::MEMPOOL_RECORD_PREFIX.size() + 21;
    return key.size() > start ? key.substr(start) : std::string();
}

// The next sequence number: the stored counter (its leading number, at
// least 1), and never at or below the sequence of a stored record, so that
// key order stays admission order even in a store whose counter was lost.
std::int64_t nextMempoolSequence(const CStoreAccess& access) {
    std::int64_t next = 1;
    std::string value;
    if (access.readKey(CMempool::MEMPOOL_SEQUENCE_KEY, value))
        next = std::max<std::int64_t>(1, textutil::parseLeadingDecimal(value));

    std::string key;
    if (access.lastKeyWithPrefix(CMempool::MEMPOOL_RECORD_PREFIX, key)) {
        std::int64_t last = sequenceOfKey(key);
        if (last >= next && last < INT64_MAX) next = last + 1;
    }
    return next;
}

bool pendingRecordLooksUsable(const CFunctions& functions, const Record& r) {
    if (r.sndkey.empty() && r.rcvkey.empty()) return false;
    if (!functions.isRecordSizeValid(r)) return false;
    if (CMempool::isExpiredHeartbeatRecord(r, -1)) return false;
    return CMempool::recordRefusal(r).empty();
}

// The records of "queue.dat" that passed the checks of admission, kept
// parsed while the read of the file holds (CFileReadMark), so that the file
// is parsed and verified once per change, not on every read. Guarded by
// g_mempoolMutex.
struct LegacyQueue {
    bool read = false;
    CFileStamp stamp;    // the file's stamp before the read
    CFileReadMark mark;  // where that read stands
    std::vector<Record> records;
    // The figures of each sender's records (expired heartbeats included).
    std::unordered_map<std::string, CWalletFigures::pending_spends> bySender;
    std::vector<std::int64_t> expiries;    // of the heartbeats that expire at a slot
    std::int64_t checkedSlot = INT64_MIN;  // the slot expiredCount was counted at
    std::size_t expiredCount = 0;          // expiries at or before checkedSlot
};

LegacyQueue g_legacyQueue GUARDED_BY(g_mempoolMutex);
// Counts the changes of what "queue.dat" adds to the listing: every read of
// a changed file and every slot at which another of its heartbeats has
// expired (or, with the clock set back, is no longer expired). Guarded by
// g_mempoolMutex.
std::uint64_t g_legacyChanges GUARDED_BY(g_mempoolMutex) = 0;

// Whether two readings of "queue.dat" hold the same records.
bool sameRecords(const std::vector<Record>& a, const std::vector<Record>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const Record& x, const Record& y) { return x.hash == y.hash && x.sig == y.sig; });
}

// The parsed records of "queue.dat", read again when the file changed;
// expired heartbeats are filtered by the caller, since expiry moves with time.
const std::vector<Record>& legacyQueueParsed(const CFunctions& functions) REQUIRES(g_mempoolMutex) {
    const CFileStamp stamp = CFileStamp::of(CMempool::LEGACY_QUEUE_FILE);
    LegacyQueue& q = g_legacyQueue;
    if (q.read && q.mark.holds(stamp)) return q.records;
    LegacyQueue fresh;
    fresh.read = true;
    fresh.stamp = stamp;
    fresh.mark.set(stamp);
    if (stamp.exists()) {
        std::ifstream in(CMempool::LEGACY_QUEUE_FILE);
        std::string line;
        while (in && std::getline(in, line)) {
            Record r = functions.parseRecordJson(line);
            if (r.sndkey.empty() && r.rcvkey.empty()) continue;
            if (!functions.isRecordSizeValid(r) || !CMempool::recordRefusal(r).empty()) continue;
            const std::int64_t expires = CMempool::heartbeatExpirySlot(r);
            if (expires != INT64_MAX && expires != INT64_MIN) fresh.expiries.push_back(expires);
            if (!r.sndkey.empty()) fresh.bySender[r.sndkey].add(r);
            fresh.records.push_back(std::move(r));
        }
    }
    // A file read again only because it had not settled yet, that still
    // holds the same records, changes nothing of the listing.
    if (q.read && q.stamp == stamp && sameRecords(q.records, fresh.records)) {
        fresh.checkedSlot = q.checkedSlot;
        fresh.expiredCount = q.expiredCount;
    } else {
        ++g_legacyChanges;
    }
    q = std::move(fresh);
    return q.records;
}

// Counts a change of the listing when the heartbeats of "queue.dat" that
// are expired at slot now are not those expired at the slot last looked at.
// The expiries are fixed while the file is, so the number expired names the
// set.
void noteLegacyExpiry(std::int64_t now) REQUIRES(g_mempoolMutex) {
    LegacyQueue& q = g_legacyQueue;
    if (q.checkedSlot == now) return;
    const std::size_t expired = static_cast<std::size_t>(
        std::count_if(q.expiries.begin(), q.expiries.end(), [now](std::int64_t e) { return now >= e; }));
    if (q.checkedSlot != INT64_MIN && expired != q.expiredCount) ++g_legacyChanges;
    q.checkedSlot = now;
    q.expiredCount = expired;
}

// The usable records of "queue.dat" in file order, expiry judged at slot
// now (negative: the current slot).
std::vector<Record> legacyQueueRecords(const CFunctions& functions, std::int64_t now = -1) REQUIRES(g_mempoolMutex) {
    std::vector<Record> records;
    for (const Record& r : legacyQueueParsed(functions))
        if (!CMempool::isExpiredHeartbeatRecord(r, now)) records.push_back(r);
    return records;
}

bool legacyQueueHolds(const CFunctions& functions, const std::string& hash) REQUIRES(g_mempoolMutex) {
    if (hash.empty()) return false;
    for (const Record& r : legacyQueueParsed(functions))
        if (r.hash == hash && !CMempool::isExpiredHeartbeatRecord(r, -1)) return true;
    return false;
}

// The parsed copy of the database records. Guarded by g_mempoolMutex.
CMempoolIndex g_index GUARDED_BY(g_mempoolMutex);

// Where the record index's walk stood when syncIndex last looked the
// records up. Guarded by g_mempoolMutex.
CRecordIndex::mark g_chainMark GUARDED_BY(g_mempoolMutex);

// The listing last made, for the version it carries. Guarded by
// g_mempoolMutex; the view itself is never changed, so holders read it
// without the lock.
std::shared_ptr<const CMempool::view> g_view GUARDED_BY(g_mempoolMutex);

// CBlockDB::writeCount() as read before the last fingerprint that syncIndex
// found the index current for (the index then matched the store). Guarded
// by g_mempoolMutex.
std::uint64_t g_lookedAtWrites GUARDED_BY(g_mempoolMutex) = UINT64_MAX;

CMempoolIndex::fingerprint storeFingerprint(const CStoreAccess& access, std::uint64_t generation) {
    CMempoolIndex::fingerprint fp;
    fp.handle = CBlockDB::getDatabase();
    fp.generation = generation;
    access.get(CMempool::MEMPOOL_SEQUENCE_KEY, fp.counter);
    access.lastKeyWithPrefix(CMempool::MEMPOOL_RECORD_PREFIX, fp.lastKey);
    return fp;
}

CMempoolIndex::entry makeEntry(const std::string& key, Record r, std::size_t bytes) {
    CMempoolIndex::entry e;
    e.sequence = sequenceOfKey(key);
    e.key = key;
    e.bytes = bytes;
    e.expires = CMempool::heartbeatExpirySlot(r);
    e.record = std::move(r);
    return e;
}

// Adds to prune the deletion of a record key and of the hash keys that name
// this very record.
void pruneKey(const CStoreAccess& access, const std::string& key, const std::string& hash,
              CStoreAccess::write_batch& prune) {
    prune.remove(key);
    for (const std::string& h : {hash, hashOfKey(key)}) {
        if (h.empty()) continue;
        std::string named;
        if (access.readKey(storekeys::mempoolHashKey(h), named) && named == key)
            prune.remove(storekeys::mempoolHashKey(h));
    }
}

// Brings g_index up to the store and drops from it (into prune) the records
// that are no longer usable: expired heartbeats, records the chain now holds
// and, when the store is read in full, records that fail the checks of
// admission. The store is read in full only when it changed behind the
// mempool (another handle, an erased counter, records the index does not
// know); a new block only makes the index look its hashes up in the chain,
// and records the index knows are never parsed or verified again.
void syncIndex(const CFunctions& functions, const CStoreAccess& access, CStoreAccess::write_batch& prune, bool& pruned)
    REQUIRES(g_mempoolMutex) {
    pruned = false;
    if (!access.open()) {
        g_index.clear();
        return;
    }
    // Read before the store: a block written meanwhile moves it again, so the
    // next call looks once more.
    const std::uint64_t generation = CBlockDB::generation();
    const std::uint64_t writes = CBlockDB::writeCount();
    const std::int64_t now = CNetworkTime::currentSlot();
    const CMempoolIndex::fingerprint& known = g_index.readAt();
    // Nothing written to the store since the index was found current: its
    // fingerprint keys hold what they held, so they are not read again.
    if (g_index.valid() && g_lookedAtWrites == writes && known.handle == CBlockDB::getDatabase() &&
        known.generation == generation && now < g_index.nextExpirySlot())
        return;
    const CMempoolIndex::fingerprint fp = storeFingerprint(access, generation);
    const bool sameRecords =
        g_index.valid() && known.handle == fp.handle && known.counter == fp.counter && known.lastKey == fp.lastKey;
    if (sameRecords && known.generation == generation && now < g_index.nextExpirySlot()) {
        g_lookedAtWrites = writes;
        return;
    }

    std::vector<CMempoolIndex::entry> entries;
    std::vector<std::string> dropped;
    if (sameRecords) {
        entries = g_index.entries();
    } else {
        std::unordered_map<std::string, const CMempoolIndex::entry*> old;
        for (const CMempoolIndex::entry& e : g_index.entries()) old.emplace(e.key, &e);
        access.forEachWithPrefix(CMempool::MEMPOOL_RECORD_PREFIX, [&](std::string_view k, std::string_view value) {
            const std::string key(k);
            const auto it = old.find(key);
            if (it != old.end()) {
                entries.push_back(*it->second);
                return;
            }
            Record r = functions.parseRecordJson(std::string(value));
            if (!pendingRecordLooksUsable(functions, r)) {
                pruneKey(access, key, r.hash, prune);
                pruned = true;
                return;
            }
            entries.push_back(makeEntry(key, std::move(r), value.size()));
        });
    }
    // A record found on no block at the last look is on one now only if it
    // is among the records the walk gained since; the others (new to the
    // index, or all of them when the walk was made afresh) are looked up.
    CBlockDB store;
    CRecordIndex::mark mark;
    std::vector<CPackedHash> gained;
    const bool sinceMark = CRecordIndex::firstFoundSince(store, g_chainMark, mark, gained);
    std::unordered_set<CPackedHash, CPackedHash::hasher> gainedSet(gained.begin(), gained.end());
    std::vector<CMempoolIndex::entry> kept;
    kept.reserve(entries.size());
    for (CMempoolIndex::entry& e : entries) {
        bool inChain = false;
        if (!e.record.hash.empty())
            inChain = sinceMark && e.chainChecked ? gainedSet.count(CPackedHash::of(e.record.hash)) != 0
                                                  : CMempool::recordExistsInAcceptedChain(store, e.record.hash);
        e.chainChecked = true;
        const bool gone = now >= e.expires || inChain;
        if (!gone) {
            kept.push_back(std::move(e));
            continue;
        }
        pruneKey(access, e.key, e.record.hash, prune);
        pruned = true;
    }
    g_index.replace(std::move(kept), fp);
    g_chainMark = mark;
    g_lookedAtWrites = writes;
}

// Commits the pruning of syncIndex and notes the store as it is after it.
void commitPrune(const CStoreAccess& access, CStoreAccess::write_batch& prune) REQUIRES(g_mempoolMutex) {
    access.commit(prune);
    std::string lastKey;
    access.lastKeyWithPrefix(CMempool::MEMPOOL_RECORD_PREFIX, lastKey);
    g_index.noteOwnWrite(g_index.readAt().counter, lastKey);
}

std::vector<Record> dedupePendingRecords(std::vector<Record> list) {
    std::vector<Record> out;
    std::unordered_set<std::string> seen;
    for (Record& r : list) {
        if (!r.hash.empty() && !seen.insert(r.hash).second) continue;
        out.push_back(std::move(r));
    }
    return out;
}

void addKeysWithPrefix(const CStoreAccess& access, const std::string& prefix, CStoreAccess::write_batch& batch) {
    access.forEachWithPrefix(prefix, [&](std::string_view key, std::string_view) { batch.remove(key); });
}

void clearLegacyQueueFile() { std::ofstream out(CMempool::LEGACY_QUEUE_FILE, std::ios::out | std::ios::trunc); }

// The figures of the records sender has waiting in the database and in
// "queue.dat"; g_mempoolMutex held, the index brought up to date.
CWalletFigures::pending_spends senderPending(const CFunctions& functions, const std::string& sender)
    REQUIRES(g_mempoolMutex) {
    CWalletFigures::pending_spends spends = g_index.pendingOf(sender);
    legacyQueueParsed(functions);
    const auto it = g_legacyQueue.bySender.find(sender);
    if (it != g_legacyQueue.bySender.end()) spends.merge(it->second);
    return spends;
}

// The judgement of mempooladmission.h for a record of textBytes in a pool
// holding `pool`; g_mempoolMutex held, the index brought up to date. For a
// record from outside its time comes first, then its ledger rules, then the
// room for its origin.
std::string admissionRefusal(const CFunctions& functions, const Record& record, std::size_t textBytes,
                             CMempool::origin from, const CLedgerState::core* tip,
                             const CMempoolAdmission::pool_figures& pool) REQUIRES(g_mempoolMutex) {
    if (from == CMempool::origin::outside) {
        const std::int64_t slot = CNetworkTime::currentSlot();
        if (const char* late = CMempoolAdmission::clockRefusal(record, slot)) return late;
        CBlockDB store;
        std::string refusal =
            CMempoolAdmission::outsideRefusal(store, tip, record, senderPending(functions, record.sndkey), slot);
        if (!refusal.empty()) return refusal;
    }
    return CMempoolAdmission::roomRefusal(from, pool, textBytes);
}

// syncIndex with its pruning committed at once.
void syncAndPrune(const CFunctions& functions, const CStoreAccess& access) REQUIRES(g_mempoolMutex) {
    CStoreAccess::write_batch prune;
    bool pruned = false;
    syncIndex(functions, access, prune, pruned);
    if (pruned) commitPrune(access, prune);
}

}  // namespace

std::string CMempool::mempoolRecordKey(std::int64_t sequence, const std::string& hash) {
    return storekeys::mempoolRecordKey(sequence, hash);
}

std::int64_t CMempool::heartbeatExpirySlot(const CFunctions::record_structure& record) {
    if (record.typ != CFunctions::HEART_BEAT) return INT64_MAX;
    // The whole time must be one number, read as strtol reads a whole text.
    std::int64_t seconds = 0;
    if (record.time.empty() ||
        !textutil::parseStrictDecimal(record.time, seconds, textutil::DecimalLead::BlanksAndSign))
        return INT64_MIN;
    // Expired once the slot of its time lies more than a day of slots back.
    return seconds / CNetworkTime::SLOT_SECONDS + chainconstants::kActivityWindowSlots + 1;
}

bool CMempool::isExpiredHeartbeatRecord(const CFunctions::record_structure& record, std::int64_t now) {
    const std::int64_t expires = heartbeatExpirySlot(record);
    if (expires == INT64_MAX) return false;
    if (expires == INT64_MIN) return true;
    if (now < 0) now = CNetworkTime::currentSlot();
    return now >= expires;
}

std::string CMempool::recordRefusal(const CFunctions::record_structure& record) {
    if (record.hash.empty()) return "record hash is missing";
    if (!CFunctions::isKnownType(record.typ)) return "record type is unknown";
    if (record.typ == CFunctions::PERIOD_SUMMARY) return CBlockRules::PERIOD_SUMMARY_REFUSED;
    CFunctions functions;
    if (functions.getRecordHash(record) != record.hash) return CBlockRules::RECORD_HASH_MISMATCH;
    // Every other type is signed by its sender, the issue reward included
    // (its sender is the block creator).
    if (const char* refusal = CBlockRules::signatureRefusal(record)) return refusal;
    return std::string();
}

bool CMempool::recordExistsInAcceptedChain(CBlockDB& store, const std::string& hash) {
    if (hash.empty()) return false;
    if (!CStoreAccess().open()) {
        // Both reads report the missing store, as every chain lookup does.
        store.getFirstBlockId();
        store.getLatestBlockId();
        return false;
    }
    return CRecordIndex::contains(store, hash);
}

bool CMempool::addToQueue(const CFunctions::record_structure& record) {
    std::string reason;
    return addToQueue(record, reason, origin::own);
}

bool CMempool::addToQueue(const CFunctions::record_structure& record, std::string& reason, origin from) {
    const admission a = admit(record, reason, from);
    return a != admission::oversized && a != admission::refused;
}

bool CMempool::addToQueue(const CFunctions::record_structure& record, std::string& reason) {
    return addToQueue(record, reason, origin::own);
}

bool CMempool::refusedForRoom(const std::string& reason) {
    return reason == MEMPOOL_FULL || reason == MEMPOOL_OUTSIDE_FULL || reason == MEMPOOL_SENDER_FULL;
}

CMempool::admission CMempool::admit(const CFunctions::record_structure& record, std::string& reason, origin from) {
    CFunctions functions;
    reason = functions.recordSizeError(record);
    if (!reason.empty()) return admission::oversized;
    reason = recordRefusal(record);
    if (!reason.empty()) return admission::refused;
    if (isExpiredHeartbeatRecord(record, -1)) return admission::expired;
    CBlockDB store;
    if (recordExistsInAcceptedChain(store, record.hash)) return admission::known;
    // The tip's figures are the replay's kept core: read before the lock, so
    // that a replay the cache lacks never holds up the mempool.
    const CLedgerState::core_ptr tip = from == origin::outside ? CLedgerState::buildCore(store, -1) : nullptr;

    CLockGuard lock(g_mempoolMutex);
    const CStoreAccess access;
    const std::string text = functions.recordJSON(record);
    if (access.open()) {
        syncAndPrune(functions, access);
        if (g_index.find(record.hash) || legacyQueueHolds(functions, record.hash)) return admission::known;
        const CMempoolAdmission::pool_figures pool{g_index.size() + legacyQueueParsed(functions).size(),
                                                   g_index.bytes()};
        reason = admissionRefusal(functions, record, text.size(), from, tip.get(), pool);
        if (!reason.empty()) return admission::refused;

        const std::int64_t sequence = nextMempoolSequence(access);
        const std::string key = mempoolRecordKey(sequence, record.hash);
        const std::string counter = std::to_string(sequence + 1);
        CStoreAccess::write_batch batch;
        batch.put(key, text);
        // A hash key left over from a record that is gone is replaced.
        batch.put(storekeys::mempoolHashKey(record.hash), key);
        batch.put(MEMPOOL_SEQUENCE_KEY, counter);
        if (!access.commit(batch)) {
            reason = kNotWritten;
            return admission::refused;
        }
        g_index.append(makeEntry(key, record, text.size()));
        g_index.noteOwnWrite(counter, key);
        return admission::stored;
    }

    if (legacyQueueHolds(functions, record.hash)) return admission::known;
    // "queue.dat" keeps no byte count: it is bounded by its records alone.
    reason = admissionRefusal(functions, record, 0, from, tip.get(), {legacyQueueParsed(functions).size(), 0});
    if (!reason.empty()) return admission::refused;
    std::ofstream out(LEGACY_QUEUE_FILE, std::ios::out | std::ios::app);
    out << text;
    out.flush();
    if (out) return admission::stored;
    reason = kNotWritten;
    return admission::refused;
}

std::vector<CFunctions::record_structure> CMempool::peekQueueRecords() { return pendingView()->records; }

std::shared_ptr<const CMempool::view> CMempool::pendingView() {
    CFunctions functions;
    CLockGuard lock(g_mempoolMutex);
    const CStoreAccess access;
    syncAndPrune(functions, access);
    const std::int64_t now = CNetworkTime::currentSlot();
    legacyQueueParsed(functions);
    noteLegacyExpiry(now);
    // Both counts only grow, so their sum moves whenever either does.
    const std::uint64_t version = g_index.version() + g_legacyChanges;
    if (g_view && g_view->version == version) return g_view;

    std::vector<Record> records;
    records.reserve(g_index.size());
    for (const CMempoolIndex::entry& e : g_index.entries()) records.push_back(e.record);
    for (Record& r : legacyQueueRecords(functions, now)) records.push_back(std::move(r));
    auto made = std::make_shared<view>();
    made->version = version;
    made->records = dedupePendingRecords(std::move(records));
    g_view = std::move(made);
    return g_view;
}

bool CMempool::findPending(const std::string& hash, CFunctions::record_structure& out, std::int32_t& position) {
    if (hash.empty()) return false;
    CFunctions functions;
    CLockGuard lock(g_mempoolMutex);
    const CStoreAccess access;
    syncAndPrune(functions, access);
    std::size_t at = 0;
    if (const CMempoolIndex::entry* e = g_index.find(hash, &at)) {
        out = e->record;
        position = static_cast<std::int32_t>(at);
        return true;
    }
    // After the database records, the listing holds those of "queue.dat"
    // whose hashes it has not seen yet.
    std::unordered_set<std::string> seen;
    std::size_t next = g_index.size();
    for (const Record& r : legacyQueueRecords(functions)) {
        if (!r.hash.empty() && (g_index.find(r.hash) || !seen.insert(r.hash).second)) continue;
        if (r.hash == hash) {
            out = r;
            position = static_cast<std::int32_t>(next);
            return true;
        }
        ++next;
    }
    return false;
}

std::size_t CMempool::pendingCount() {
    CFunctions functions;
    CLockGuard lock(g_mempoolMutex);
    const CStoreAccess access;
    syncAndPrune(functions, access);
    return g_index.size() + legacyQueueRecords(functions).size();
}

std::vector<CFunctions::record_structure> CMempool::parseQueueRecords() {
    CFunctions functions;
    CLockGuard lock(g_mempoolMutex);
    const CStoreAccess access;
    CStoreAccess::write_batch prune;
    bool pruned = false;
    syncIndex(functions, access, prune, pruned);
    std::vector<Record> records;
    records.reserve(g_index.size());
    for (const CMempoolIndex::entry& e : g_index.entries()) records.push_back(e.record);
    for (Record& r : legacyQueueRecords(functions)) records.push_back(std::move(r));
    if (access.open()) {
        // One batch takes every record and hash key; the counter stays.
        CStoreAccess::write_batch batch;
        addKeysWithPrefix(access, MEMPOOL_RECORD_PREFIX, batch);
        addKeysWithPrefix(access, MEMPOOL_HASH_PREFIX, batch);
        if (!batch.empty()) access.commit(batch);
        CMempoolIndex::fingerprint fp = g_index.readAt();
        fp.lastKey.clear();
        g_index.replace({}, fp);
    }
    clearLegacyQueueFile();
    return dedupePendingRecords(std::move(records));
}

void CMempool::printQueue() {
    CFunctions functions;
    std::string out;
    for (const Record& r : peekQueueRecords()) out += functions.recordJSON(r);
    std::cout << out << std::flush;
}
