/*
 * Keeps the node's blocks in LevelDB: opens the store, upgrades its key layout, takes in blocks
 * that pass validation, and answers reads by number, by hash and along the chain. The writes made
 * here go through commit, which applies a batch and then brings the child index, the change
 * journal and the two counters into line with it. Point reads go to LevelDB by key;
 * getNextBlockByHash turns to the child index when neither next-block link gives a connecting
 * child. Locks nest in the order storeLock, g_openMutex, g_migrateMutex, g_storeMutex. The last is
 * not recursive, so code holding it must call neither commit nor getDatabase.
 */
#include "chain/blockdb.h"

#include <leveldb/db.h>
#include <leveldb/iterator.h>
#include <leveldb/write_batch.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "chain/chainconstants.h"
#include "chain/chainvalidator.h"
#include "chain/storekeys.h"
#include "ledger/filelogger.h"
#include "ledger/networkconfig.h"
#include "ledger/platform.h"

namespace {

using Block = CFunctions::block_structure;
using namespace storekeys;

const char* const kDatabasePath = "./blockdb";

// The open handle; published only after the schema upgrade has run on it.
std::atomic<leveldb::DB*> g_db{nullptr};
// Held over the whole of an open or a close, so that two threads cannot open the same directory at
// once.
std::mutex g_openMutex;
std::mutex g_migrateMutex;
// Cleared again by closeDatabase, so that the next open checks the version of whatever store it
// finds.
bool g_schemaMigrated = false;  // guarded by g_migrateMutex
// Moves on after a write that touches a key movesGeneration accepts, after a failed write, an
// erase, an open and a close. A result kept with its number holds as long as the number is the
// same.
std::atomic<std::uint64_t> g_generation{1};
// Moves on less often than the generation: a link or block text that is merely added leaves it
// alone, while one that is changed or removed moves it, as do a failed write, an erase, an open
// and a close.
std::atomic<std::uint64_t> g_linkEpoch{1};

// Serialises every write of the store and guards the child index.
std::mutex g_storeMutex;

void reportNoDatabase(const char* operation) {
    std::cout << (std::string("Error: CBlockDB::") + operation + " \n") << std::flush;
}

Block noBlock() { return Block(); }

// The keys whose change moves the store generation.
bool movesGeneration(std::string_view key) {
    // A new family of keys that block reads depend on has to be entered here, or results kept
    // under a generation would outlive a change to it. "chain:connected_latest" is not listed: it
    // is an answer worked out from the other keys.
    return startsWith(key, kBlockPrefix) || startsWith(key, kCanonicalCopyPrefix) || startsWith(key, kLegacyCopyPrefix) ||
           startsWith(key, kCanonicalPrefix) || startsWith(key, kNextBlockPrefix) || startsWith(key, kNextHashPrefix) ||
           key == "chain:first_block" || key == kFirstBlockLegacy || key == "chain:latest_block" ||
           key == kLatestBlockLegacy || key == "chain:latest_hash";
}

// The identity of each block in a block text, read by the same rules as the
// block reader (brace-balanced block texts; the first occurrence of each
// key; only blocks with a number above 0 and a hash) but without its
// records, which the child index does not need.
struct BlockHead {
    std::string hash;
    std::string previousHash;
};

// Gives the index of the brace that closes the one at open, which must index a '{'. The depth
// rises and falls with each brace: in "{a{b}c}" from 0 it goes 1, 2, 1, 0 and the answer is 6. A
// brace inside a quoted value counts like any other, and npos means the text ends first.
std::size_t balancingBrace(std::string_view text, std::size_t open) {
    long depth = 0;
    for (std::size_t i = open; i < text.size(); ++i) {
        if (text[i] == '{')
            ++depth;
        else if (text[i] == '}' && --depth == 0)
            return i;
    }
    return std::string_view::npos;
}

// Add and remove both read a value through this routine, so the heads taken out for an old value
// are the same ones that were put in for it.
std::vector<BlockHead> readBlockHeads(std::string_view text) {
    std::vector<BlockHead> heads;
    std::size_t p = 0;
    while (true) {
        std::size_t open = text.find('{', p);
        if (open == std::string_view::npos) break;
        std::size_t close = balancingBrace(text, open);
        // A text that breaks off inside a block still gives the blocks before the break.
        if (close == std::string_view::npos) break;
        std::string_view block = text.substr(open, close - open + 1);
        // Going on after the closing brace steps over the records nested in the block, so that
        // none of them is taken for a block of its own.
        p = close + 1;
        std::string number(CFunctions::findSection(block, "\"number\":\"", "\""));
        std::string_view hash = CFunctions::findSection(block, "\"hash\":\"", "\"");
        // A missing number reads as 0 and the block is passed over, as is one without a hash; the
        // search goes on with the next block.
        if (std::strtol(number.c_str(), nullptr, 10) <= 0 || hash.empty()) continue;
        heads.push_back({std::string(hash), std::string(CFunctions::findSection(block, "\"previous_block_hash\":\"", "\""))});
    }
    return heads;
}

// Children of each block hash across every stored block text, so that a step
// past the tip or over a missing next-block link finds the stored children of
// a block without reading every stored block.
//
// For each block hash it keeps every key that holds a copy of that block and
// the previous hash that copy names; the listing of stored blocks takes the
// copy under the smallest key, so a lookup answers with exactly the blocks
// that listing would give. Hashes are interned to small ids to keep the
// index near 250 bytes per stored block.
class ChildIndex {
public:
    struct Candidate {
        std::string key;   // the key whose copy the listing would take
        std::string hash;  // the child's hash
    };

    bool built() const { return built_; }

    // The entries of names_ point into ids_, so the containers have to be emptied together. With
    // built_ false, the next lookup that needs the index builds it again.
    void reset() {
        built_ = false;
        ids_.clear();
        names_.clear();
        nodes_.clear();
    }

    // Reads every stored block text of the handle. Call with the store lock held.
    void build(leveldb::DB* handle) {
        // A scan that ends in an error leaves the index empty and unbuilt: a partial index would
        // answer that a block has no children when the scan just had not reached them.
        reset();
        built_ = CBlockDB::forEachBlockText(handle, [&](std::string_view key, std::string_view text) { add(key, text); });
        if (!built_) reset();
    }

    // Adds the copies that value holds under key.
    void add(std::string_view key, std::string_view value) {
        std::optional<CopyKind> kind = copyKindOf(key);
        if (!kind) return;
        std::string_view suffix = key.substr(std::string_view(copyPrefix(*kind)).size());
        // A value may hold the same block more than once; the first occurrence counts. Remove
        // follows the same rule, so one copy is put in and one taken out per key and hash.
        std::unordered_set<std::string> seen;
        for (const BlockHead& b : readBlockHeads(value)) {
            if (!seen.insert(b.hash).second) continue;
            // Both ids are fetched before any node is touched. Intern may grow nodes_ and move its
            // elements, so a reference to a node taken earlier would dangle.
            std::uint32_t id = intern(b.hash);
            std::uint32_t parent = intern(b.previousHash);
            Copy copy;
            copy.kind = *kind;
            // The common key, the prefix followed by the block's own hash, can be rebuilt from the
            // interned hash, so no second copy of that text is kept. For other keys the suffix is
            // stored as it is.
            copy.implied = *kind == kHashCopy && suffix == b.hash;
            if (!copy.implied) copy.suffix = std::string(suffix);
            copy.prev = parent;
            bool listed = false;
            // A child stands once in a parent's list however many of its copies name that parent.
            // With a copy under its hash key and another under its number, both naming P, the
            // first enters the child under P and the second finds it listed. The test has to come
            // before the new copy is pushed, or it would find that copy itself.
            for (const Copy& c : nodes_[id].copies) listed = listed || c.prev == parent;
            nodes_[id].copies.push_back(std::move(copy));
            if (!listed) nodes_[parent].children.push_back(id);
        }
    }

    // Removes the copies that value held under key. False when the index did
    // not know them (it no longer matches the store).
    bool remove(std::string_view key, std::string_view value) {
        // Undoes what add did for the same key and value. False may come after some blocks of the
        // value were already taken out, so the caller has to drop the whole index then, as commit
        // does.
        std::optional<CopyKind> kind = copyKindOf(key);
        if (!kind) return true;
        std::unordered_set<std::string> seen;
        for (const BlockHead& b : readBlockHeads(value)) {
            if (!seen.insert(b.hash).second) continue;
            auto found = ids_.find(b.hash);
            if (found == ids_.end()) return false;
            std::uint32_t id = found->second;
            std::vector<Copy>& copies = nodes_[id].copies;
            auto at = std::find_if(copies.begin(), copies.end(),
                                   [&](const Copy& c) { return c.kind == *kind && fullKey(c, id) == key; });
            if (at == copies.end()) return false;
            // Read before the erase, which makes the iterator invalid.
            std::uint32_t parent = at->prev;
            copies.erase(at);
            // The child leaves the parent's list when its last copy naming that parent goes. The
            // node and its id stay until reset, so a child may be left with no copies.
            bool stillListed = std::any_of(copies.begin(), copies.end(), [&](const Copy& c) { return c.prev == parent; });
            if (!stillListed) {
                std::vector<std::uint32_t>& children = nodes_[parent].children;
                children.erase(std::remove(children.begin(), children.end(), id), children.end());
            }
        }
        return true;
    }

    // The children of parentHash whose first copy names it as their parent.
    std::vector<Candidate> candidates(const std::string& parentHash) const {
        // Answers from the smallest key of each child, compared byte by byte as LevelDB orders its
        // keys. If a child's copy under "b_5" names P and its copy under "block:" names Q, "b_5"
        // sorts first: the child is a candidate of P and not of Q, although it is in the lists of
        // both.
        std::vector<Candidate> out;
        auto found = ids_.find(parentHash);
        if (found == ids_.end()) return out;
        std::uint32_t parent = found->second;
        for (std::uint32_t child : nodes_[parent].children) {
            const std::vector<Copy>& copies = nodes_[child].copies;
            const Copy* first = nullptr;
            std::string firstKey;
            for (const Copy& c : copies) {
                std::string key = fullKey(c, child);
                if (!first || key < firstKey) {
                    first = &c;
                    firstKey = std::move(key);
                }
            }
            if (first && first->prev == parent) out.push_back({std::move(firstKey), *names_[child]});
        }
        return out;
    }

private:
    // One stored occurrence of a block. Kind together with the suffix, or with the implied hash,
    // is enough for fullKey to give back the exact key.
    struct Copy {
        CopyKind kind = kHashCopy;
        bool implied = false;  // the key is "block:" + the block's own hash
        std::string suffix;    // the key text after its prefix otherwise
        // The id of the previous hash this copy names. Copies of the same block may name different
        // ones, so it is kept per copy.
        std::uint32_t prev = 0;
    };
    // Stands for one hash, found by its id. A hash known merely as some block's parent has a node
    // too, with children and no copies.
    struct Node {
        std::vector<Copy> copies;
        std::vector<std::uint32_t> children;
    };

    // Ids count up from 0 in order of arrival and index both names_ and nodes_, so the two must
    // grow together. A hash seen before gets its old id: after "aa" gives 0 and "bb" gives 1, "aa"
    // gives 0 again.
    std::uint32_t intern(const std::string& hash) {
        auto [at, inserted] = ids_.emplace(hash, static_cast<std::uint32_t>(names_.size()));
        if (inserted) {
            names_.push_back(&at->first);
            nodes_.emplace_back();
        }
        return at->second;
    }

    std::string fullKey(const Copy& c, std::uint32_t id) const {
        // Joins again what add split. Remove compares the result with the key being changed, and
        // candidates orders copies by it.
        std::string key = copyPrefix(c.kind);
        key += c.implied ? *names_[id] : c.suffix;
        return key;
    }

    bool built_ = false;
    std::unordered_map<std::string, std::uint32_t> ids_;
    std::vector<const std::string*> names_;  // points at the keys of ids_, which never move
    std::vector<Node> nodes_;
};

ChildIndex g_children;  // guarded by g_storeMutex

// The chain-index keys (block texts, canonical entries, next-block links)
// written since the best-chain rebuild last took them, so that it reads only
// those again. A new session starts, and the keys are dropped, whenever they
// can no longer tell every change: a (re)open, an erase, a failed write, or
// more keys than the limit before anyone takes them.
struct ChangeJournal {
    // Takers hold on to this number; a different one tells them that the keys they took before no
    // longer lead up to the present store.
    std::uint64_t session = 1;
    bool complete = false;  // keys holds every change since the session began
    std::vector<std::string> keys;
};
// 65,536 keys. With 65,000 waiting, a batch of 536 still fits and one of 537 restarts the journal,
// after which the taker reads the whole store instead.
constexpr std::size_t kJournalLimit = 1 << 16;
ChangeJournal g_journal;  // guarded by g_storeMutex

// Call with g_storeMutex held. The raised session number makes the next take answer false, and
// with complete off commit gathers nothing until that take has begun a new run.
void restartJournal() {
    ++g_journal.session;
    g_journal.complete = false;
    g_journal.keys.clear();
    g_journal.keys.shrink_to_fit();
}

// The keys whose change (not addition) moves the link epoch.
bool isLinkKey(std::string_view key) { return startsWith(key, kNextHashPrefix) || startsWith(key, kBlockPrefix); }

// Reads what a batch does: whether it moves the generation, and its puts and
// deletes of stored block texts and next-hash links.
class BatchReader : public leveldb::WriteBatch::Handler {
public:
    // One operation of the batch, in batch order. The same key may come up several times; commit
    // folds these into one net change.
    struct Op {
        std::string key;
        std::optional<std::string> value;  // none for a delete
    };
    bool generationKeys = false;
    std::vector<Op> ops;
    std::vector<std::string> indexKeys;  // chain-index keys put or deleted

    // The slices point into the batch's own memory, so whatever is kept has to be copied. Other
    // keys, such as the tip number, are merely noted: no caller needs their values.
    void Put(const leveldb::Slice& key, const leveldb::Slice& value) override {
        std::string_view k(key.data(), key.size());
        note(k);
        if (copyKindOf(k) || isLinkKey(k)) ops.push_back({std::string(k), value.ToString()});
    }
    void Delete(const leveldb::Slice& key) override {
        std::string_view k(key.data(), key.size());
        note(k);
        if (copyKindOf(k) || isLinkKey(k)) ops.push_back({std::string(k), std::nullopt});
    }

private:
    void note(std::string_view k) {
        generationKeys = generationKeys || movesGeneration(k);
        if (isChainIndexKey(k)) indexKeys.emplace_back(k);
    }
};

// An empty stored value counts as a value here, unlike in readKey: commit has to tell a key that
// was there from one that was not. A failed read looks like an absent key.
std::optional<std::string> readOptional(leveldb::DB* handle, const std::string& key) {
    std::string value;
    leveldb::Status st = handle->Get(leveldb::ReadOptions(), key, &value);
    if (!st.ok()) return std::nullopt;
    return value;
}

// The write path behind commitBatch; dropIndex forgets the child index
// instead of updating it (for writes that replace most of the store).
bool commit(leveldb::DB* handle, leveldb::WriteBatch& batch, bool sync, bool dropIndex) {
    // Works in four steps: list what the batch does, read the values it is about to replace,
    // write, then update journal, child index and counters from the difference. False means that
    // no handle was given or that LevelDB refused the write; after a refused write the derived
    // state is dropped rather than updated.
    if (handle == nullptr) return false;
    BatchReader reader;
    batch.Iterate(&reader);

    // Held from the first read of an old value to the last update, so that no other commit can
    // slip between the value read as "before" and the write that replaces it.
    std::lock_guard<std::mutex> lock(g_storeMutex);
    struct Change {
        std::string key;
        std::optional<std::string> before;
        std::optional<std::string> after;
    };
    std::vector<Change> changes;
    // An index that is not built needs no upkeep, since building it reads the store as it then is.
    // A handle not yet published, as during the schema upgrade, does not belong to the index
    // either.
    bool track = !dropIndex && g_children.built() && handle == g_db.load(std::memory_order_acquire);
    bool linksChanged = false;
    if (!dropIndex && !reader.ops.empty()) {
        // The net change of each key: its value before the batch against its
        // value after the last operation on it.
        std::unordered_map<std::string, std::size_t> at;
        for (BatchReader::Op& op : reader.ops) {
            // Link keys are looked at in any case because the link epoch depends on them. The
            // remaining copies matter to the child index alone, so their old values are not read
            // while it is not kept.
            if (!isLinkKey(op.key) && !track) continue;
            auto known = at.find(op.key);
            if (known != at.end()) {
                // Later operations replace the outcome and leave the old value as first read. A
                // key absent before that is put and then deleted in one batch ends as none against
                // none, which is no change.
                changes[known->second].after = std::move(op.value);
                continue;
            }
            at.emplace(op.key, changes.size());
            // The old value must be read here, ahead of the write below; afterwards the store
            // would give the new one.
            changes.push_back({op.key, readOptional(handle, op.key), std::move(op.value)});
        }
        for (const Change& c : changes)
            if (c.before && c.before != c.after && isLinkKey(c.key)) linksChanged = true;
    }

    leveldb::WriteOptions options;
    options.sync = sync;
    leveldb::Status st = handle->Write(options, &batch);
    bool ok = st.ok();
    if (!ok || dropIndex || handle != g_db.load(std::memory_order_acquire)) {
        // The keys gathered so far no longer account for what is in the store, so the next taker
        // is made to start over.
        restartJournal();
    } else if (g_journal.complete && !reader.indexKeys.empty()) {
        if (g_journal.keys.size() + reader.indexKeys.size() > kJournalLimit) {
            restartJournal();
        } else {
            for (std::string& k : reader.indexKeys) g_journal.keys.push_back(std::move(k));
        }
    }
    if (!ok || dropIndex) {
        g_children.reset();
    } else if (track) {
        // For a replaced value the old copies go out before the new ones come in. Both may hold
        // the same block under the same key, and the other order could take out the copy just
        // added.
        for (const Change& c : changes) {
            if (c.before == c.after || !copyKindOf(c.key)) continue;
            if (c.before && !g_children.remove(c.key, *c.before)) {
                // The index did not hold what the store held, so it is dropped whole; the next
                // lookup that needs it reads the store again.
                g_children.reset();
                break;
            }
            if (c.after) g_children.add(c.key, *c.after);
        }
    }
    // Moved after the write, so that whoever reads the new generation also
    // reads the new data.
    if (linksChanged || dropIndex || !ok) g_linkEpoch.fetch_add(1, std::memory_order_acq_rel);
    // The generation moves last here, as it does in getDatabase and closeDatabase: a thread that
    // sees its new value also sees the new link epoch.
    if (reader.generationKeys || dropIndex || !ok) g_generation.fetch_add(1, std::memory_order_acq_rel);
    return ok;
}

// Not synced, so a machine that goes down may lose the write. That is bearable for the values
// written this way, the fork count and the connected tip, since both are worked out from other
// keys.
bool putOne(leveldb::DB* handle, const std::string& key, const std::string& value) {
    leveldb::WriteBatch batch;
    batch.Put(key, value);
    return commit(handle, batch, false, false);
}

// Scan error report shared by DeleteAll and GetBlocks.
void reportScanError(const leveldb::Status& status) {
    if (status.ok()) return;
    std::cerr << ("An error was found during the scan\n" + status.ToString() + "\n") << std::flush;
}

}  // namespace

// ---------------------------------------------------------------------------
// Handle and write path

leveldb::DB* CBlockDB::getDatabase() {
    // The usual path takes no lock. This load pairs with the releasing store at the end, so a
    // thread that sees the handle also sees a store whose upgrade has run. A null answer means the
    // open failed; the next call tries again.
    leveldb::DB* handle = g_db.load(std::memory_order_acquire);
    if (handle != nullptr) return handle;

    std::lock_guard<std::mutex> lock(g_openMutex);
    // Another thread may have opened the store while this one waited for the lock. A second open
    // of the same directory would fail on LevelDB's own lock.
    handle = g_db.load(std::memory_order_acquire);
    if (handle != nullptr) return handle;

    // Creates and announces the per-user data directory; the store itself
    // stays relative to the working directory.
    CPlatform::getVarnelPath();

    leveldb::Options options;
    options.create_if_missing = true;
    leveldb::DB* opened = nullptr;
    leveldb::Status st = leveldb::DB::Open(options, kDatabasePath, &opened);
    if (!st.ok()) {
        std::string text = st.ToString();
        std::string message = "Unable to open/create database './blockdb'\n" + text + "\n";
        // LevelDB names its LOCK file in the error when another process holds the directory.
        if (text.find("LOCK") != std::string::npos)
            message +=
                "Another Varnel process is probably already using this blockdb. Stop it before starting another node "
                "in this directory.\n";
        std::cerr << message << std::flush;
        return nullptr;
    }
    {
        // The inner block gives the mutex back before migrateSchema, whose commit takes it again;
        // held on to, it would block this thread for good.
        std::lock_guard<std::mutex> storeLock(g_storeMutex);
        g_children.reset();
        restartJournal();
    }
    // Runs with g_openMutex held and g_db still empty. The upgrade must therefore keep to routines
    // that are handed the handle; one that calls getDatabase would wait for the lock this thread
    // holds.
    migrateSchema(opened);
    g_linkEpoch.fetch_add(1, std::memory_order_acq_rel);
    g_generation.fetch_add(1, std::memory_order_acq_rel);
    g_db.store(opened, std::memory_order_release);
    return opened;
}

// The handle is withdrawn first, so that new callers do not get it, and deleted later. Callers
// must have finished with any handle they fetched earlier, and with iterators made from it,
// because the delete frees what those use.
void CBlockDB::closeDatabase() {
    std::lock_guard<std::mutex> lock(g_openMutex);
    leveldb::DB* handle = g_db.exchange(nullptr, std::memory_order_acq_rel);
    {
        // Taken between withdrawing the handle and deleting it: an index build that is under way
        // holds this mutex and so finishes its scan before the store goes.
        std::lock_guard<std::mutex> storeLock(g_storeMutex);
        g_children.reset();
        restartJournal();
    }
    delete handle;
    {
        std::lock_guard<std::mutex> migrateLock(g_migrateMutex);
        g_schemaMigrated = false;
    }
    g_linkEpoch.fetch_add(1, std::memory_order_acq_rel);
    g_generation.fetch_add(1, std::memory_order_acq_rel);
}

// Writers that fill their own batch come through here rather than calling Write on the handle,
// which would leave the child index, the journal and the counters behind the store.
bool CBlockDB::commitBatch(leveldb::DB* handle, leveldb::WriteBatch& batch, bool sync) {
    return commit(handle, batch, sync, false);
}

// The caller hands in the session it was given last. True gives the chain-index keys written since
// the previous take, possibly with repeats. False gives no keys and a new session: the caller must
// read the whole store, and gathering begins at this moment. Starting from 0 against a journal at
// 3, the first call answers false and sets 3; the next answers true unless the journal was
// restarted in between.
bool CBlockDB::takeChainIndexChanges(std::uint64_t& session, std::vector<std::string>& keys) {
    // Besides dropping the caller's old keys, this makes sure that the swap below leaves the
    // journal with an empty list.
    keys.clear();
    std::lock_guard<std::mutex> lock(g_storeMutex);
    if (session == g_journal.session && g_journal.complete) {
        keys.swap(g_journal.keys);
        return true;
    }
    session = g_journal.session;
    g_journal.complete = true;
    g_journal.keys.clear();
    return false;
}

// To keep a result under a generation, fetch the number before reading the data. Fetched
// afterwards, it could already count a write that the data read does not show.
std::uint64_t CBlockDB::generation() { return g_generation.load(std::memory_order_acquire); }

std::uint64_t CBlockDB::linkEpoch() { return g_linkEpoch.load(std::memory_order_acquire); }

// Fills in the newer keys from the older ones: first and latest number, the tip's hash, and a
// next-hash link for each next-block link whose two blocks connect. It runs once per open. If the
// batch fails the flag stays off and the version stays as it was.
void CBlockDB::migrateSchema(leveldb::DB* handle) {
    if (handle == nullptr) return;
    std::lock_guard<std::mutex> lock(g_migrateMutex);
    if (g_schemaMigrated) return;

    const std::string versionKey = chainMetaKey("schema_version");
    const std::string current = std::to_string(CURRENT_SCHEMA_VERSION);
    std::string version;
    readKey(handle, versionKey, version);
    if (version == current) {
        g_schemaMigrated = true;
        return;
    }
    std::int64_t stored = 0;
    // A store without a readable version does not pass the parse and goes on to the upgrade below.
    if (parseLongValue(version, stored) && stored > CURRENT_SCHEMA_VERSION) {
        // A newer program wrote this store; rewriting its version would hide
        // that from it.
        std::cerr << ("Warning: ./blockdb has schema version " + std::to_string(stored) +
                      ", newer than this program's " + current + "; the schema upgrade is skipped.\n")
                  << std::flush;
        g_schemaMigrated = true;
        return;
    }

    // Every write goes into one batch: the upgrade is applied whole or not at
    // all, and every read below sees the store as it was before it.
    leveldb::WriteBatch batch;
    std::int64_t number = -1;
    // The legacy number is copied when the newer key gives no number; a newer key that reads well
    // is kept.
    if (!readLongKey(handle, chainMetaKey("first_block"), number) && readLongKey(handle, kFirstBlockLegacy, number))
        batch.Put(chainMetaKey("first_block"), std::to_string(number));

    std::int64_t tip = -1;
    if (!readLongKey(handle, chainMetaKey("latest_block"), tip)) {
        tip = -1;
        if (readLongKey(handle, kLatestBlockLegacy, tip))
            batch.Put(chainMetaKey("latest_block"), std::to_string(tip));
        else
            tip = -1;
    }

    std::string latestHash;
    if (tip > 0 && !readKey(handle, chainMetaKey("latest_hash"), latestHash)) {
        // Without a canonical entry for the tip the hash stays unwritten, and getLatestBlockHash
        // falls back to the block itself.
        std::string hash = rawCanonicalHash(handle, tip);
        if (!hash.empty()) batch.Put(chainMetaKey("latest_hash"), hash);
    }

    std::vector<std::pair<std::string, std::string>> links;
    {
        std::unique_ptr<leveldb::Iterator> it(handle->NewIterator(leveldb::ReadOptions()));
        for (it->Seek(kNextBlockPrefix); it->Valid() && it->key().starts_with(kNextBlockPrefix); it->Next())
            links.emplace_back(it->key().ToString(), it->value().ToString());
    }
    const std::size_t prefixSize = std::string_view(kNextBlockPrefix).size();
    for (const auto& [key, value] : links) {
        std::int64_t parentNumber = 0, childNumber = 0;
        // For a link from 7 to 8 the suffix of the key gives 7 and the value 8. The canonical
        // blocks of both are read, and the next-hash link is written when block 8 names both
        // number 7 and that block's hash. A link that does not parse is passed over.
        if (!parseLongValue(key.substr(prefixSize), parentNumber) || !parseLongValue(value, childNumber)) continue;
        Block parent = rawBlockByHash(handle, rawCanonicalHash(handle, parentNumber));
        Block child = rawBlockByHash(handle, rawCanonicalHash(handle, childNumber));
        if (!parent.hash.empty() && childConnectsToParent(child, parent)) batch.Put(nextHashKey(parent.hash), child.hash);
    }

    // In the same batch as the changes, so that the version cannot claim an upgrade that did not
    // reach the store.
    batch.Put(versionKey, current);
    if (commit(handle, batch, true, false)) g_schemaMigrated = true;
}

// ---------------------------------------------------------------------------
// Key builders

std::string CBlockDB::chainMetaKey(const std::string& name) { return "chain:" + name; }
std::string CBlockDB::blockHashKey(const std::string& hash) { return kBlockPrefix + hash; }
std::string CBlockDB::nextHashKey(const std::string& hash) { return kNextHashPrefix + hash; }
// Numbers are written without padding, so byte order puts 10 before 9. A scan over such keys does
// not come in chain order.
std::string CBlockDB::canonicalHashKey(std::int64_t number) { return kCanonicalPrefix + std::to_string(number); }
std::string CBlockDB::canonicalBlockKey(std::int64_t number) { return kCanonicalCopyPrefix + std::to_string(number); }
std::string CBlockDB::nextBlockIdKey(std::int64_t number) { return kNextBlockPrefix + std::to_string(number); }
// Block 7 with hash "ab" gets "slot:7:ab". The hash in the key lets several blocks of one number
// stand side by side, which is what scanForkVariantCount counts.
std::string CBlockDB::forkBlockKey(const CFunctions::block_structure& block) {
    return "slot:" + std::to_string(block.number) + ":" + block.hash;
}
std::string CBlockDB::forkVariantCountKey() { return "fork_variant_count"; }
std::string CBlockDB::reorgMetaKey(const std::string& name) { return "last_reorg_" + name; }
std::string CBlockDB::firstBlockLegacyKey() { return kFirstBlockLegacy; }
std::string CBlockDB::latestBlockLegacyKey() { return kLatestBlockLegacy; }

// ---------------------------------------------------------------------------
// Shared routines

bool CBlockDB::readKey(leveldb::DB* handle, const std::string& key, std::string& value) {
    // Emptied first, and again on failure, so that a caller who ignores the answer finds no text
    // left from an earlier read; getBlock and AddBlock rely on this. An empty stored value counts
    // as absent.
    value.clear();
    if (handle == nullptr) return false;
    leveldb::Status st = handle->Get(leveldb::ReadOptions(), key, &value);
    if (!st.ok()) {
        value.clear();
        return false;
    }
    return !value.empty();
}

// Takes the text as a whole or not at all: "42" gives 42, while "42x", "x" and an empty text give
// false. On false, number keeps what the caller put in, so a default set beforehand survives.
bool CBlockDB::parseLongValue(const std::string& text, std::int64_t& number) {
    if (text.empty()) return false;
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(begin, &end, 10);
    if (end == begin) return false;                 // no digit read
    // Measured against the size of the string, so that a zero byte in the middle of the value is
    // refused too.
    if (end != begin + text.size()) return false;  // something follows the number
    if (errno == ERANGE) return false;              // a clamped value would be a wrong number
    number = static_cast<std::int64_t>(value);
    return true;
}

bool CBlockDB::readLongKey(leveldb::DB* handle, const std::string& key, std::int64_t& number) {
    std::string value;
    return readKey(handle, key, value) && parseLongValue(value, number);
}

// Takes the first block of the text. With none, the empty block comes back, which callers
// recognise by a number below 1 or an empty hash.
CFunctions::block_structure CBlockDB::parseSingleBlockJson(const std::string& text) {
    if (text.empty()) return noBlock();
    std::vector<Block> blocks = CFunctions::readBlocks(text);
    if (blocks.empty()) return noBlock();
    return std::move(blocks.front());
}

// Reads through the handle it is given, so that the schema upgrade can use it before the handle is
// published. The canonical entry comes first; failing that, the hash is taken out of the canonical
// copy.
std::string CBlockDB::rawCanonicalHash(leveldb::DB* handle, std::int64_t number) {
    std::string value;
    if (readKey(handle, canonicalHashKey(number), value)) return value;
    if (readKey(handle, canonicalBlockKey(number), value)) return parseSingleBlockJson(value).hash;
    return std::string();
}

CFunctions::block_structure CBlockDB::rawBlockByHash(leveldb::DB* handle, const std::string& hash) {
    std::string value;
    if (!readKey(handle, blockHashKey(hash), value)) return noBlock();
    return parseSingleBlockJson(value);
}

// Both the number and the hash of the parent must match. Numbers may leave gaps: block 12 connects
// to block 9 when it names 9 and that block's hash, but not when it names 9 with another hash.
// Since the child's number must be the higher one, a walk along such steps cannot come round to
// where it started.
bool CBlockDB::childConnectsToParent(const CFunctions::block_structure& child, const CFunctions::block_structure& parent) {
    return child.number > 0 && parent.number > 0 && child.previous_block_id == parent.number &&
           child.previous_block_id < child.number && !child.previous_block_hash.empty() && !parent.hash.empty() &&
           child.previous_block_hash == parent.hash;
}

// More records win; at equal counts the smaller hash does. Three records beat two, and of two
// blocks with three each, "0a" beats "0b". The outcome does not depend on which arrived first, and
// a block is not preferred to itself.
bool CBlockDB::preferBlockVariant(const CFunctions::block_structure& candidate, const CFunctions::block_structure& current) {
    if (current.number < 1) return true;
    if (candidate.records.size() == current.records.size()) return candidate.hash < current.hash;
    return candidate.records.size() > current.records.size();
}

// ---------------------------------------------------------------------------
// Metadata

std::int64_t CBlockDB::getFirstBlockId() {
    leveldb::DB* handle = getDatabase();
    if (handle == nullptr) {
        reportNoDatabase("getFirstBlockId");
        return -1;
    }
    std::string value;
    // The legacy key is consulted when the newer one is absent or empty. A newer value that is
    // present but no number gives -1.
    if (!readKey(handle, chainMetaKey("first_block"), value)) readKey(handle, kFirstBlockLegacy, value);
    std::int64_t number = -1;
    return parseLongValue(value, number) ? number : -1;
}

std::int64_t CBlockDB::getLatestBlockId() {
    leveldb::DB* handle = getDatabase();
    if (handle == nullptr) {
        reportNoDatabase("getLatestBlockId");
        return -1;
    }
    std::string value;
    if (!readKey(handle, chainMetaKey("latest_block"), value)) readKey(handle, kLatestBlockLegacy, value);
    std::int64_t number = -1;
    return parseLongValue(value, number) ? number : -1;
}

void CBlockDB::setFirstBlockId(std::int64_t number) {
    leveldb::DB* handle = getDatabase();
    if (handle == nullptr) {
        reportNoDatabase("setFirstBlockId");
        return;
    }
    leveldb::WriteBatch batch;
    // Both names of the number go into one batch, so that readers of either key see the same first
    // block.
    batch.Put(kFirstBlockLegacy, std::to_string(number));
    batch.Put(chainMetaKey("first_block"), std::to_string(number));
    commit(handle, batch, false, false);
}

void CBlockDB::setLatestBlockId(std::int64_t number) {
    leveldb::DB* handle = getDatabase();
    if (handle == nullptr) {
        reportNoDatabase("setLatestBlockId");
        return;
    }
    // The tip number and the tip hash change together.
    Block tip = getBlock(number);
    leveldb::WriteBatch batch;
    batch.Put(kLatestBlockLegacy, std::to_string(number));
    batch.Put(chainMetaKey("latest_block"), std::to_string(number));
    if (!tip.hash.empty()) batch.Put(chainMetaKey("latest_hash"), tip.hash);
    commit(handle, batch, false, false);
}

int CBlockDB::getSchemaVersion() {
    leveldb::DB* handle = getDatabase();
    std::int64_t version = 0;
    if (handle == nullptr || !readLongKey(handle, chainMetaKey("schema_version"), version)) return 0;
    // A number that does not fit an int answers 0, like a missing version, rather than being cut
    // to some other number.
    if (version > INT32_MAX || version < INT32_MIN) return 0;
    return static_cast<int>(version);
}

std::string CBlockDB::getLatestBlockHash() {
    leveldb::DB* handle = getDatabase();
    if (handle == nullptr) return std::string();
    std::string hash;
    // The stored tip hash spares reading a block; a store that lacks it gives the hash of the
    // block under the latest number.
    if (readKey(handle, chainMetaKey("latest_hash"), hash)) return hash;
    std::int64_t latest = getLatestBlockId();
    if (latest > 0) return getBlock(latest).hash;
    return std::string();
}

// ---------------------------------------------------------------------------
// Block reads

CFunctions::block_structure CBlockDB::getBlock(std::int64_t number) {
    leveldb::DB* handle = getDatabase();
    if (handle == nullptr) {
        reportNoDatabase("getBlock");
        return noBlock();
    }
    std::string value;
    if (readKey(handle, canonicalHashKey(number), value)) {
        Block block = getBlockByHash(value);
        // A canonical entry whose block cannot be read does not end the search: the copy kept
        // under the number is tried next.
        if (block.number > 0) return block;
    }
    // This read also clears the hash left in value above. If the copy is missing, the parse gets
    // an empty text and gives no block.
    readKey(handle, canonicalBlockKey(number), value);
    return parseSingleBlockJson(value);
}

CFunctions::block_structure CBlockDB::getBlockByHash(const std::string& hash) {
    if (hash.empty()) return noBlock();
    leveldb::DB* handle = getDatabase();
    if (handle == nullptr) {
        reportNoDatabase("getBlockByHash");
        return noBlock();
    }
    std::string value;
    readKey(handle, blockHashKey(hash), value);
    return parseSingleBlockJson(value);
}

// ---------------------------------------------------------------------------
// Whole-store operations

void CBlockDB::DeleteAll() {
    leveldb::DB* handle = getDatabase();
    if (handle == nullptr) {
        reportNoDatabase("DeleteAll");
        return;
    }
    std::vector<std::string> keys;
    leveldb::Status scan;
    {
        leveldb::ReadOptions options;
        // A walk over the whole store would otherwise push the blocks in regular use out of
        // LevelDB's cache.
        options.fill_cache = false;
        std::unique_ptr<leveldb::Iterator> it(handle->NewIterator(options));
        // The iterator shows the store as it was when the iterator was made, so a key written
        // during the scan is not on the list and outlives the erase.
        for (it->SeekToFirst(); it->Valid(); it->Next()) keys.push_back(it->key().ToString());
        scan = it->status();
    }
    reportScanError(scan);

    // One synchronous batch: the store is erased whole or not at all.
    leveldb::WriteBatch batch;
    for (const std::string& key : keys) batch.Delete(key);
    // Told to drop the index, commit does not read the old value of each key about to go; it
    // empties the child index, restarts the journal and moves both counters.
    commit(handle, batch, true, true);

    std::string out;
    for (const std::string& key : keys) {
        out += "Delete: ";
        out += key;
        out += "\n";
        // Printed in pieces of roughly 64 KiB, so that the listing of a large store is not built
        // up in memory whole.
        if (out.size() > 65536) {
            std::cout << out;
            out.clear();
        }
    }
    std::cout << out << std::flush;
}

void CBlockDB::GetBlocks() {
    leveldb::DB* handle = getDatabase();
    if (handle == nullptr) {
        reportNoDatabase("GetBlocks");
        return;
    }
    leveldb::ReadOptions options;
    options.fill_cache = false;
    std::unique_ptr<leveldb::Iterator> it(handle->NewIterator(options));
    for (it->SeekToFirst(); it->Valid(); it->Next())
        std::cout << it->key().ToString() << " : " << it->value().ToString() << "\n";
    std::cout << std::flush;
    reportScanError(it->status());
}

// ---------------------------------------------------------------------------
// Chain navigation

std::int64_t CBlockDB::getNextBlockId(std::int64_t number) {
    leveldb::DB* handle = getDatabase();
    if (handle == nullptr) {
        reportNoDatabase("getNextBlockId");
        return -1;
    }
    std::int64_t result = -1;
    std::string value;
    std::int64_t indexed = 0;
    // The number link is given back as it stands, without a look at whether the block it names
    // connects; getNextBlock makes that test. The hash link, tried when this gives no number above
    // 0, is tested here.
    if (readKey(handle, nextBlockIdKey(number), value) && parseLongValue(value, indexed)) result = indexed;
    if (result < 1) {
        Block parent = getBlock(number);
        if (!parent.hash.empty() && readKey(handle, nextHashKey(parent.hash), value)) {
            Block child = getBlockByHash(value);
            if (childConnectsToParent(child, parent)) result = child.number;
        }
    }
    return result;
}

CFunctions::block_structure CBlockDB::getNextBlockByHash(const CFunctions::block_structure& parent) {
    // Looks in three places: the link from the parent's hash, the link from its number, then the
    // child index. A child found in any of them has to pass childConnectsToParent, so a stale link
    // leads to the next place and not to a wrong block. Finding none gives the empty block.
    if (parent.number <= 0 || parent.hash.empty()) return noBlock();
    leveldb::DB* handle = getDatabase();
    if (handle == nullptr) return noBlock();

    std::string value;
    if (readKey(handle, nextHashKey(parent.hash), value)) {
        Block child = getBlockByHash(value);
        if (childConnectsToParent(child, parent)) return child;
    }
    std::int64_t number = 0;
    if (readKey(handle, nextBlockIdKey(parent.number), value) && parseLongValue(value, number) && number > 0) {
        Block child = getBlock(number);
        if (child.number > 0 && childConnectsToParent(child, parent)) return child;
    }

    // Fallback: the preferred stored child that links back, found through the
    // child index rather than by reading every stored block.
    std::vector<ChildIndex::Candidate> candidates;
    {
        std::lock_guard<std::mutex> lock(g_storeMutex);
        // The store may have been closed or reopened since the handle was fetched, and the index
        // belongs to the published one. While this mutex is held, closeDatabase cannot go on to
        // delete a handle that passed the test.
        if (handle != g_db.load(std::memory_order_acquire)) return noBlock();
        // The first lookup to get here reads the stored block texts with the mutex held, so
        // commits wait for it. Afterwards commit keeps the index current.
        if (!g_children.built()) g_children.build(handle);
        if (g_children.built()) {
            candidates = g_children.candidates(parent.hash);
        } else {
            candidates.clear();
        }
    }
    Block best = noBlock();
    for (const ChildIndex::Candidate& c : candidates) {
        // The candidates were copied out and the mutex released, so a key may have been deleted
        // meanwhile; that candidate is passed over.
        if (!readKey(handle, c.key, value)) continue;
        for (Block& block : CFunctions::readBlocks(value)) {
            if (block.hash != c.hash) continue;
            // Tested again on the block itself, because the index knows hashes but no numbers.
            // Against the empty block that best starts as, the first connecting child is taken;
            // after that, of children with 2 and 5 records, the one with 5 stays.
            if (childConnectsToParent(block, parent) && preferBlockVariant(block, best)) best = std::move(block);
            break;
        }
    }
    return best;
}

CFunctions::block_structure CBlockDB::getNextBlock(const CFunctions::block_structure& block) {
    Block next = getNextBlockByHash(block);
    if (next.number >= 1) return next;
    next = getBlock(getNextBlockId(block.number));
    // The block got by number may be real and yet belong to another branch. Setting -1 marks it as
    // no answer while its other fields stay filled, so callers must go by the number.
    if (next.number < 1 || !childConnectsToParent(next, block)) next.number = -1;
    return next;
}

std::int64_t CBlockDB::getConnectedLatestBlockId() {
    std::int64_t first = getFirstBlockId();
    if (first < 0) return -1;
    Block current = getBlock(first);
    std::int64_t answer = current.number;
    int steps = 0;
    // Walks from the first block to the last one that connects. Each step leads to a higher
    // number, and the walk ends after 100,000 steps at the latest with the block reached by then.
    while (current.number > 0 && steps < 100000) {
        answer = current.number;
        Block next = getNextBlock(current);
        ++steps;
        if (next.number < 1 || next.number == current.number) break;
        current = std::move(next);
    }
    leveldb::DB* handle = getDatabase();
    if (handle != nullptr) {
        const std::string key = chainMetaKey("connected_latest");
        const std::string text = std::to_string(answer);
        std::string stored;
        readKey(handle, key, stored);
        // Written when the answer has changed, so that asking repeatedly does not cause a write
        // each time.
        if (stored != text) putOne(handle, key, text);
    }
    return answer;
}

std::vector<CFunctions::block_structure> CBlockDB::getStoredBlocks() {
    std::vector<Block> blocks;
    leveldb::DB* handle = getDatabase();
    if (handle == nullptr) return blocks;
    // A block may be stored under several keys. The scan runs in key order, so the copy under the
    // smallest key is the one listed, which is the rule ChildIndex::candidates follows.
    std::unordered_set<std::string> seen;
    forEachBlockText(handle, [&](std::string_view, std::string_view text) {
        for (Block& block : CFunctions::readBlocks(text)) {
            if (block.number <= 0) continue;
            if (seen.insert(block.hash).second) blocks.push_back(std::move(block));
        }
    });
    return blocks;
}

bool CBlockDB::forEachBlockText(leveldb::DB* handle,
                                const std::function<void(std::string_view key, std::string_view text)>& visit) {
    leveldb::ReadOptions options;
    options.fill_cache = false;
    std::unique_ptr<leveldb::Iterator> it(handle->NewIterator(options));
    // "b_" < "bf_" < "block:" byte-wise: the three families lie in one range.
    for (it->Seek(kCanonicalCopyPrefix); it->Valid(); it->Next()) {
        // The views point into the iterator and hold until it moves on, so a visitor must copy
        // whatever it keeps.
        std::string_view key(it->key().data(), it->key().size());
        if (key.compare(std::string_view(kAfterBlockTexts)) >= 0) break;
        // Keys of other kinds may sort between the families and are stepped over.
        if (!copyKindOf(key)) continue;
        visit(key, std::string_view(it->value().data(), it->value().size()));
    }
    // False means the scan broke off on an error and the visitor saw just a part of the store.
    return it->status().ok();
}

// ---------------------------------------------------------------------------
// Block storage

std::recursive_mutex& CBlockDB::storeLock() {
    // Recursive, so that a caller who holds it over several steps can call AddBlock, which takes
    // it again. As a static inside the function it is made on first use, whatever the order in
    // which other globals are set up.
    static std::recursive_mutex mutex;
    return mutex;
}

std::int64_t CBlockDB::scanForkVariantCount(leveldb::DB* handle) {
    if (handle == nullptr) return 0;
    // Counts the blocks beyond the first of each number: three slots at 7 and one at 8 give 2.
    std::unordered_map<std::int64_t, std::int64_t> perNumber;
    std::unique_ptr<leveldb::Iterator> it(handle->NewIterator(leveldb::ReadOptions()));
    for (it->Seek("slot:"); it->Valid() && it->key().starts_with("slot:"); it->Next()) {
        std::string key = it->key().ToString();
        // The search starts after the five characters of "slot:". In "slot:7:ab" it finds the
        // colon at 6, and the one character from 5 is the number.
        size_t second = key.find(':', 5);
        std::int64_t number = 0;
        if (second == std::string::npos || !parseLongValue(key.substr(5, second - 5), number)) continue;
        ++perNumber[number];
    }
    std::int64_t total = 0;
    for (const auto& [number, count] : perNumber)
        if (count > 1) total += count - 1;
    return total;
}

// True means the block is in the store, be it new, known before or a variant that did not become
// canonical. The checks that need just the block come first, without the lock; validation against
// the chain, the two batches and the index decisions follow under storeLock.
bool CBlockDB::AddBlock(CFunctions::block_structure block) {
    leveldb::DB* handle = getDatabase();
    if (handle == nullptr) {
        reportNoDatabase("AddBlock");
        return false;
    }
    CFileLogger logger;
    auto reject = [&](const std::string& line) {
        logger.log(line);
        return false;
    };
    if (!(block.previous_block_id < block.number || block.previous_block_id == -1))
        return reject("Reject block: previous block id is not before block number.\n");
    // "varnel.conf" read once for the store: the validator's rules use it too.
    std::optional<CNetworkConfig> config;
    // A block that names no stored predecessor starts a chain, so the configured genesis has to
    // agree with its number and hash.
    if (block.previous_block_id < 1) {
        config = CNetworkConfig::load("varnel.conf");
        if (!config->genesisMatches(block.number, block.hash))
            return reject("Reject block: genesis block does not match varnel.conf.\n");
    }
    if (block.records.size() > chainconstants::kMaxBlockRecords) return reject("Reject block: too many records.\n");
    CFunctions functions;
    {
        std::unordered_set<std::string> hashes;
        for (const auto& r : block.records) {
            if (!functions.isRecordSizeValid(r)) return reject("Reject block: oversized record.\n");
            // Records without a hash are left out of the duplicate test; otherwise the second of
            // them would reject the block.
            if (!r.hash.empty() && !hashes.insert(r.hash).second)
                return reject("Reject block: duplicate record hash.\n");
        }
    }
    // The text measured here is the one that gets stored, so the limit of 131,072 bytes holds for
    // the stored value itself.
    const std::string text = functions.blockJSON(block);
    if (text.size() > 131072) return reject("Reject block: serialized block is too large.\n");

    // From here on a store reads and then writes: one at a time.
    std::lock_guard<std::recursive_mutex> lock(storeLock());
    std::string existing;
    // Asked after taking the lock: of two threads bringing the same block, the second finds it
    // stored and answers true without validating it again.
    if (readKey(handle, blockHashKey(block.hash), existing)) {
        logger.log("FYI block hash allready exists... \n");
        return true;
    }
    std::string reason;
    bool extendsTip = false;
    if (!CChainValidator::validateBlockForStorage(*this, block, reason, &extendsTip, config ? &*config : nullptr))
        return reject("Reject block: " + reason + ".\n");

    // The block under its hash and slot first; the indexes that point at it
    // in a second batch, so no index ever names a block that is not stored.
    {
        leveldb::WriteBatch batch;
        batch.Put(blockHashKey(block.hash), text);
        batch.Put(forkBlockKey(block), block.hash);
        if (!commit(handle, batch, false, false)) return reject("Reject block: the store could not be written.\n");
    }

    leveldb::WriteBatch batch;
    // Read after the block itself was stored but before its canonical entry is written. For a
    // number not used so far it therefore still gives no block, and the new block takes the entry.
    Block current = getBlock(block.number);
    // Only a block that met the full rules may take a number's canonical
    // entry from another block; the best-chain rebuild decides the rest.
    const bool preferred = current.number <= 0 || (extendsTip && preferBlockVariant(block, current));
    if (preferred) {
        batch.Put(canonicalHashKey(block.number), block.hash);
        batch.Put(canonicalBlockKey(block.number), text);
    }
    if (current.number >= 1) {
        logger.log("Store same-slot block variant: " + blockHashKey(block.hash) + "\n");
        std::string stored;
        std::int64_t count = 0;
        // A kept count goes up by one for this block. Without one the slots are scanned, and that
        // needs no extra one, because the first batch has already written this block's slot. A
        // kept 2 becomes 3; a first rival at 7 is scanned as 1.
        if (readKey(handle, forkVariantCountKey(), stored) && parseLongValue(stored, count))
            count += 1;
        else
            count = scanForkVariantCount(handle);
        batch.Put(forkVariantCountKey(), std::to_string(count));
        // A variant that is not preferred changes the count and nothing else: the canonical entry,
        // the next-block links and the tip stay with the block that holds them.
        if (!preferred) {
            commit(handle, batch, false, false);
            return true;
        }
    }

    if (block.previous_block_id >= 0) {
        const std::string want = std::to_string(block.number);
        const std::string numberKey = nextBlockIdKey(block.previous_block_id);
        std::string cur;
        readKey(handle, numberKey, cur);
        // A link is set when it is free or already says the same; otherwise it is replaced just
        // when no block can be read under the number it gives. If 9 leads to a stored 10, a new
        // block 11 that also names 9 leaves the link alone.
        if (cur.empty() || cur == want) {
            batch.Put(numberKey, want);
        } else if (getBlock(std::strtol(cur.c_str(), nullptr, 10)).number < 1) {
            logger.log("Repair stale next-block index.\n");
            batch.Put(numberKey, want);
        }
        if (!block.previous_block_hash.empty()) {
            const std::string hashKey = nextHashKey(block.previous_block_hash);
            // The read empties cur first, so the number left from the link above cannot be taken
            // for a hash.
            readKey(handle, hashKey, cur);
            if (cur.empty() || cur == block.hash) {
                batch.Put(hashKey, block.hash);
            } else if (!childConnectsToParent(getBlockByHash(cur), getBlockByHash(block.previous_block_hash))) {
                logger.log("Repair stale next-hash index.\n");
                batch.Put(hashKey, block.hash);
            }
        }
    }

    const std::int64_t latest = getLatestBlockId();
    // The tip moves in two cases: the first block of a store without a tip, and a block that names
    // the present tip. Which of two rival branches is better is left to the best-chain rebuild.
    bool advance = false;
    if (block.previous_block_id < 1 && latest < 0) {
        advance = true;
    } else if (block.previous_block_id == latest) {
        Block tip = getBlock(latest);
        // The number alone is not enough. With tip 20 of hash "aa", a block 21 naming 20 and "bb"
        // belongs to another branch and must not move the tip. The test on tip.number rules out a
        // tip whose block could not be read.
        advance = tip.number == latest && !tip.hash.empty() && tip.hash == block.previous_block_hash;
    }
    if (advance) {
        const std::string number = std::to_string(block.number);
        // In the same batch as the canonical entry and the links, so that a reader cannot find a
        // tip number without the entries that lead to it.
        batch.Put(kLatestBlockLegacy, number);
        batch.Put(chainMetaKey("latest_block"), number);
        batch.Put(chainMetaKey("latest_hash"), block.hash);
    }
    commit(handle, batch, false, false);
    logger.log("AddBlock to levelDB: \n");
    logger.log("     key: " + blockHashKey(block.hash) + "\n");
    logger.log("     val: " + text + "\n");
    return true;
}

// ---------------------------------------------------------------------------
// Fork variants and the reorganisation record (the rebuild itself is in
// bestchain.cpp)

std::int64_t CBlockDB::getForkVariantCount() {
    leveldb::DB* handle = getDatabase();
    if (handle == nullptr) return 0;
    // Counts the slots afresh and stores the result, so that the next increment in AddBlock starts
    // from a counted number and not from an older kept one.
    std::int64_t count = scanForkVariantCount(handle);
    putOne(handle, forkVariantCountKey(), std::to_string(count));
    return count;
}

std::vector<CBlockDB::fork_variant> CBlockDB::getForkVariants(int limit) {
    std::vector<fork_variant> out;
    std::vector<Block> blocks = getStoredBlocks();
    // The stored blocks come with each hash once, so a count of 2 means two different blocks of
    // that number. Numbers with a single block are left out below; for the others the canonical
    // block is listed along with its rivals.
    std::unordered_map<std::int64_t, int> counts;
    for (const Block& b : blocks)
        if (b.number > 0 && !b.hash.empty()) ++counts[b.number];
    // Keeps the canonical hash of each number already met, so that the store is asked once per
    // number and not once per variant.
    std::unordered_map<std::int64_t, std::string> canonical;
    for (const Block& b : blocks) {
        if (b.number < 1 || b.hash.empty() || counts[b.number] < 2) continue;
        auto known = canonical.find(b.number);
        if (known == canonical.end()) known = canonical.emplace(b.number, getBlock(b.number).hash).first;
        fork_variant v;
        v.block_id = b.number;
        v.hash = b.hash;
        v.previous_hash = b.previous_block_hash;
        v.creator_key = b.creator_key;
        v.canonical = !known->second.empty() && known->second == b.hash;
        out.push_back(v);
    }
    // Highest number first, then the canonical block ahead of its rivals, then by hash, so that
    // the list comes out the same whatever order the blocks were stored in.
    std::sort(out.begin(), out.end(), [](const fork_variant& a, const fork_variant& b) {
        if (a.block_id != b.block_id) return a.block_id > b.block_id;
        if (a.canonical != b.canonical) return a.canonical;
        return a.hash < b.hash;
    });
    // Cut after the sort, so the highest numbers are the ones kept. The cut may fall between
    // blocks of one number, and a limit of 0 or less gives the whole list.
    if (limit > 0 && out.size() > static_cast<size_t>(limit)) out.resize(static_cast<size_t>(limit));
    return out;
}

CBlockDB::reorg_info CBlockDB::getLastReorgInfo() {
    reorg_info info;
    leveldb::DB* handle = getDatabase();
    if (handle == nullptr) return info;
    std::string value;
    std::int64_t number = 0;
    // Each part is read on its own: a number that is missing or does not parse leaves its field as
    // reorg_info starts it, and a missing text comes out empty.
    if (readKey(handle, reorgMetaKey("previous_block"), value) && parseLongValue(value, number)) info.previous_block = number;
    readKey(handle, reorgMetaKey("previous_hash"), info.previous_hash);
    if (readKey(handle, reorgMetaKey("new_block"), value) && parseLongValue(value, number)) info.new_block = number;
    readKey(handle, reorgMetaKey("new_hash"), info.new_hash);
    if (readKey(handle, reorgMetaKey("time"), value) && parseLongValue(value, number)) info.time = number;
    readKey(handle, reorgMetaKey("reason"), info.reason);
    return info;
}
