// The node's block store: one leveldb database in "./blockdb" under the
// working directory. It holds every stored block under its hash, the
// canonical block of each number, the next-block indexes that chain the
// canonical blocks together, the chain metadata, the record of the last tip
// change and the mempool keys.
//
// CBlockDB has no data members: callers create a temporary object wherever
// they need the store, and every instance works on the process-wide handle.
//
// Every update that writes more than one key goes through commitBatch, so a
// process killed at any moment leaves a store that reads back consistent,
// and every write of block, canonical, next-block, first or latest keys moves
// the store generation that caches key on.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "chain/storekeys.h"
#include "ledger/functions.h"

namespace leveldb {
class DB;
class WriteBatch;
}  // namespace leveldb

class CBlockDB {
public:
    // One block of a number that at least one other stored block shares.
    struct fork_variant {
        std::int64_t block_id = -1;
        std::string hash;
        std::string previous_hash;
        std::string creator_key;
        bool canonical = false;
    };

    // The last change of tip; the defaults mean nothing is recorded.
    struct reorg_info {
        std::int64_t previous_block = -1;
        std::string previous_hash;
        std::int64_t new_block = -1;
        std::string new_hash;
        std::int64_t time = 0;
        std::string reason;
    };

    // The schema version kept under "chain:schema_version".
    static constexpr int CURRENT_SCHEMA_VERSION = 2;

    CBlockDB() {}
    ~CBlockDB() {}

    // The process-wide handle. Opens "./blockdb" (create-if-missing) and
    // upgrades its schema on first use; after a failed open (reported on
    // standard error) it returns null and the next call tries again.
    static leveldb::DB* getDatabase();
    // Upgrades an open store to schema 2, once per process, in one batch.
    static void migrateSchema(leveldb::DB* handle);
    // Closes and nulls the handle and forgets that the schema was checked, so
    // that the next getDatabase opens the store of the current working
    // directory afresh. For tests and orderly shutdown only: no other thread
    // may be using the store.
    static void closeDatabase();

    // The one write path of the store: applies the batch atomically (synced
    // to disk when sync is set), keeps the in-memory child index current and
    // moves the generation when the batch touches block, canonical,
    // next-block, first or latest keys. False when there is no handle or the
    // write fails.
    static bool commitBatch(leveldb::DB* handle, leveldb::WriteBatch& batch, bool sync = false);
    // Counts every store change that caches must notice: block, canonical,
    // next-block, first and latest keys, DeleteAll and each (re)open.
    static std::uint64_t generation();
    // Moves only when a stored "next:" link or a stored "block:" text changes
    // or disappears (adding new ones does not move it), and with DeleteAll
    // and every (re)open. A walk whose every step went by "next:" entries to
    // blocks under "block:" keys is still the walk of the store while this
    // stays put, so it may be continued from its last block instead of
    // being repeated.
    static std::uint64_t linkEpoch();

    // Stores a block after the store's own checks and the storage validator:
    // under its hash and slot, as the canonical block of its number when it
    // is preferred, with its parent's next-block entries repaired and the tip
    // advanced when it extends it. True when stored or already stored;
    // refusals go to the log.
    bool AddBlock(CFunctions::block_structure block);
    // Stored blocks beyond the first of each number, counted from the
    // "slot:" keys; 0 for a null handle.
    static std::int64_t scanForkVariantCount(leveldb::DB* handle);
    // Held for a whole block store and a whole best-chain rebuild, so that
    // their read-then-write steps never interleave.
    static std::recursive_mutex& storeLock();

    // Recomputes the best chain over every stored block: the longest branch
    // from the first block that the connected-chain rules accept, whose
    // canonical entries and next-block indexes it rewrites, with the tip and
    // the record of a changed tip. The new tip number, or -1 when no chain
    // could be built (nothing is written then).
    std::int64_t rebuildBestChainIndex();
    // Forgets what the rebuild keeps between calls, so that the next one
    // reads the store afresh (tests and benchmarks).
    static void clearRebuildCache();
    // Stored blocks beyond the first of each number (also written down).
    std::int64_t getForkVariantCount();
    // Blocks that share their number with another stored block, highest
    // number first, the canonical one first within a number.
    std::vector<fork_variant> getForkVariants(int limit);
    reorg_info getLastReorgInfo();
    // The branch preference of the rebuild: the longer branch, then the one
    // ending higher, then the variant rule.
    static bool preferChainChild(const CFunctions::block_structure& candidate,
                                 const CFunctions::block_structure& current,
                                 const std::unordered_map<std::string, std::int64_t>& lengths,
                                 const std::unordered_map<std::string, std::int64_t>& tips);

    // Metadata.
    std::int64_t getFirstBlockId();
    std::int64_t getLatestBlockId();
    void setFirstBlockId(std::int64_t number);
    void setLatestBlockId(std::int64_t number);
    int getSchemaVersion();
    std::string getLatestBlockHash();

    // Block reads; a block whose number is -1 stands for no block.
    CFunctions::block_structure getBlock(std::int64_t number);
    CFunctions::block_structure getBlockByHash(const std::string& hash);

    // Erases every key in one synchronous batch and lists each deleted key.
    void DeleteAll();
    // Prints every key and value.
    void GetBlocks();

    // Chain navigation: the step of every chain walk and its parts.
    std::int64_t getNextBlockId(std::int64_t number);
    CFunctions::block_structure getNextBlockByHash(const CFunctions::block_structure& parent);
    CFunctions::block_structure getNextBlock(const CFunctions::block_structure& block);
    std::int64_t getConnectedLatestBlockId();
    // Every stored block ("b_", "bf_" and "block:" keys in key order), each
    // hash once, the first copy kept.
    std::vector<CFunctions::block_structure> getStoredBlocks();
    // Calls visit with the key and value of every stored block text ("b_",
    // "bf_" and "block:" keys), in key order, without filling leveldb's
    // block cache. False when the scan met a read error.
    static bool forEachBlockText(leveldb::DB* handle,
                                 const std::function<void(std::string_view key, std::string_view text)>& visit);

    // ---- Key builders (bodies in chain/storekeys.h)

    // "chain:" + name.
    static std::string chainMetaKey(const std::string& name) { return storekeys::chainMetaKey(name); }
    // "block:" + hash.
    static std::string blockHashKey(const std::string& hash) { return storekeys::blockHashKey(hash); }
    // "next:" + hash.
    static std::string nextHashKey(const std::string& hash) { return storekeys::nextHashKey(hash); }
    // "canonical:" + number.
    static std::string canonicalHashKey(std::int64_t number) { return storekeys::canonicalHashKey(number); }
    // "slot:" + number + ":" + hash of the block.
    static std::string forkBlockKey(const CFunctions::block_structure& block) { return storekeys::forkBlockKey(block); }
    // "fork_variant_count".
    static std::string forkVariantCountKey() { return storekeys::forkVariantCountKey(); }
    // "last_reorg_" + name.
    static std::string reorgMetaKey(const std::string& name) { return storekeys::reorgMetaKey(name); }

    // Shared routines of the store.
    // Empties value, reads key into it; true only when the read succeeds and
    // the value is not empty.
    static bool readKey(leveldb::DB* handle, const std::string& key, std::string& value);
    // Strict decimal: optional leading white space and sign, at least one
    // digit, nothing after the number, within the signed 64-bit range. The
    // output is set only on success.
    static bool parseLongValue(const std::string& text, std::int64_t& number);
    static bool readLongKey(leveldb::DB* handle, const std::string& key, std::int64_t& number);
    // The first block of the text, or no block.
    static CFunctions::block_structure parseSingleBlockJson(const std::string& text);
    // The hash under "canonical:" + number, else the hash of the "b_" copy.
    static std::string rawCanonicalHash(leveldb::DB* handle, std::int64_t number);
    static CFunctions::block_structure rawBlockByHash(leveldb::DB* handle, const std::string& hash);
    // The link rule: child names parent as its predecessor by number and
    // hash, and comes after it.
    static bool childConnectsToParent(const CFunctions::block_structure& child, const CFunctions::block_structure& parent);
    // The variant rule: against no block the candidate wins; otherwise more
    // records win, and with equal counts the byte-wise smaller hash.
    static bool preferBlockVariant(const CFunctions::block_structure& candidate, const CFunctions::block_structure& current);

private:
    // The chain-index keys (block texts, canonical entries, next-block
    // links) put or deleted since the last call with this session, for the
    // best-chain rebuild, its one caller (a second caller would take its
    // keys). False when that cannot be told (the first call, or the store
    // was reopened or erased, a write failed, or too many keys piled up):
    // session is then renewed, and the caller must read the store afresh
    // after this call; every write from now on is in the next answer.
    static bool takeChainIndexChanges(std::uint64_t& session, std::vector<std::string>& keys);
};
