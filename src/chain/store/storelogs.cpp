// What the store keeps beside its data, kept current by every write
// (storecommit.cpp) and started afresh by every (re)open and close
// (blockdb.cpp), all under the store's write lock: the child index, the
// change journal of chain-index keys the best-chain rebuild reads, the
// variant log the fork variants follow, and the link change log behind the
// link epoch.
#include <atomic>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chain/store/blockdb.h"
#include "chain/store/childindex.h"
#include "chain/store/storeinternals.h"
#include "chain/store/storekeys.h"

using namespace storeinternals;
using namespace storekeys;

CMutex storeinternals::g_storeMutex;

namespace {

std::atomic<std::uint64_t> g_linkEpoch{1};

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

// The chain-index keys (block texts, canonical entries, next-block links)
// written since the best-chain rebuild last took them, so that it reads only
// those again. A new session starts, and the keys are dropped, whenever they
// can no longer tell every change: a (re)open, an erase, a failed write, or
// more keys than the limit before anyone takes them.
// The value each key's last write gave it is kept beside it while the
// values fit their budget, so that the rebuild need not read back what a
// store has just written.
// While every write of the session is a run of handed blocks, the journal
// holds those blocks rather than their keys (storeinternals::HandedRun); the
// first write of another kind turns the run into its keys, in its order,
// and from then on keys and values are kept one by one.
struct ChangeJournal {
    std::uint64_t session = 1;
    bool complete = false;  // keys (and run) hold every change since the session began
    std::vector<std::string> keys;
    storeinternals::WrittenValues values;
    std::size_t valueBytes = 0;
    storeinternals::HandedRun run;  // only while keys is empty
    std::size_t runKeys = 0;        // the keys the run stands for, counted against the limit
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
    g_journal.run = storeinternals::HandedRun();
    g_journal.runKeys = 0;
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

// Whether key is prefix + number written plainly.
bool isNumberKey(std::string_view key, std::string_view prefix, std::int64_t number) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    return key.size() == prefix.size() + static_cast<std::size_t>(end - digits) && startsWith(key, prefix) &&
           key.substr(prefix.size()) == std::string_view(digits, static_cast<std::size_t>(end - digits));
}

// Whether value is number written plainly.
bool isNumberText(std::optional<std::string_view> value, std::int64_t number) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    return value && *value == std::string_view(digits, static_cast<std::size_t>(end - digits));
}

// Adds a batch's chain-index keys to the journal's run when they are
// exactly the five keys of each of a run of handed blocks (see
// storeinternals::HandedRun) that goes on from the run's last block, and
// their values fit the journal's budget; false (and nothing added) otherwise.
bool addToRun(const std::vector<std::string>& keys, const std::vector<std::optional<std::string_view>>& values,
              const std::vector<std::shared_ptr<const storeinternals::HandedBlock>>& handed) REQUIRES(g_storeMutex) {
    constexpr std::size_t kKeysPerBlock = 5;
    ChangeJournal& j = g_journal;
    if (keys.size() % kKeysPerBlock != 0) return false;
    const CFunctions::block_structure* last = j.run.empty() ? nullptr : j.run.back()->block.get();
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < keys.size(); i += kKeysPerBlock) {
        const std::shared_ptr<const storeinternals::HandedBlock>& h = handed[i];
        if (!h) return false;
        const CFunctions::block_structure& b = *h->block;
        if (b.hash.empty() || b.previous_block_hash.empty() || b.number <= b.previous_block_id ||
            (last != nullptr && (b.previous_block_hash != last->hash || b.previous_block_id != last->number)))
            return false;
        if (!startsWith(keys[i], kBlockPrefix) || std::string_view(keys[i]).substr(std::strlen(kBlockPrefix)) != b.hash)
            return false;
        // The other four, in any order, each once.
        unsigned seen = 0;
        for (std::size_t k = i + 1; k < i + kKeysPerBlock; ++k) {
            const std::string_view key = keys[k];
            unsigned which = 0;
            if (isNumberKey(key, kCanonicalPrefix, b.number) && values[k] == std::string_view(b.hash))
                which = 1;
            else if (isNumberKey(key, kCanonicalCopyPrefix, b.number) && handed[k] == h)
                which = 2;
            else if (isNumberKey(key, kNextBlockPrefix, b.previous_block_id) && isNumberText(values[k], b.number))
                which = 4;
            else if (startsWith(key, kNextHashPrefix) &&
                     key.substr(std::strlen(kNextHashPrefix)) == b.previous_block_hash &&
                     values[k] == std::string_view(b.hash))
                which = 8;
            if (which == 0 || (seen & which) != 0) return false;
            seen |= which;
        }
        for (std::size_t k = i; k < i + kKeysPerBlock; ++k)
            bytes += keys[k].size() + (values[k] ? values[k]->size() : 0);
        last = &b;
    }
    if (j.valueBytes + bytes > kJournalValueBytes) return false;
    j.valueBytes += bytes;
    j.runKeys += keys.size();
    for (std::size_t i = 0; i < keys.size(); i += kKeysPerBlock) j.run.push_back(handed[i]);
    return true;
}

// The journal's run turned into its keys and values, for a write of
// another kind that follows it.
void expandJournalRun() REQUIRES(g_storeMutex) {
    ChangeJournal& j = g_journal;
    if (j.run.empty()) return;
    storeinternals::expandRun(j.run, j.keys, j.values);
    j.run = storeinternals::HandedRun();
    j.runKeys = 0;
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

}  // namespace

ChildIndex& storeinternals::childIndex() { return g_children; }

void storeinternals::noteTextWrite() { ++g_textWrites; }

void storeinternals::forgetKept() {
    g_children.reset();
    restartJournal();
    restartVariantLog();
    ++g_textWrites;
}

void storeinternals::journalWrite(bool restart, std::vector<std::string>& keys,
                                  const std::vector<std::optional<std::string_view>>& values,
                                  const std::vector<std::shared_ptr<const HandedBlock>>& handed) {
    if (restart) {
        restartJournal();
    } else if (g_journal.complete && !keys.empty()) {
        if (g_journal.keys.size() + g_journal.runKeys + keys.size() > kJournalLimit) {
            restartJournal();
        } else if (!g_journal.keys.empty() || !addToRun(keys, values, handed)) {
            expandJournalRun();
            for (std::size_t i = 0; i < keys.size(); ++i) {
                noteJournalValue(keys[i], values[i], handed[i]);
                g_journal.keys.push_back(std::move(keys[i]));
            }
        }
    }
}

void storeinternals::logVariants(bool told, const std::vector<std::int64_t>& numbers) {
    if (g_variants.followed) {
        VariantLog& log = g_variants;
        if (!told || log.numbers.size() + numbers.size() > kVariantLogLimit) {
            restartVariantLog();
        } else if (!numbers.empty()) {
            ++log.position;
            log.numbers.insert(log.numbers.end(), numbers.begin(), numbers.end());
        }
    }
}

// Moves the link epoch for a reason no key stands for.
void storeinternals::moveLinkEpochUnlogged() {
    const std::uint64_t now = g_linkEpoch.fetch_add(1, std::memory_order_acq_rel) + 1;
    g_linkChanges.changes.clear();
    g_linkChanges.floor = now;
}

// Moves the link epoch for the changes of these keys.
void storeinternals::moveLinkEpochFor(std::vector<std::string> keys) {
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

std::vector<ChildCandidate> storeinternals::storedChildren(leveldb::DB* handle, const std::string& parentHash) {
    CLockGuard lock(g_storeMutex);
    if (!isOpenHandle(handle)) return {};
    if (!g_children.built()) g_children.build(handle);
    if (!g_children.built()) return {};
    return g_children.candidates(parentHash);
}

bool storeinternals::followVariants(leveldb::DB* handle, std::uint64_t& position, std::vector<std::int64_t>& shared) {
    CLockGuard lock(g_storeMutex);
    if (!isOpenHandle(handle)) return false;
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
    if (g_children.built() || !isOpenHandle(handle)) return;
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
    if (!g_children.built() && g_textWrites == textWrites_ && isOpenHandle(handle_)) g_children = std::move(*index_);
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
    if (!isOpenHandle(handle) || !g_children.built()) return false;
    blocks = g_children.listedAt(number);
    return true;
}

void storeinternals::expandRun(const HandedRun& run, std::vector<std::string>& keys, WrittenValues& values) {
    keys.reserve(keys.size() + 5 * run.size());
    for (const std::shared_ptr<const HandedBlock>& h : run) {
        const CFunctions::block_structure& b = *h->block;
        const std::string number = std::to_string(b.number);
        keys.push_back(blockHashKey(b.hash));
        values[keys.back()] = WrittenValue{std::nullopt, h};
        keys.push_back(canonicalHashKey(b.number));
        values[keys.back()] = WrittenValue{b.hash, nullptr};
        keys.push_back(canonicalBlockKey(b.number));
        values[keys.back()] = WrittenValue{std::nullopt, h};
        keys.push_back(nextBlockIdKey(b.previous_block_id));
        values[keys.back()] = WrittenValue{number, nullptr};
        keys.push_back(nextHashKey(b.previous_block_hash));
        values[keys.back()] = WrittenValue{b.hash, nullptr};
    }
}

bool storeinternals::takeChainIndexChanges(std::uint64_t& session, std::vector<std::string>& keys,
                                           WrittenValues& values, HandedRun& run) {
    keys.clear();
    values.clear();
    run.clear();
    CLockGuard lock(g_storeMutex);
    g_journal.valueBytes = 0;
    if (session == g_journal.session && g_journal.complete) {
        keys.swap(g_journal.keys);
        values.swap(g_journal.values);
        run.swap(g_journal.run);
        g_journal.runKeys = 0;
        g_journal.run.reserve(run.size());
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
    g_journal.run.clear();
    g_journal.runKeys = 0;
    return false;
}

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
