#include "chain/mempool.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string_view>
#include <unordered_set>

#include "chain/store/blockdb.h"
#include "chain/rules/blockrules.h"
#include "chain/rules/chainconstants.h"
#include "chain/replay/recordindex.h"
#include "chain/store/storeaccess.h"
#include "chain/store/storekeys.h"
#include "ledger/ecdsacrypto.h"
#include "ledger/networktime.h"
#include "ledger/textutil.h"

const std::string CMempool::MEMPOOL_RECORD_PREFIX = storekeys::kMempoolRecordPrefix;
const std::string CMempool::MEMPOOL_HASH_PREFIX = storekeys::kMempoolHashPrefix;
const std::string CMempool::MEMPOOL_SEQUENCE_KEY = storekeys::kMempoolSequenceKey;
const char* const CMempool::LEGACY_QUEUE_FILE = "queue.dat";

namespace {

using Record = CFunctions::record_structure;

// Serialises additions, the drain and the listing's pruning.
std::mutex g_mempoolMutex;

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

std::vector<Record> legacyQueueRecords(const CFunctions& functions) {
    std::vector<Record> records;
    std::ifstream in(CMempool::LEGACY_QUEUE_FILE);
    if (!in) return records;
    std::string line;
    while (std::getline(in, line)) {
        Record r = functions.parseRecordJson(line);
        if (pendingRecordLooksUsable(functions, r)) records.push_back(std::move(r));
    }
    return records;
}

bool legacyQueueHolds(const CFunctions& functions, const std::string& hash) {
    if (hash.empty()) return false;
    for (const Record& r : legacyQueueRecords(functions))
        if (r.hash == hash) return true;
    return false;
}

// The usable database records in key order. Records that are not usable or
// already in the chain go into prune, with the hash keys that name them.
std::vector<Record> databaseMempoolRecords(const CFunctions& functions, const CStoreAccess& access,
                                           CStoreAccess::Batch& prune, bool& pruned) {
    std::vector<Record> records;
    pruned = false;
    if (!access.open()) return records;
    std::vector<std::pair<std::string, std::string>> entries;
    access.forEachWithPrefix(CMempool::MEMPOOL_RECORD_PREFIX, [&](std::string_view key, std::string_view value) {
        entries.emplace_back(std::string(key), std::string(value));
    });
    if (entries.empty()) return records;

    CBlockDB store;
    std::vector<Record> parsed;
    std::vector<bool> inChain;
    for (const auto& entry : entries) {
        parsed.push_back(functions.parseRecordJson(entry.second));
        inChain.push_back(CRecordIndex::contains(store, parsed.back().hash));
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string& key = entries[i].first;
        Record& r = parsed[i];
        bool keep = !inChain[i] && pendingRecordLooksUsable(functions, r);
        if (keep) {
            records.push_back(std::move(r));
            continue;
        }
        prune.remove(key);
        pruned = true;
        // Only hash keys that name this very record go with it.
        for (const std::string& hash : {r.hash, hashOfKey(key)}) {
            if (hash.empty()) continue;
            std::string named;
            if (access.readKey(storekeys::mempoolHashKey(hash), named) && named == key)
                prune.remove(storekeys::mempoolHashKey(hash));
        }
    }
    return records;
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

void addKeysWithPrefix(const CStoreAccess& access, const std::string& prefix, CStoreAccess::Batch& batch) {
    access.forEachWithPrefix(prefix, [&](std::string_view key, std::string_view) { batch.remove(key); });
}

void clearLegacyQueueFile() { std::ofstream out(CMempool::LEGACY_QUEUE_FILE, std::ios::out | std::ios::trunc); }

}  // namespace

std::string CMempool::mempoolRecordKey(std::int64_t sequence, const std::string& hash) {
    return storekeys::mempoolRecordKey(sequence, hash);
}

bool CMempool::isExpiredHeartbeatRecord(const CFunctions::record_structure& record, std::int64_t now) {
    if (record.typ != CFunctions::HEART_BEAT) return false;
    if (record.time.empty()) return true;
    // The whole time must be one number, read as strtol reads a whole text.
    std::int64_t seconds = 0;
    if (!textutil::parseStrictDecimal(record.time, seconds, textutil::DecimalLead::BlanksAndSign)) return true;
    if (now < 0) now = CNetworkTime::currentSlot();
    return seconds / CNetworkTime::SLOT_SECONDS < now - chainconstants::kActivityWindowSlots;
}

std::string CMempool::recordRefusal(const CFunctions::record_structure& record) {
    if (record.hash.empty()) return "record hash is missing";
    if (!CFunctions::isKnownType(record.typ)) return "record type is unknown";
    if (record.typ == CFunctions::PERIOD_SUMMARY) return CBlockRules::PERIOD_SUMMARY_REFUSED;
    CFunctions functions;
    if (functions.getRecordHash(record) != record.hash) return CBlockRules::RECORD_HASH_MISMATCH;
    // Every other type is signed by its sender, the issue reward included
    // (its sender is the block creator).
    if (CBlockRules::recordRequiresSenderSignature(record)) {
        if (record.sndkey.empty()) return CBlockRules::SENDER_KEY_MISSING;
        CECDSACrypto crypto;
        if (record.sig.empty() || !crypto.VerifyMessageCompressed(record.hash, record.sig, record.sndkey))
            return CBlockRules::RECORD_SIGNATURE_INVALID;
    }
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
    CFunctions functions;
    if (!functions.isRecordSizeValid(record)) return false;
    if (!recordRefusal(record).empty()) return false;
    if (isExpiredHeartbeatRecord(record, -1)) return true;
    CBlockDB store;
    if (recordExistsInAcceptedChain(store, record.hash)) return true;

    std::lock_guard<std::mutex> lock(g_mempoolMutex);
    const CStoreAccess access;
    const std::string hashKey = storekeys::mempoolHashKey(record.hash);
    if (access.open()) {
        // Pending already, unless the hash key is left over from a record
        // that is gone: then the new copy replaces it.
        std::string named;
        if (access.get(hashKey, named) && access.exists(named)) return true;
        if (legacyQueueHolds(functions, record.hash)) return true;

        const std::int64_t sequence = nextMempoolSequence(access);
        const std::string key = mempoolRecordKey(sequence, record.hash);
        CStoreAccess::Batch batch;
        batch.put(key, functions.recordJSON(record));
        batch.put(hashKey, key);
        batch.put(MEMPOOL_SEQUENCE_KEY, std::to_string(sequence + 1));
        return access.commit(batch);
    }

    if (legacyQueueHolds(functions, record.hash)) return true;
    std::ofstream out(LEGACY_QUEUE_FILE, std::ios::out | std::ios::app);
    out << functions.recordJSON(record);
    out.flush();
    return static_cast<bool>(out);
}

std::vector<CFunctions::record_structure> CMempool::peekQueueRecords() {
    CFunctions functions;
    std::vector<Record> records;
    {
        std::lock_guard<std::mutex> lock(g_mempoolMutex);
        const CStoreAccess access;
        CStoreAccess::Batch prune;
        bool pruned = false;
        records = databaseMempoolRecords(functions, access, prune, pruned);
        if (pruned) access.commit(prune);
    }
    for (Record& r : legacyQueueRecords(functions)) records.push_back(std::move(r));
    return dedupePendingRecords(std::move(records));
}

std::vector<CFunctions::record_structure> CMempool::parseQueueRecords() {
    CFunctions functions;
    std::lock_guard<std::mutex> lock(g_mempoolMutex);
    const CStoreAccess access;
    CStoreAccess::Batch clear;
    bool pruned = false;
    std::vector<Record> records = databaseMempoolRecords(functions, access, clear, pruned);
    for (Record& r : legacyQueueRecords(functions)) records.push_back(std::move(r));
    if (access.open()) {
        // One batch takes every record and hash key; the counter stays.
        CStoreAccess::Batch batch;
        addKeysWithPrefix(access, MEMPOOL_RECORD_PREFIX, batch);
        addKeysWithPrefix(access, MEMPOOL_HASH_PREFIX, batch);
        if (!batch.empty()) access.commit(batch);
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
