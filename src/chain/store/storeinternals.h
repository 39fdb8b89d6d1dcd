// What the block store's own files share and nobody else calls: the write
// path behind CBlockDB::commitBatch with its variant for whole-store writes,
// the store's write lock and what the handle, the write path and the logs
// kept beside the data hand one another under it, the lookup of stored
// children in the child index, the journal of changed chain-index keys that
// the best-chain rebuild reads, with the blocks block storage hands it, the
// scan of stored block texts, and the reset of the schema check on close.
//
// Only the store's own files include this header: in this folder
// blockdb.cpp, storecommit.cpp, storelogs.cpp, schemaupgrade.cpp,
// blockreads.cpp, navigation.cpp, forkvariants.cpp, storesummary.cpp,
// storehealth.cpp, childindex.h and forkvariantview.h (with their .cpp
// files); in src/chain the CBlockDB members written above the rules
// (blockstorage.cpp, bestchain.cpp with rebuildcache.cpp) and fork
// admission (forkadmission.cpp), which reads the rebuild's kept replay.
// Everyone else goes through CBlockDB or CStoreAccess.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "chain/store/blockdb.h"
#include "ledger/functions.h"
#include "ledger/threadsafety.h"

namespace leveldb {
class DB;
class WriteBatch;
}  // namespace leveldb

class CConnectedChain;
class CNetworkConfig;

namespace storeinternals {

// The parts of the configuration the connected-chain rules read, as one
// text: replays kept for one text are not used for another.
std::string replayConfigKey(const CNetworkConfig& config);

// The best-chain rebuild's kept connected-chain replay of the chain it
// validated last, when it was made for this configuration; null otherwise.
// The caller holds the store lock and must not keep the pointer past the
// next rebuild or store.
const CConnectedChain* keptRebuildReplay(const CNetworkConfig& config) REQUIRES(CBlockDB::storeLock());

// A block the storage validator stored, after checking its own form (its
// Merkle root, hash and signature, and each record's size, hash and
// signature) on this very block, handed to the next best-chain rebuild so
// that it neither parses the text again nor repeats those checks. The
// change journal keeps it as the value of each key the write gave exactly
// `text` (commit's `handed`), or as a block of a run (HandedRun); the
// rebuild takes the block from there. A key written again since (by
// anyone) holds another value, parsed as it stands.
struct HandedBlock {
    // The block as block storage was given it: shared with the caller's
    // list when the caller shared it (CBlockDB::AddBlocks), else a copy.
    std::shared_ptr<const CFunctions::block_structure> block;
    // The block's text form as written under its keys, known to read back
    // as the block itself (CFunctions::readBlocks gives exactly `block`).
    std::string text;
};
// What the writer of a batch knows of one of its operations (a Put or a
// Delete), as it read the store under the store lock just before the
// batch with nothing written since: what the key held before the batch
// (nothing, or its value), which the write path then does not read again,
// and the handed block whose text the operation puts.
struct OpNote {
    bool known = false;                 // `before` holds what the key held
    std::optional<std::string> before;  // when known: none when the key was not stored
    std::shared_ptr<const HandedBlock> handed;
};
// The notes of a batch's operations by their place in it (the first Put or
// Delete is 0); an operation past the end has none.
using BatchNotes = std::vector<OpNote>;

// The value every block read gives when it finds nothing (number -1).
inline CFunctions::block_structure noBlock() { return CFunctions::block_structure(); }

// Writes "Error: CBlockDB::" + operation + " \n" to standard output: the
// report of an operation that found no open store.
void reportNoDatabase(const char* operation);

// The write path of the store (CBlockDB::commitBatch is this with dropIndex
// false): applies the batch atomically, synced when sync is set, keeps the
// child index and the change journal current and moves the generation and
// the link epoch as their contracts in blockdb.h say. dropIndex is for
// writes that replace most of the store (the erase): the child index is
// forgotten, the journal restarted and both counters moved instead. False
// for a null handle or a failed write; after a failed write the index is
// forgotten and the journal restarted too. notes, when given, are what the
// caller knows of the batch's operations: a block text put with exactly
// its note's handed text is kept by the journal as that block, not as a
// copy, and so handed to the next rebuild (only after a write that
// succeeded, since a failed one restarts the journal); a key whose first
// operation knows what it held is not read again.
bool commit(leveldb::DB* handle, leveldb::WriteBatch& batch, bool sync, bool dropIndex,
            const BatchNotes* notes = nullptr);

// Serialises every write of the store and guards the child index, the
// change journal, the variant log and the link change log
// (storelogs.cpp). Held for one read or write, last of every lock.
extern CMutex g_storeMutex ACQUIRED_AFTER(CBlockDB::storeLock());

// Whether handle is the store's open handle (blockdb.cpp).
bool isOpenHandle(leveldb::DB* handle);

// Moves the store generation by one (blockdb.cpp).
void moveGeneration();

// Whether a write to handle may go ahead. After a failed write of the open
// store, the store is reopened first; recovered is then set, and the write
// must be made durable before the failure ends (blockdb.cpp).
bool readyForWrite(leveldb::DB* handle, bool& recovered) REQUIRES(g_storeMutex);

class ChildIndex;

// The store's one child index, for the write path's upkeep; not to be
// kept past the write lock.
ChildIndex& childIndex() REQUIRES(g_storeMutex);

// Counts one commit that wrote a block text (or failed, or replaced the
// store), so that a ChildIndexFeed made before it is dropped.
void noteTextWrite() REQUIRES(g_storeMutex);

// Drops what was kept of the store before a (re)open or on close: the child
// index, the change journal and the variant log start afresh.
void forgetKept() REQUIRES(g_storeMutex);

// Takes the chain-index keys a commit wrote (moved out of keys), with their
// values and the handed block of each (null when none), into the change
// journal; restart instead starts the journal afresh (a failed write, an
// erase, a handle no longer open).
void journalWrite(bool restart, std::vector<std::string>& keys,
                  const std::vector<std::optional<std::string_view>>& values,
                  const std::vector<std::shared_ptr<const HandedBlock>>& handed) REQUIRES(g_storeMutex);

// Logs the numbers a commit changed for the variant log's follower; when
// told is false (the commit's changes cannot be told in numbers), or too
// many numbers pile up, the log starts afresh and unfollowed.
void logVariants(bool told, const std::vector<std::int64_t>& numbers) REQUIRES(g_storeMutex);

// Moves the link epoch for a reason no key stands for (open, close, erase,
// a failed write): the link change log starts afresh.
void moveLinkEpochUnlogged() REQUIRES(g_storeMutex);

// Moves the link epoch for the changes of these keys, logged with it.
void moveLinkEpochFor(std::vector<std::string> keys) REQUIRES(g_storeMutex);

// The first or latest block number under key, or under the older key
// legacy when key is absent or empty; -1 when the value is no whole decimal
// number. Reads handle directly (the open's checks, before it is published).
std::int64_t chainEnd(leveldb::DB* handle, const std::string& key, const char* legacy);

// One put through commit.
bool putOne(leveldb::DB* handle, const std::string& key, const std::string& value);

// A stored child of a block as the child index knows it.
struct ChildCandidate {
    std::string key;   // the key whose copy the listing of stored blocks takes
    std::string hash;  // the child's hash
};

// The stored blocks whose listed copy names parentHash as their previous
// hash, from the child index (built on first use by one scan of the stored
// block texts). Empty when handle is no longer the open handle or the index
// cannot be built. The candidates are not checked against the link rule:
// callers read each one and apply it.
std::vector<ChildCandidate> storedChildren(leveldb::DB* handle, const std::string& parentHash);

// Calls visit with the key and value of every stored block text ("b_",
// "bf_" and "block:" keys), in key order, without filling leveldb's block
// cache. False when the scan met a read error.
bool forEachBlockText(leveldb::DB* handle,
                      const std::function<void(std::string_view key, std::string_view text)>& visit);

// A child index made beside another read of every stored block text (the
// best-chain rebuild's full read), so that the store need not read the
// texts again to build it: made before the read, fed each text in key
// order, finished after a read that met no error. Finishing installs the
// index as the store's when none is built yet, handle is still the open
// handle and no block text was written since the feed was made; otherwise
// the index is dropped. Owned by the reader; never shared.
class ChildIndexFeed {
public:
    explicit ChildIndexFeed(leveldb::DB* handle);
    ~ChildIndexFeed();
    ChildIndexFeed(const ChildIndexFeed&) = delete;
    ChildIndexFeed& operator=(const ChildIndexFeed&) = delete;

    void add(std::string_view key, std::string_view text);
    void finish();

private:
    leveldb::DB* handle_;
    std::uint64_t textWrites_ = 0;  // the store's count of text-writing commits when made
    ChildIndex* index_ = nullptr;   // null when the store's index is built already
};

// Blocks appended one after another, each the child of the one before it
// by hash and number, by batches that wrote among the chain-index keys only
// each block's own five: its handed text under "block:" + its hash (first)
// and "b_" + its number, its hash under "canonical:" + its number, and its
// number and hash under its parent's "next_block_" + number and "next:" +
// hash. While every write since the last take is of this kind the journal
// keeps the blocks alone, not their keys one by one (a pull's batches are).
using HandedRun = std::vector<std::shared_ptr<const HandedBlock>>;

// The value a write left in a key: nothing for a delete, else its text,
// held as a copy or, for a text block storage handed over with its block,
// as that block's own text.
struct WrittenValue {
    std::optional<std::string> copy;
    std::shared_ptr<const HandedBlock> handed;
    bool held() const { return handed != nullptr || copy.has_value(); }
    std::string_view text() const { return handed ? std::string_view(handed->text) : std::string_view(*copy); }
};
// The value the last write since the last take gave each key; a key
// written but missing here must be read from the store.
using WrittenValues = std::unordered_map<std::string, WrittenValue>;

// The keys a run wrote, block by block in its order (the block's own key,
// its canonical entry, its copy, its parent's two links), appended to keys,
// with the value each write left noted in values.
void expandRun(const HandedRun& run, std::vector<std::string>& keys, WrittenValues& values);

// The chain-index keys (block texts, canonical entries, next-block links)
// put or deleted since the last call with this session, for the best-chain
// rebuild, its one caller (a second caller would take its keys), and into
// values what those writes left in the keys, as far as the values fit the
// journal's budget: the store need not be read for them. When every write
// since the last call was a run, keys and values stay empty and run holds
// its blocks instead (expandRun gives the keys). False when
// that cannot be told (the first call, or the store was reopened or erased,
// a write failed, or too many keys piled up): session is then renewed, and
// the caller must read the store afresh after this call; every write from
// now on is in the next answer.
bool takeChainIndexChanges(std::uint64_t& session, std::vector<std::string>& keys, WrittenValues& values,
                           HandedRun& run);

// What changed since a position of the store's variant log, for the one
// view that follows it (the fork variants of the store summary).
struct VariantChanges {
    // Numbers whose "slot:" keys, "canonical:" entry or "b_" copy changed,
    // and the listed numbers (as the listing of stored blocks gives them),
    // before and after, of every block in a changed block text.
    std::vector<std::int64_t> numbers;
};

// Starts the variant log afresh for its one follower, whose position it
// sets, with the numbers two or more listed blocks share now (ascending),
// in one locked step; the child index is built first when needed. False
// when handle is not the open handle or the index cannot be built.
bool followVariants(leveldb::DB* handle, std::uint64_t& position, std::vector<std::int64_t>& shared);

// The changes logged after position, which moves to now (what it hands
// over is dropped from the log). False when the log cannot tell them: it
// started afresh since (a (re)open, an erase, a failed write, a block text
// written while the child index was not built, a "slot:" key whose number
// is not written plainly, or too many changes piled up); the follower must
// then start again with followVariants.
bool variantChangesSince(std::uint64_t& position, VariantChanges& changes);

// The listed blocks whose number is `number` (their first copy's key and
// hash), from the child index. False when handle is no longer the open
// handle or the index is not built.
bool listedAt(leveldb::DB* handle, std::int64_t number, std::vector<ChildCandidate>& blocks);

// Forgets that the schema of the open store was checked, so that the next
// open checks (and if needed upgrades) its store again. Called on close.
void forgetSchemaCheck();

}  // namespace storeinternals
