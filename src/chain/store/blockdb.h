// The node's block store: one leveldb database in "./blockdb" under the
// working directory. It holds every stored block under its hash, the
// canonical block of each number, the next-block indexes that chain the
// canonical blocks together, the chain metadata, the record of the last tip
// change and the mempool keys (the key layout is in chain/store/storekeys.h).
//
// CBlockDB has no data members: callers create a temporary object wherever
// they need the store, and every instance works on the process-wide handle.
//
// Every update that writes more than one key goes through commitBatch, so a
// process killed at any moment leaves a store that reads back consistent,
// and every write of block, slot, canonical, next-block, first or latest
// keys moves the store generation that caches key on.
//
// The store's code lies in one file per concept. In this folder: the handle
// (blockdb.cpp), the write path (storecommit.cpp) and what it keeps beside
// the data (storelogs.cpp), the schema upgrade (schemaupgrade.cpp), the
// reads, rules and metadata (blockreads.cpp), navigation (navigation.cpp),
// fork variants and the reorganisation record (forkvariants.cpp) and the
// child index (childindex.cpp). Block storage (chain/blockstorage.cpp) and
// the best-chain rebuild (chain/bestchain.cpp, with its view of stored
// blocks, branch choice and index writes beside it) sit in src/chain above
// the rules and the replay they call. Modules that keep keys of their own in
// the store reach it through CStoreAccess (chain/store/storeaccess.h).
//
// Operations that find no open store write "Error: CBlockDB::" + their name +
// " \n" to standard output where their comment says so; every other one
// prints nothing of its own and gives its empty value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "chain/store/blockverdicts.h"
#include "chain/store/leveldbhandle.h"
#include "chain/store/storekeys.h"
#include "ledger/functions.h"
#include "ledger/threadsafety.h"

namespace leveldb {
class DB;
struct Options;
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

    // The most steps of any walk along the next-block links, the store's own
    // and every view's: at one block a slot this is about 17 days of chain,
    // which bounds the time and memory of a walk over a chain a peer made up.
    static constexpr std::int64_t kMaxWalkSteps = 100000;

    CBlockDB() {}
    ~CBlockDB() {}

    // ---- Handle (blockdb.cpp), write path (storecommit.cpp) and link log (storelogs.cpp)

    // The process-wide handle. Opens "./blockdb" (create-if-missing) and
    // upgrades its schema on first use; after a failed open (reported on
    // standard error) it returns null and the next call tries again. The
    // open checks the recovered store against "chain.index" and reports
    // blocks that a damaged log lost (storehealth.h). The handle stays the
    // same while a failed write has the store closed and opened again
    // behind it (reopenablehandle.h).
    static leveldb::DB* getDatabase();
    // The leveldb options getDatabase opens "./blockdb" with (filters, write
    // buffer, checks), for measurements of leveldb alone on the same keys.
    static leveldb::Options storeOptions();
    // Why the last open failed (another process holds the store, its files
    // are damaged, or anything else); none once an open succeeded.
    static leveldbhandle::open_report::failure openFailure();
    // The reason (leveldb's status) the last write failed, as on a full
    // disk; empty once the store, reopened, made a write durable again.
    static std::string writeFailure();
    // Whether the store takes writes now. After a failed write nothing is
    // written until the store has been closed and opened again (only when
    // its disk has room for that) and a write made durable on it: this
    // tries both, with an empty write, so that a writer learns when to go
    // on. False without a store.
    static bool takesWrites();
    // The table files found damaged (missing or cut short) when the store
    // was opened, named with what is wrong; empty when none. Such a store
    // is opened all the same, its schema is not upgraded, and "chain.index"
    // keeps what the store held before, for the report below.
    static std::string tableDamage();
    // With damaged tables: writes on standard error and in the log how many
    // of the blocks the store held cannot be read and where the chain now
    // ends (it is walked from its first block along the next-block links,
    // as far as each block can be read by its number and by its hash),
    // and that a sync fetches them again; with keepReadable the chain's
    // first and latest block are then set to the ends of what can be read
    // (both to none when the first block cannot be read), so that a sync
    // goes on from there. The report; empty without damage or before the
    // store was opened.
    std::string reportTableDamage(bool keepReadable);
    // What to do with a damaged store (a new one, synced from the peers).
    static const char* damagedStoreAdvice();
    // Upgrades an open store to schema 2, once per process, in one synced
    // batch; nothing for a null handle. A store of a newer schema is left as
    // it is, with a warning on standard error.
    static void migrateSchema(leveldb::DB* handle);
    // Closes and nulls the handle and forgets that the schema was checked, so
    // that the next getDatabase opens the store of the current working
    // directory afresh. For tests and orderly shutdown only: no other thread
    // may be using the store.
    static void closeDatabase();

    // The one write path of the store: applies the batch atomically (synced
    // to disk when sync is set), keeps the in-memory child index and the
    // variant log current and moves the generation when the batch touches
    // block, slot, canonical, next-block, first or latest keys. False when
    // there is no handle or the write fails.
    static bool commitBatch(leveldb::DB* handle, leveldb::WriteBatch& batch, bool sync = false);
    // Counts every store change that caches must notice: block, slot,
    // canonical, next-block, first and latest keys, DeleteAll and each
    // (re)open.
    static std::uint64_t generation();
    // Counts every batch the write path commits (whatever keys it touches,
    // failed writes too), moved after the write like the generation: a
    // reader that finds it unmoved since a read of any key, the handle and
    // the generation unmoved too, knows that key still holds what it read.
    static std::uint64_t writeCount();
    // Moves only when a stored "next:" link or a stored "block:" text changes
    // or disappears (adding new ones does not move it), and with DeleteAll
    // and every (re)open. A walk whose every step went by "next:" entries to
    // blocks under "block:" keys is still the walk of the store while this
    // stays put, so it may be continued from its last block instead of
    // being repeated.
    static std::uint64_t linkEpoch();
    // The "next:" and "block:" keys whose change moved the link epoch after
    // `since` (each once or more, newest first), and in `now` the epoch they
    // bring it to. False when they cannot be told: the epoch moved without
    // a key (DeleteAll, a (re)open, a failed write) or too long ago; a kept
    // walk must then start again.
    static bool linkChangesSince(std::uint64_t since, std::uint64_t& now, std::vector<std::string>& keys);
    // Held for a whole block store and a whole best-chain rebuild, so that
    // their read-then-write steps never interleave. Recursive. Taken after
    // the spend lock and the chain scan's lock and before the ledger cache's;
    // code that holds it calls neither the chain scan nor the mempool.
    static CRecursiveMutex& storeLock() RETURN_CAPABILITY(storeMutex);

    // Erases every key in one synchronous batch, then writes "Delete: " + key
    // + "\n" for each deleted key to standard output; a scan error is
    // reported on standard error (the keys read before it are still
    // erased). Reports a missing store.
    void DeleteAll();
    // DeleteAll for a store that stays open and goes on being used (a new
    // genesis, the chain reset, "resetall"): the same erase and listing, with
    // "chain:schema_version" written again in the same batch. The upgrade
    // that writes it runs only when a store is opened, so without this the
    // empty store would read as schema 0 until the next start.
    void DeleteAllKeepingSchema();
    // Writes every key and value ("key : value\n") to standard output, then
    // a scan error, if any, to standard error. Reports a missing store.
    void GetBlocks();

    // ---- Block storage (chain/blockstorage.cpp)

    // Stores a block after the store's own checks and the storage validator:
    // under its hash and slot, as the canonical block of its number when it
    // is preferred, with its parent's next-block entries repaired and the tip
    // advanced when it extends it. True when stored or already stored;
    // refusals go to the log. Reports a missing store (false).
    bool AddBlock(CFunctions::block_structure block);
    // What storeAdoptingFirst came to: whether the hash was stored before the
    // call, and what AddBlock answered.
    struct adoption {
        bool already = false;  // stored before the call
        bool added = false;    // AddBlock's answer: stored now or before
    };
    // AddBlock under the store lock, for a block from outside (a peer, an
    // announce): a genesis (no parent number) stored now into a store without
    // a first block becomes its first block in the same locked step, so no
    // other thread sees the store with a tip and without a first block.
    adoption storeAdoptingFirst(const CFunctions::block_structure& block);
    // What storing one block of AddBlocks came to.
    enum class add_result { refused, stored, already_stored };
    // Stores blocks in their order, each with the verdict, the writes and the
    // log lines AddBlock would give it after the blocks before it, except
    // that a block whose hash is stored already is passed over
    // (already_stored, nothing logged). A run of blocks extending the tip one
    // after another (a pulled batch) is judged with each parent and its
    // state handed on in memory, and written in one batch with one log
    // append; every other block goes through AddBlock. `judged(i, ok)`, when
    // given, hears each verdict as soon as the rules reach it, before the
    // run is written. Reports a missing store (every block refused).
    // `sources`, when given, holds for each block the text it was read from
    // when CFunctions::readBlocks of that text gave it alone (else empty):
    // a run block whose text form is that text reads back as itself, and is
    // handed to the next best-chain rebuild, which then neither parses its
    // text nor checks its form again. `shared`, when it holds `blocks`
    // itself, lets the handed blocks share the list rather than copy each.
    // `texts`, when given, holds for each block its text form
    // (CFunctions::blockJSON), made ahead by the caller beside the store
    // (empty where not made): a run block takes it, moving it out of the
    // list, rather than making it. `verdicts`, when given, holds for each
    // block what the rules find of it from the block alone (block_verdicts),
    // worked out by the caller beside the store: the rules do not work out
    // again what is known to hold.
    std::vector<add_result> AddBlocks(
        const std::vector<CFunctions::block_structure>& blocks,
        const std::function<void(std::size_t, bool)>& judged = nullptr,
        const std::vector<std::string_view>* sources = nullptr,
        const std::shared_ptr<const std::vector<CFunctions::block_structure>>& shared = nullptr,
        std::vector<std::string>* texts = nullptr, const std::vector<block_verdicts>* verdicts = nullptr);

    // ---- Fork variants and the reorganisation record (forkvariants.cpp)

    // Stored blocks beyond the first of each number, counted from the
    // "slot:" keys; 0 for a null handle. Writes nothing.
    static std::int64_t scanForkVariantCount(leveldb::DB* handle);
    // The same count, also written under "fork_variant_count"; 0 without a
    // store.
    std::int64_t getForkVariantCount();
    // Blocks that share their number with another stored block, highest
    // number first, the canonical one first within a number, then by hash;
    // at most limit entries when limit is above 0. Empty without a store.
    std::vector<fork_variant> getForkVariants(int limit);
    // The last change of tip that the rebuild recorded; the empty record
    // when none is stored or there is no store.
    reorg_info getLastReorgInfo();

    // ---- Best-chain rebuild (chain/bestchain.cpp; the preference in chain/branchchoice.cpp)

    // Recomputes the best chain over every stored block: the longest branch
    // from the first block that the connected-chain rules accept, whose
    // canonical entries and next-block indexes it rewrites, with the tip and
    // the record of a changed tip. The new tip number, or -1 when no chain
    // could be built (nothing is written then).
    std::int64_t rebuildBestChainIndex();
    // Forgets what the rebuild keeps between calls, so that the next one
    // reads the store afresh (tests and benchmarks).
    static void clearRebuildCache();
    // The branch preference of the rebuild: the longer branch, then the one
    // ending higher, then the variant rule. lengths and tips map a block hash
    // to the length and last number of the best branch starting at it; a
    // block without an entry counts as a branch of itself alone.
    static bool preferChainChild(const CFunctions::block_structure& candidate,
                                 const CFunctions::block_structure& current,
                                 const std::unordered_map<std::string, std::int64_t>& lengths,
                                 const std::unordered_map<std::string, std::int64_t>& tips);

    // ---- Metadata and block reads (blockreads.cpp)
    // A block whose number is -1 stands for no block.

    // The first block number: "chain:first_block", else "first_block_id"
    // when that is absent or empty; -1 when the value is not a whole decimal
    // number. Reports a missing store (-1).
    std::int64_t getFirstBlockId();
    // The tip number, read as getFirstBlockId reads the first number, from
    // "chain:latest_block" and "latest_block_id". Reports a missing store
    // (-1).
    std::int64_t getLatestBlockId();
    // Writes the first block number under both of its keys in one batch.
    // Reports a missing store (nothing written).
    void setFirstBlockId(std::int64_t number);
    // Writes the tip number under both of its keys and, when that block can
    // be read, its hash under "chain:latest_hash", in one batch. Reports a
    // missing store (nothing written).
    void setLatestBlockId(std::int64_t number);
    // The number under "chain:schema_version"; 0 when absent, not a whole
    // decimal number, outside the int range or without a store.
    int getSchemaVersion();
    // "chain:latest_hash" when not empty, else the hash of the tip block;
    // empty without a tip or a store.
    std::string getLatestBlockHash();

    // The canonical block of a number: the block that "canonical:" + number
    // names, else the first block of the "b_" + number copy, else no block.
    // The block's own number is not compared with the one asked for.
    // Reports a missing store.
    CFunctions::block_structure getBlock(std::int64_t number);
    // The first block of the "block:" + hash text, or no block. An empty hash
    // gives no block without touching the store (and prints nothing).
    // Reports a missing store. With `keep` false the read leaves LevelDB's
    // block cache and the parsed copies of recent blocks as they were (a
    // parsed copy held already is still used): for a walk over blocks far
    // behind the tip, which would otherwise push out the blocks that the
    // tip's replays and a validation read again and again.
    CFunctions::block_structure getBlockByHash(const std::string& hash, bool keep = true);

    // ---- Chain navigation (navigation.cpp)

    // The number under "next_block_" + number when it is a whole decimal
    // number (returned unchecked); when that is below 1, the number of the
    // block that the "next:" entry of that number's block names, if it links
    // back; else -1. Reports a missing store (-1).
    std::int64_t getNextBlockId(std::int64_t number);
    // The child of parent that links back to it: the one its "next:" entry
    // names, else the one its "next_block_" entry names, else the preferred
    // stored child (variant rule). No block for a parent without a number
    // above 0 or a hash, and without a store (nothing printed).
    CFunctions::block_structure getNextBlockByHash(const CFunctions::block_structure& parent);
    // The step of every chain walk: getNextBlockByHash, else the block of
    // getNextBlockId when it links back; else no block.
    CFunctions::block_structure getNextBlock(const CFunctions::block_structure& block);
    // The number of the last block reached by stepping from the first block
    // until the links end, however long the chain, also written under
    // "chain:connected_latest"; -1 without a first block (nothing written
    // then). One walk of the whole chain: views that ask often take the
    // kept CConnectedTip (chain/replay/connectedtip.h) instead.
    std::int64_t getConnectedLatestBlockId();
    // Every stored block ("b_", "bf_" and "block:" keys in key order), each
    // hash once, the first copy kept. Empty without a store.
    std::vector<CFunctions::block_structure> getStoredBlocks();

    // ---- Key builders (bodies in chain/store/storekeys.h)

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

    // ---- Shared routines of the store (blockreads.cpp)

    // Empties value, reads key into it; true only when the read succeeds and
    // the value is not empty. False for a null handle. With `fillCache`
    // false the table blocks read are not added to LevelDB's block cache.
    static bool readKey(leveldb::DB* handle, const std::string& key, std::string& value, bool fillCache = true);
    // Strict decimal: optional leading white space and sign, at least one
    // digit, nothing after the number, within the signed 64-bit range. The
    // output is set only on success.
    static bool parseLongValue(const std::string& text, std::int64_t& number);
    // readKey followed by parseLongValue; number is set only on success.
    static bool readLongKey(leveldb::DB* handle, const std::string& key, std::int64_t& number);
    // The first block of the text, or no block (also for empty text).
    static CFunctions::block_structure parseSingleBlockJson(const std::string& text);
    // The hash under "canonical:" + number, else the hash of the "b_" copy,
    // else empty text.
    static std::string rawCanonicalHash(leveldb::DB* handle, std::int64_t number);
    // The first block of the "block:" + hash text, or no block; reads the
    // given handle only (no open, nothing printed).
    static CFunctions::block_structure rawBlockByHash(leveldb::DB* handle, const std::string& hash);
    // The link rule: child names parent as its predecessor by number and
    // hash, and comes after it.
    static bool childConnectsToParent(const CFunctions::block_structure& child,
                                      const CFunctions::block_structure& parent);
    // The variant rule: against no block the candidate wins; otherwise more
    // records win, and with equal counts the byte-wise smaller hash.
    static bool preferBlockVariant(const CFunctions::block_structure& candidate,
                                   const CFunctions::block_structure& current);

private:
    static CRecursiveMutex storeMutex;  // the store lock, taken through storeLock()
};
