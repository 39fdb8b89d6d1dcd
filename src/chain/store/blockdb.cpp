// The handle of the block store and its one write path: opening and
// closing "./blockdb", commitBatch with the generation, the link epoch, the
// change journal and the upkeep of the child index, the store lock, and the
// two operations over every key (erase, print).
#include "chain/store/blockdb.h"

#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/filter_policy.h>
#include <leveldb/iterator.h>
#include <leveldb/write_batch.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "chain/store/childindex.h"
#include "chain/store/leveldbhandle.h"
#include "chain/store/reopenablehandle.h"
#include "chain/store/storehealth.h"
#include "chain/store/storeinternals.h"
#include "chain/store/storekeys.h"
#include "ledger/terminalwriter.h"
#include "chain/store/textreadcount.h"

using namespace storeinternals;

namespace {

using namespace storekeys;

const char* const kDatabasePath = "./blockdb";

// The open handle; published only after the schema upgrade has run on it.
std::atomic<leveldb::DB*> g_db{nullptr};
std::mutex g_openMutex;
// Why the last open failed; none after one succeeded.
std::atomic<leveldbhandle::open_report::failure> g_openFailure{leveldbhandle::open_report::failure::none};
std::atomic<std::uint64_t> g_generation{1};
std::atomic<std::uint64_t> g_writes{0};  // every commit, the ones that fail included
std::atomic<std::uint64_t> g_linkEpoch{1};

// Serialises every write of the store and guards the child index and the
// change journal. Held for one read or write, last of every lock.
CMutex g_storeMutex ACQUIRED_AFTER(CBlockDB::storeLock());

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

ChildIndex g_children GUARDED_BY(g_storeMutex);
// Commits that wrote a block text (or failed, or replaced the store), for
// ChildIndexFeed.
std::uint64_t g_textWrites GUARDED_BY(g_storeMutex) = 0;

// The "next:" and "block:" keys whose change moved the link epoch, with the
// epoch each change moved it to, so that a kept walk can tell whether any
// of the links it went by changed rather than start again whenever any link
// of the store changed. Every change that moved the epoch past `floor` is
// here; the oldest are dropped beyond kLinkChangeLimit, and a move that no
// key stands for (open, close, erase, a failed write) starts the log afresh.
struct LinkChangeLog {
    std::uint64_t floor = 1;
    std::deque<std::pair<std::uint64_t, std::string>> changes;  // oldest first
};
constexpr std::size_t kLinkChangeLimit = 1 << 14;
LinkChangeLog g_linkChanges GUARDED_BY(g_storeMutex);  // moved with g_linkEpoch

// Moves the link epoch for a reason no key stands for.
void moveLinkEpochUnlogged() REQUIRES(g_storeMutex) {
    const std::uint64_t now = g_linkEpoch.fetch_add(1, std::memory_order_acq_rel) + 1;
    g_linkChanges.changes.clear();
    g_linkChanges.floor = now;
}

// Moves the link epoch for the changes of these keys.
void moveLinkEpochFor(std::vector<std::string> keys) REQUIRES(g_storeMutex) {
    const std::uint64_t now = g_linkEpoch.fetch_add(1, std::memory_order_acq_rel) + 1;
    LinkChangeLog& log = g_linkChanges;
    for (std::string& key : keys) log.changes.emplace_back(now, std::move(key));
    // The oldest epochs go whole, so that each epoch the log answers for is complete.
    while (log.changes.size() > kLinkChangeLimit) {
        const std::uint64_t dropped = log.changes.front().first;
        while (!log.changes.empty() && log.changes.front().first == dropped) log.changes.pop_front();
        log.floor = dropped;
    }
}

// The chain-index keys (block texts, canonical entries, next-block links)
// written since the best-chain rebuild last took them, so that it reads only
// those again. A new session starts, and the keys are dropped, whenever they
// can no longer tell every change: a (re)open, an erase, a failed write, or
// more keys than the limit before anyone takes them.
// The value each key's last write gave it is kept beside it while the
// values fit their budget, so that the rebuild need not read back what a
// store has just written.
struct ChangeJournal {
    std::uint64_t session = 1;
    bool complete = false;  // keys holds every change since the session began
    std::vector<std::string> keys;
    storeinternals::WrittenValues values;
    std::size_t valueBytes = 0;
};
constexpr std::size_t kJournalLimit = 1 << 16;
constexpr std::size_t kJournalValueBytes = 32u << 20;
ChangeJournal g_journal GUARDED_BY(g_storeMutex);

void restartJournal() REQUIRES(g_storeMutex) {
    ++g_journal.session;
    g_journal.complete = false;
    g_journal.keys.clear();
    g_journal.keys.shrink_to_fit();
    g_journal.values = storeinternals::WrittenValues();
    g_journal.valueBytes = 0;
}

// The handed block whose text a write put under key, when it put exactly
// that text there; null otherwise.
std::shared_ptr<const storeinternals::HandedBlock> handedWith(const storeinternals::HandedBlocks* handed,
                                                              std::string_view key, std::string_view value) {
    // Only block texts are handed over.
    if (handed == nullptr || handed->empty() || !copyKindOf(key)) return nullptr;
    auto h = handed->find(std::string(key));
    return h != handed->end() && h->second->text == value ? h->second : nullptr;
}

// Notes the value a write gave a journaled key: the handed block's own
// text when the key was written with exactly that (handed, from
// handedWith), else a copy. Past the budget (which counts a handed text
// too, since the journal keeps its block) the key's value is forgotten, and
// its reader reads the store.
void noteJournalValue(const std::string& key, std::optional<std::string_view> value,
                      std::shared_ptr<const storeinternals::HandedBlock> handed) REQUIRES(g_storeMutex) {
    ChangeJournal& j = g_journal;
    const std::size_t size = key.size() + (value ? value->size() : 0);
    if (j.valueBytes + size > kJournalValueBytes) {
        j.values.erase(key);
        return;
    }
    j.valueBytes += size;
    storeinternals::WrittenValue& noted = j.values[key];
    noted = storeinternals::WrittenValue();
    if (!value) return;
    noted.handed = std::move(handed);
    if (!noted.handed) noted.copy.emplace(*value);
}

// The numbers whose slot keys, listed blocks, canonical entries or
// canonical copies each write changed, for the one view that follows them (the fork
// variants, storesummary.cpp), so that it reads only those again. Nothing is
// logged until it follows (followVariants); a write the log cannot tell in
// numbers starts it afresh and unfollowed, and so does every (re)open and
// erase. What the follower took is dropped; past kVariantLogLimit entries
// not taken the log starts afresh too.
struct VariantLog {
    bool followed = false;
    std::uint64_t position = 1;  // moves with every logged write
    std::uint64_t floor = 1;     // the log tells every change after this
    std::vector<std::int64_t> numbers;
};
constexpr std::size_t kVariantLogLimit = 1 << 16;
VariantLog g_variants GUARDED_BY(g_storeMutex);

void restartVariantLog() REQUIRES(g_storeMutex) {
    VariantLog& log = g_variants;
    log.followed = false;
    log.floor = ++log.position;
    log.numbers = {};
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
    };
    bool generationKeys = false;
    std::vector<Op> ops;
    std::vector<std::string> indexKeys;                        // chain-index keys put or deleted
    std::vector<std::optional<std::string_view>> indexValues;  // their values (none for a delete)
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
            ops.push_back({k, std::string_view(value.data(), value.size()), indexKeys.size() - 1});
    }
    void Delete(const leveldb::Slice& key) override {
        std::string_view k(key.data(), key.size());
        note(k, std::nullopt);
        if (copyKindOf(k) || isLinkKey(k)) ops.push_back({k, std::nullopt, indexKeys.size() - 1});
    }

private:
    void note(std::string_view k, std::optional<std::string_view> value) {
        generationKeys = generationKeys || movesGeneration(k);
        ends = ends || isChainEndKey(k);
        if (isChainIndexKey(k)) {
            indexKeys.emplace_back(k);
            indexValues.push_back(value);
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

// Scan error report shared by DeleteAll and GetBlocks.
void reportScanError(const leveldb::Status& status) {
    if (status.ok()) return;
    CTerminalWriter::writeLines(CTerminalWriter::target::err,
                                "An error was found during the scan\n" + status.ToString() + "\n");
}

bool readyForWrite(leveldb::DB* handle, bool& recovered) REQUIRES(g_storeMutex);

}  // namespace

// ---------------------------------------------------------------------------
// The write path

void storeinternals::reportNoDatabase(const char* operation) {
    CTerminalWriter::writeLines(CTerminalWriter::target::out, std::string("Error: CBlockDB::") + operation + " \n");
}

bool storeinternals::commit(leveldb::DB* handle, leveldb::WriteBatch& batch, bool sync, bool dropIndex,
                            const HandedBlocks* handed, const KnownValues* before) {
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
    bool track = !dropIndex && g_children.built() && handle == g_db.load(std::memory_order_acquire);
    std::vector<std::string> changedLinks;
    if (!dropIndex && !reader.ops.empty()) {
        // The net change of each key: its value before the batch against its
        // value after the last operation on it.
        std::unordered_map<std::string_view, std::size_t> at;
        at.reserve(reader.ops.size());
        for (BatchReader::Op& op : reader.ops) {
            if (!isLinkKey(op.key) && !track) continue;
            auto known = at.find(op.key);
            if (known != at.end()) {
                changes[known->second].after = std::move(op.value);
                changes[known->second].index = op.index;
                continue;
            }
            at.emplace(op.key, changes.size());
            // What the writer read just before, else the store's value now.
            auto told = before != nullptr ? before->find(std::string(op.key)) : KnownValues::const_iterator();
            changes.push_back({op.key,
                               before != nullptr && told != before->end() ? told->second : readOptional(handle, op.key),
                               std::move(op.value), op.index});
        }
        for (const Change& c : changes)
            if (c.before && !c.same() && isLinkKey(c.key)) changedLinks.emplace_back(c.key);
    }

    // The handed block of each chain-index key the batch wrote with exactly
    // its handed text, found once for the journal and the child index.
    std::vector<std::shared_ptr<const HandedBlock>> handedAt(reader.indexKeys.size());
    if (handed != nullptr && !handed->empty())
        for (std::size_t i = 0; i < reader.indexKeys.size(); ++i)
            if (reader.indexValues[i]) handedAt[i] = handedWith(handed, reader.indexKeys[i], *reader.indexValues[i]);

    leveldb::WriteOptions options;
    options.sync = sync || recovering;
    leveldb::Status st = handle->Write(options, &batch);
    bool ok = st.ok();
    storehealth::noteWrite(ok, ok ? std::string() : st.ToString());
    if (ok && recovering) storehealth::noteRecovered();
    if (ok && handle == g_db.load(std::memory_order_acquire)) {
        // The stored blocks it added or removed, for "chain.index".
        std::int64_t texts = 0;
        for (const Change& c : changes)
            if (startsWith(c.key, kBlockPrefix)) texts += (c.after ? 1 : 0) - (c.before ? 1 : 0);
        storehealth::noteCommit(handle, texts, reader.ends, dropIndex);
    }
    if (!ok || dropIndex || handle != g_db.load(std::memory_order_acquire)) {
        restartJournal();
    } else if (g_journal.complete && !reader.indexKeys.empty()) {
        if (g_journal.keys.size() + reader.indexKeys.size() > kJournalLimit) {
            restartJournal();
        } else {
            for (std::size_t i = 0; i < reader.indexKeys.size(); ++i) {
                noteJournalValue(reader.indexKeys[i], reader.indexValues[i], handedAt[i]);
                g_journal.keys.push_back(std::move(reader.indexKeys[i]));
            }
        }
    }
    if (reader.texts || !ok || dropIndex) ++g_textWrites;
    bool variantsTold = ok && !dropIndex && handle == g_db.load(std::memory_order_acquire) && !reader.oddSlot &&
                        (track || !reader.texts);
    if (!ok || dropIndex) {
        g_children.reset();
    } else if (track) {
        for (const Change& c : changes) {
            if (c.same() || !copyKindOf(c.key)) continue;
            if (c.before && !g_children.remove(c.key, *c.before, &reader.numbers)) {
                g_children.reset();
                variantsTold = false;
                break;
            }
            if (!c.after) continue;
            // A handed text holds its block alone: the index takes the
            // block's identity rather than reading the text for it.
            const std::shared_ptr<const HandedBlock>& h = handedAt[c.index];
            g_children.add(c.key, *c.after, &reader.numbers, h ? h->block.get() : nullptr);
        }
    }
    if (g_variants.followed) {
        VariantLog& log = g_variants;
        if (!variantsTold || log.numbers.size() + reader.numbers.size() > kVariantLogLimit) {
            restartVariantLog();
        } else if (!reader.numbers.empty()) {
            ++log.position;
            log.numbers.insert(log.numbers.end(), reader.numbers.begin(), reader.numbers.end());
        }
    }
    // Moved after the write, so that whoever reads the new generation also
    // reads the new data.
    if (dropIndex || !ok)
        moveLinkEpochUnlogged();
    else if (!changedLinks.empty())
        moveLinkEpochFor(std::move(changedLinks));
    if (reader.generationKeys || dropIndex || !ok) g_generation.fetch_add(1, std::memory_order_acq_rel);
    g_writes.fetch_add(1, std::memory_order_acq_rel);
    return ok;
}

bool storeinternals::putOne(leveldb::DB* handle, const std::string& key, const std::string& value) {
    leveldb::WriteBatch batch;
    batch.Put(key, value);
    return commit(handle, batch, false, false);
}

std::vector<ChildCandidate> storeinternals::storedChildren(leveldb::DB* handle, const std::string& parentHash) {
    CLockGuard lock(g_storeMutex);
    if (handle != g_db.load(std::memory_order_acquire)) return {};
    if (!g_children.built()) g_children.build(handle);
    if (!g_children.built()) return {};
    return g_children.candidates(parentHash);
}

bool storeinternals::followVariants(leveldb::DB* handle, std::uint64_t& position, std::vector<std::int64_t>& shared) {
    CLockGuard lock(g_storeMutex);
    if (handle != g_db.load(std::memory_order_acquire)) return false;
    if (!g_children.built()) g_children.build(handle);
    if (!g_children.built()) return false;
    restartVariantLog();
    g_variants.followed = true;
    position = g_variants.position;
    shared = g_children.sharedNumbers();
    return true;
}

storeinternals::ChildIndexFeed::ChildIndexFeed(leveldb::DB* handle) : handle_(handle) {
    CLockGuard lock(g_storeMutex);
    if (g_children.built() || handle != g_db.load(std::memory_order_acquire)) return;
    textWrites_ = g_textWrites;
    index_ = new ChildIndex();
    index_->beginBuild();
}

storeinternals::ChildIndexFeed::~ChildIndexFeed() { delete index_; }

void storeinternals::ChildIndexFeed::add(std::string_view key, std::string_view text) {
    if (index_) index_->add(key, text);
}

void storeinternals::ChildIndexFeed::finish() {
    if (!index_) return;
    index_->endBuild();
    CLockGuard lock(g_storeMutex);
    if (!g_children.built() && g_textWrites == textWrites_ && handle_ == g_db.load(std::memory_order_acquire))
        g_children = std::move(*index_);
    delete index_;
    index_ = nullptr;
}

bool storeinternals::variantChangesSince(std::uint64_t& position, VariantChanges& changes) {
    changes.numbers.clear();
    CLockGuard lock(g_storeMutex);
    VariantLog& log = g_variants;
    if (!log.followed || position < log.floor || position > log.position) return false;
    changes.numbers.swap(log.numbers);
    log.floor = position = log.position;
    return true;
}

bool storeinternals::listedAt(leveldb::DB* handle, std::int64_t number, std::vector<ChildCandidate>& blocks) {
    CLockGuard lock(g_storeMutex);
    if (handle != g_db.load(std::memory_order_acquire) || !g_children.built()) return false;
    blocks = g_children.listedAt(number);
    return true;
}

bool storeinternals::takeChainIndexChanges(std::uint64_t& session, std::vector<std::string>& keys,
                                           WrittenValues& values) {
    keys.clear();
    values.clear();
    CLockGuard lock(g_storeMutex);
    g_journal.valueBytes = 0;
    if (session == g_journal.session && g_journal.complete) {
        keys.swap(g_journal.keys);
        values.swap(g_journal.values);
        // Room for as many as were taken: the writes until the next take
        // (a pull's next batches) are of the same kind, and a journal grown
        // from nothing would rehash all the way up again.
        g_journal.keys.reserve(keys.size());
        g_journal.values.reserve(values.size());
        return true;
    }
    session = g_journal.session;
    g_journal.complete = true;
    g_journal.keys.clear();
    g_journal.values.clear();
    return false;
}

// ---------------------------------------------------------------------------
// Handle

leveldb::Options CBlockDB::storeOptions() {
    leveldb::Options options;
    options.create_if_missing = true;
    // Most reads of a block store ask for keys that are not there (a block
    // not stored yet, a number without a canonical block, a parent without a
    // next link): a filter per table answers those without reading a table
    // block. The tables stay readable by any leveldb.
    static const leveldb::FilterPolicy* const filter = leveldb::NewBloomFilterPolicy(10);
    options.filter_policy = filter;
    // A pull writes thousands of blocks at once and reads for each whether
    // its keys are taken: a larger write buffer keeps recent blocks in
    // memory, so those reads ask fewer tables (leveldb's own 4 MB holds
    // about 1,500 blocks).
    options.write_buffer_size = 32 << 20;
    // Damage that leveldb would pass over in silence (a log record that
    // fails its checksum) makes the open report it.
    options.paranoid_checks = true;
    return options;
}

namespace {

constexpr const char* kLockAdvice =
    "Another Varnel process is probably already using this blockdb. Stop it before starting another node in this "
    "directory.";
constexpr const char* kMoveAsideAdvice =
    "Stop the node, move './blockdb' aside (its tables still hold the blocks) and start the node again: it makes a "
    "new store and syncs the chain from its peers.";
const std::string kDamageAdvice =
    std::string(
        "The block store is damaged: its MANIFEST or CURRENT file, which lists the store's tables, is "
        "missing or unreadable. ") +
    kMoveAsideAdvice;
// How long a reopen waits for the reads of other threads to end.
constexpr auto kReopenWait = std::chrono::seconds(2);

// Opens "./blockdb" as it stands (a failure is reported on standard error)
// and compares what leveldb recovered with what the store held. Null after
// a failed open.
leveldb::DB* openDatabase(bool existed, leveldbhandle::open_report& report) {
    leveldb::DB* opened =
        leveldbhandle::openReporting(CBlockDB::storeOptions(), kDatabasePath, kLockAdvice, kDamageAdvice, &report);
    if (opened == nullptr) return nullptr;
    opened = textreadcount::forOpenedStore(opened);
    // Before anything is written: what the open recovered, against what
    // the store held; with damaged tables "chain.index" keeps what it held,
    // for start-up's report (CBlockDB::reportTableDamage).
    const std::string damaged = storehealth::damagedTables(opened, kDatabasePath);
    storehealth::noteTableDamage(damaged);
    if (damaged.empty()) storehealth::checkRecovered(opened, existed, report.logDamaged);
    return opened;
}

// Drops what was kept of the store before a (re)open: the child index, the
// change journal and the variant log start afresh.
void forgetKept() REQUIRES(g_storeMutex) {
    g_children.reset();
    restartJournal();
    restartVariantLog();
    ++g_textWrites;
}

// Opens the store and prepares it for the handle: what was kept starts
// afresh, the schema is upgraded, and the link epoch and the generation
// move, so that no cache of a former handle is taken for this one. Null
// after a failed open.
leveldb::DB* openStore() {
    const bool existed = leveldb::Env::Default()->FileExists(std::string(kDatabasePath) + "/CURRENT");
    leveldbhandle::open_report report;
    leveldb::DB* opened = openDatabase(existed, report);
    g_openFailure = report.failed;
    if (opened == nullptr) return nullptr;
    {
        CLockGuard storeLock(g_storeMutex);
        forgetKept();
    }
    // A damaged store is left as it is until start-up decides.
    if (storehealth::tableDamage().empty()) CBlockDB::migrateSchema(opened);
    {
        CLockGuard storeLock(g_storeMutex);
        moveLinkEpochUnlogged();
    }
    g_generation.fetch_add(1, std::memory_order_acq_rel);
    return new reopenablehandle::Handle(opened);
}

// Closes the open store and opens it again, so that leveldb reads its log
// back (up to a record a failed write left broken) and starts a new one,
// and drops a failed compaction's error. Only when its disk has room for
// the open; false when it had none, other threads kept reading, or the
// open failed (the store then has no database until a later reopen).
bool reopenStore() REQUIRES(g_storeMutex) {
    if (!reopenablehandle::roomToReopen(kDatabasePath)) return false;
    auto* handle = static_cast<reopenablehandle::Handle*>(g_db.load(std::memory_order_acquire));
    leveldbhandle::open_report report;
    const reopenablehandle::Handle::reopen_result result =
        handle->reopen([&report] { return openDatabase(true, report); }, kReopenWait);
    if (result == reopenablehandle::Handle::reopen_result::busy) return false;
    forgetKept();
    moveLinkEpochUnlogged();
    g_generation.fetch_add(1, std::memory_order_acq_rel);
    return result == reopenablehandle::Handle::reopen_result::reopened;
}

// Whether a write to handle may go ahead. After a failed write of the open
// store, the store is reopened first; recovered is then set, and the write
// must be made durable before the failure ends.
bool readyForWrite(leveldb::DB* handle, bool& recovered) REQUIRES(g_storeMutex) {
    recovered = false;
    if (!storehealth::failing() || handle != g_db.load(std::memory_order_acquire)) return true;
    if (!reopenStore()) return false;
    recovered = true;
    return true;
}

}  // namespace

leveldb::DB* CBlockDB::getDatabase() { return leveldbhandle::openOnce(g_db, g_openMutex, openStore); }

const char* CBlockDB::damagedStoreAdvice() { return kMoveAsideAdvice; }

leveldbhandle::open_report::failure CBlockDB::openFailure() { return g_openFailure.load(); }

std::string CBlockDB::writeFailure() { return storehealth::writeFailure(); }

bool CBlockDB::takesWrites() {
    leveldb::DB* handle = getDatabase();
    if (handle == nullptr) return false;
    CLockGuard lock(g_storeMutex);
    bool recovering = false;
    if (!readyForWrite(handle, recovering)) return false;
    if (!recovering) return true;
    // The reopened store shows that it takes writes with an empty one made
    // durable.
    leveldb::WriteBatch none;
    leveldb::WriteOptions options;
    options.sync = true;
    const leveldb::Status st = handle->Write(options, &none);
    storehealth::noteWrite(st.ok(), st.ok() ? std::string() : st.ToString());
    if (st.ok()) storehealth::noteRecovered();
    return st.ok();
}

void CBlockDB::closeDatabase() {
    std::lock_guard<std::mutex> lock(g_openMutex);
    leveldb::DB* handle = g_db.exchange(nullptr, std::memory_order_acq_rel);
    {
        CLockGuard storeLock(g_storeMutex);
        g_children.reset();
        restartJournal();
        restartVariantLog();
        ++g_textWrites;
    }
    delete handle;
    forgetSchemaCheck();
    {
        CLockGuard storeLock(g_storeMutex);
        moveLinkEpochUnlogged();
    }
    g_generation.fetch_add(1, std::memory_order_acq_rel);
}

bool CBlockDB::commitBatch(leveldb::DB* handle, leveldb::WriteBatch& batch, bool sync) {
    return commit(handle, batch, sync, false);
}

std::uint64_t CBlockDB::generation() { return g_generation.load(std::memory_order_acquire); }

std::uint64_t CBlockDB::writeCount() { return g_writes.load(std::memory_order_acquire); }

std::uint64_t CBlockDB::linkEpoch() { return g_linkEpoch.load(std::memory_order_acquire); }

bool CBlockDB::linkChangesSince(std::uint64_t since, std::uint64_t& now, std::vector<std::string>& keys) {
    keys.clear();
    CLockGuard lock(g_storeMutex);
    now = g_linkEpoch.load(std::memory_order_acquire);
    if (since < g_linkChanges.floor || since > now) return false;
    for (auto it = g_linkChanges.changes.rbegin(); it != g_linkChanges.changes.rend() && it->first > since; ++it)
        keys.push_back(it->second);
    return true;
}

CRecursiveMutex CBlockDB::storeMutex;

CRecursiveMutex& CBlockDB::storeLock() { return storeMutex; }

// ---------------------------------------------------------------------------
// Whole-store operations

namespace {

// The erase of DeleteAll and DeleteAllKeepingSchema: every key in one
// synchronous batch, the schema version put back in it when keepSchema is
// set, then the listing of the deleted keys.
void eraseStore(bool keepSchema) {
    leveldb::DB* handle = CBlockDB::getDatabase();
    if (handle == nullptr) {
        reportNoDatabase("DeleteAll");
        return;
    }
    std::vector<std::string> keys;
    leveldb::Status scan;
    // Held from the listing to the commit: a block stored or a record queued
    // in between would survive the erase beside the keys it needs (blocks
    // and a tip without a first block).
    CLockGuard storing(CBlockDB::storeLock());
    {
        leveldb::ReadOptions options;
        options.fill_cache = false;
        std::unique_ptr<leveldb::Iterator> it(handle->NewIterator(options));
        for (it->SeekToFirst(); it->Valid(); it->Next()) keys.push_back(it->key().ToString());
        scan = it->status();
    }
    reportScanError(scan);

    // One synchronous batch: the store is erased whole or not at all.
    leveldb::WriteBatch batch;
    for (const std::string& key : keys) batch.Delete(key);
    if (keepSchema) batch.Put(schemaVersionKey(), std::to_string(CBlockDB::CURRENT_SCHEMA_VERSION));
    commit(handle, batch, true, true);
    storing.unlock();

    std::string out;
    for (const std::string& key : keys) {
        out += "Delete: ";
        out += key;
        out += "\n";
        if (out.size() > 65536) {
            CTerminalWriter::writeLines(CTerminalWriter::target::out, out);
            out.clear();
        }
    }
    CTerminalWriter::writeLines(CTerminalWriter::target::out, out);
}

}  // namespace

void CBlockDB::DeleteAll() { eraseStore(false); }

void CBlockDB::DeleteAllKeepingSchema() { eraseStore(true); }

void CBlockDB::GetBlocks() {
    leveldb::DB* handle = getDatabase();
    if (handle == nullptr) {
        reportNoDatabase("GetBlocks");
        return;
    }
    leveldb::ReadOptions options;
    options.fill_cache = false;
    std::unique_ptr<leveldb::Iterator> it(handle->NewIterator(options));
    std::string listing;
    for (it->SeekToFirst(); it->Valid(); it->Next())
        listing += it->key().ToString() + " : " + it->value().ToString() + "\n";
    CTerminalWriter::writeLines(CTerminalWriter::target::out, listing);
    reportScanError(it->status());
}
