// The store's one write path: storeinternals::commit (behind
// CBlockDB::commitBatch) reads what a batch does, writes it, and keeps what
// the store holds beside its data current with it (the child index, the
// change journal, the variant log and the link change log, storelogs.cpp),
// then moves the generation, the link epoch and the write count.
#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "chain/store/blockdb.h"
#include "chain/store/childindex.h"
#include "chain/store/storehealth.h"
#include "chain/store/storeinternals.h"
#include "chain/store/storekeys.h"

using namespace storeinternals;

namespace {

using namespace storekeys;

std::atomic<std::uint64_t> g_writes{0};  // every commit, the ones that fail included

// The keys whose change moves the store generation.
bool movesGeneration(std::string_view key) {
    static const std::string firstBlock = chainMetaKey("first_block");
    static const std::string latestBlock = chainMetaKey("latest_block");
    static const std::string latestHash = chainMetaKey("latest_hash");
    return startsWith(key, kBlockPrefix) || startsWith(key, kSlotPrefix) || startsWith(key, kCanonicalCopyPrefix) ||
           startsWith(key, kLegacyCopyPrefix) || startsWith(key, kCanonicalPrefix) ||
           startsWith(key, kNextBlockPrefix) || startsWith(key, kNextHashPrefix) || key == firstBlock ||
           key == kFirstBlockLegacy || key == latestBlock || key == kLatestBlockLegacy || key == latestHash;
}

// The note of the operation at a place of the batch; null when none.
const storeinternals::OpNote* noteAt(const storeinternals::BatchNotes* notes, std::size_t position) {
    return notes != nullptr && position < notes->size() ? &(*notes)[position] : nullptr;
}

// The handed block whose text the operation at a place of the batch put
// under key, when it put exactly that text there; null otherwise.
std::shared_ptr<const storeinternals::HandedBlock> handedWith(const storeinternals::BatchNotes* notes,
                                                              std::size_t position, std::string_view key,
                                                              std::string_view value) {
    const storeinternals::OpNote* note = noteAt(notes, position);
    // Only block texts are handed over.
    if (note == nullptr || !note->handed || !copyKindOf(key)) return nullptr;
    return note->handed->text == value ? note->handed : nullptr;
}

// The number in "slot:" + number + ":" ..., "canonical:" + number or "b_" +
// number; none when the key names no number, or when the number is not
// written as std::to_string writes it (odd is then set: the "slot:" count
// reads such keys, the canonical reads never do).
std::optional<std::int64_t> keyNumber(std::string_view key, std::string_view prefix, bool slot, bool& odd) {
    std::string_view digits = key.substr(prefix.size());
    if (slot) {
        const std::size_t colon = digits.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        digits = digits.substr(0, colon);
    }
    std::int64_t number = 0;
    // The plain form, told without building a text: it reads whole and
    // writes back the same.
    const char* end = digits.data() + digits.size();
    if (auto read = std::from_chars(digits.data(), end, number); read.ec == std::errc() && read.ptr == end) {
        char plain[24];
        const auto written = std::to_chars(plain, plain + sizeof plain, number);
        if (std::string_view(plain, static_cast<std::size_t>(written.ptr - plain)) == digits) return number;
    }
    if (!CBlockDB::parseLongValue(std::string(digits), number)) return std::nullopt;
    if (std::to_string(number) == digits) return number;
    odd = true;
    return std::nullopt;
}

// The keys of the chain's first and latest block numbers, new and older.
bool isChainEndKey(std::string_view key) {
    static const std::string firstBlock = chainMetaKey("first_block");
    static const std::string latestBlock = chainMetaKey("latest_block");
    return key == firstBlock || key == kFirstBlockLegacy || key == latestBlock || key == kLatestBlockLegacy;
}

// The keys whose change (not addition) moves the link epoch.
bool isLinkKey(std::string_view key) { return startsWith(key, kNextHashPrefix) || startsWith(key, kBlockPrefix); }

// Reads what a batch does: whether it moves the generation, and its puts and
// deletes of stored block texts and next-hash links. Values are views into
// the batch, which outlives the reader.
class BatchReader : public leveldb::WriteBatch::Handler {
public:
    struct Op {
        std::string_view key;                   // into the batch
        std::optional<std::string_view> value;  // none for a delete
        std::size_t index;                      // its place in indexKeys
        std::size_t position;                   // its place in the batch
    };
    bool generationKeys = false;
    std::vector<Op> ops;
    std::vector<std::string> indexKeys;                        // chain-index keys put or deleted
    std::vector<std::optional<std::string_view>> indexValues;  // their values (none for a delete)
    std::vector<std::size_t> indexPositions;                   // their operations' places in the batch
    std::size_t operations = 0;                                // the operations read so far
    // For the variant log: numbers of "slot:", "canonical:" and "b_" keys,
    // whether any block text or an oddly numbered "slot:" key was written.
    std::vector<std::int64_t> numbers;
    bool texts = false;
    bool oddSlot = false;
    bool ends = false;  // a first or latest block key was put or deleted

    void Put(const leveldb::Slice& key, const leveldb::Slice& value) override {
        std::string_view k(key.data(), key.size());
        note(k, std::string_view(value.data(), value.size()));
        if (copyKindOf(k) || isLinkKey(k))
            ops.push_back({k, std::string_view(value.data(), value.size()), indexKeys.size() - 1, operations});
        ++operations;
    }
    void Delete(const leveldb::Slice& key) override {
        std::string_view k(key.data(), key.size());
        note(k, std::nullopt);
        if (copyKindOf(k) || isLinkKey(k)) ops.push_back({k, std::nullopt, indexKeys.size() - 1, operations});
        ++operations;
    }

private:
    void note(std::string_view k, std::optional<std::string_view> value) {
        generationKeys = generationKeys || movesGeneration(k);
        ends = ends || isChainEndKey(k);
        if (isChainIndexKey(k)) {
            indexKeys.emplace_back(k);
            indexValues.push_back(value);
            indexPositions.push_back(operations);
        }
        std::optional<std::int64_t> number;
        bool odd = false;
        if (startsWith(k, kSlotPrefix)) {
            number = keyNumber(k, kSlotPrefix, true, oddSlot);
        } else if (startsWith(k, kCanonicalPrefix)) {
            number = keyNumber(k, kCanonicalPrefix, false, odd);
        } else if (std::optional<CopyKind> kind = copyKindOf(k)) {
            texts = true;
            if (*kind == kCanonicalCopy) number = keyNumber(k, kCanonicalCopyPrefix, false, odd);
        }
        if (number) numbers.push_back(*number);
    }
};

std::optional<std::string> readOptional(leveldb::DB* handle, std::string_view key) {
    std::string value;
    leveldb::Status st = handle->Get(leveldb::ReadOptions(), leveldb::Slice(key.data(), key.size()), &value);
    if (!st.ok()) return std::nullopt;
    return value;
}

}  // namespace

bool storeinternals::commit(leveldb::DB* handle, leveldb::WriteBatch& batch, bool sync, bool dropIndex,
                            const BatchNotes* notes) {
    if (handle == nullptr) return false;
    BatchReader reader;
    batch.Iterate(&reader);

    CLockGuard lock(g_storeMutex);
    // After a failed write the store is reopened before it takes this one,
    // which is then synced: only a write made durable ends the failure.
    bool recovering = false;
    if (!readyForWrite(handle, recovering)) return false;
    struct Change {
        std::string_view key;  // into the batch
        std::optional<std::string> before;
        std::optional<std::string_view> after;  // into the batch
        std::size_t index;                      // the place in indexKeys of the last operation on it
        bool same() const { return before.has_value() == after.has_value() && (!before || *before == *after); }
    };
    std::vector<Change> changes;
    ChildIndex& children = childIndex();
    bool track = !dropIndex && children.built() && isOpenHandle(handle);
    std::vector<std::string> changedLinks;
    if (!dropIndex && !reader.ops.empty()) {
        // The net change of each key: its value before the batch against its
        // value after the last operation on it.
        auto counted = [&](const BatchReader::Op& op) { return track || isLinkKey(op.key); };
        auto firstChange = [&](BatchReader::Op& op) {
            // What the writer read just before, else the store's value now.
            const OpNote* told = noteAt(notes, op.position);
            changes.push_back({op.key, told != nullptr && told->known ? told->before : readOptional(handle, op.key),
                               std::move(op.value), op.index});
        };
        // A batch that writes each key once (a pulled run does) has one
        // change per operation; the hashes of its keys tell it without a map.
        std::vector<std::size_t> hashes;
        hashes.reserve(reader.ops.size());
        for (const BatchReader::Op& op : reader.ops)
            if (counted(op)) hashes.push_back(std::hash<std::string_view>()(op.key));
        std::sort(hashes.begin(), hashes.end());
        const bool eachOnce = std::adjacent_find(hashes.begin(), hashes.end()) == hashes.end();
        changes.reserve(hashes.size());
        std::unordered_map<std::string_view, std::size_t> at;
        if (!eachOnce) at.reserve(reader.ops.size());
        for (BatchReader::Op& op : reader.ops) {
            if (!counted(op)) continue;
            if (!eachOnce) {
                auto known = at.find(op.key);
                if (known != at.end()) {
                    changes[known->second].after = std::move(op.value);
                    changes[known->second].index = op.index;
                    continue;
                }
                at.emplace(op.key, changes.size());
            }
            firstChange(op);
        }
        for (const Change& c : changes)
            if (c.before && !c.same() && isLinkKey(c.key)) changedLinks.emplace_back(c.key);
    }

    // The handed block of each chain-index key the batch wrote with exactly
    // its handed text, found once for the journal and the child index.
    std::vector<std::shared_ptr<const HandedBlock>> handedAt(reader.indexKeys.size());
    if (notes != nullptr && !notes->empty())
        for (std::size_t i = 0; i < reader.indexKeys.size(); ++i)
            if (reader.indexValues[i])
                handedAt[i] = handedWith(notes, reader.indexPositions[i], reader.indexKeys[i], *reader.indexValues[i]);

    leveldb::WriteOptions options;
    options.sync = sync || recovering;
    leveldb::Status st = handle->Write(options, &batch);
    bool ok = st.ok();
    storehealth::noteWrite(ok, ok ? std::string() : st.ToString());
    if (ok && recovering) storehealth::noteRecovered();
    if (ok && isOpenHandle(handle)) {
        // The stored blocks it added or removed, for "chain.index".
        std::int64_t texts = 0;
        for (const Change& c : changes)
            if (startsWith(c.key, kBlockPrefix)) texts += (c.after ? 1 : 0) - (c.before ? 1 : 0);
        storehealth::noteCommit(handle, texts, reader.ends, dropIndex);
    }
    journalWrite(!ok || dropIndex || !isOpenHandle(handle), reader.indexKeys, reader.indexValues, handedAt);
    if (reader.texts || !ok || dropIndex) noteTextWrite();
    bool variantsTold = ok && !dropIndex && isOpenHandle(handle) && !reader.oddSlot && (track || !reader.texts);
    if (!ok || dropIndex) {
        children.reset();
    } else if (track) {
        for (const Change& c : changes) {
            if (c.same() || !copyKindOf(c.key)) continue;
            if (c.before && !children.remove(c.key, *c.before, &reader.numbers)) {
                children.reset();
                variantsTold = false;
                break;
            }
            if (!c.after) continue;
            // A handed text holds its block alone: the index takes the
            // block's identity rather than reading the text for it.
            const std::shared_ptr<const HandedBlock>& h = handedAt[c.index];
            children.add(c.key, *c.after, &reader.numbers, h ? h->block.get() : nullptr);
        }
    }
    logVariants(variantsTold, reader.numbers);
    // Moved after the write, so that whoever reads the new generation also
    // reads the new data.
    if (dropIndex || !ok)
        moveLinkEpochUnlogged();
    else if (!changedLinks.empty())
        moveLinkEpochFor(std::move(changedLinks));
    if (reader.generationKeys || dropIndex || !ok) moveGeneration();
    g_writes.fetch_add(1, std::memory_order_acq_rel);
    return ok;
}

bool storeinternals::putOne(leveldb::DB* handle, const std::string& key, const std::string& value) {
    leveldb::WriteBatch batch;
    batch.Put(key, value);
    return commit(handle, batch, false, false);
}

bool CBlockDB::commitBatch(leveldb::DB* handle, leveldb::WriteBatch& batch, bool sync) {
    return commit(handle, batch, sync, false);
}

std::uint64_t CBlockDB::writeCount() { return g_writes.load(std::memory_order_acquire); }
