// Shared helpers for chain-store tests: a fresh store in a temporary working
// directory, deterministic keys, signed records and blocks at given slot
// numbers, a test-only way to put a block with its indexes, raw store
// seeding and dumping, and a checker of the store's index invariants.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "chain/store/blockdb.h"
#include "ledger/functions.h"
#include "support/hashedrecord.h"
#include "support/workdir.h"

namespace chaintest {

using Block = CFunctions::block_structure;
using Record = CFunctions::record_structure;
using KeyValues = std::vector<std::pair<std::string, std::string>>;

// A secp256k1 key pair derived from a fixed text and the index, so every run
// (and every process) gets the same keys. Cached: derivation is slow.
struct TestKey {
    std::string priv;
    std::string pub;  // compressed, the address
};
const TestKey& testKey(int index);

using testsupport::TempDir;

// A temporary working directory and HOME (the store announces a data
// directory under HOME) for the block store: its handle is closed on entry
// and exit, so the store used in between is the fresh one of the directory.
class ScopedStoreDir {
public:
    explicit ScopedStoreDir(const std::string& tag = "varnel-chain");
    ~ScopedStoreDir();
    const std::string& path() const { return dir_->path(); }

private:
    std::unique_ptr<testsupport::ScopedWorkDir> dir_;
};

// Test fixture: every test runs in its own fresh store directory.
class ChainStoreTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    const std::string& dir() const { return scope_->path(); }
    // A record signed by testKey(sender), dated 1700000000 plus the number of
    // records this test made before, so equal fields still hash apart.
    Record rec(CFunctions::transaction_types typ, int sender, const std::string& to, double amount, double fee = 0,
               std::int64_t nonce = 0, const std::string& name = std::string(),
               const std::string& value = std::string());

private:
    int serial_ = 0;  // records made by rec
    std::unique_ptr<ScopedStoreDir> scope_;
};

// A fresh store with the network clock pinned one second into a slot (see
// pinClockToSlotStart), so slots counted back from `now` stay put while a
// test runs; the offset is reset afterwards.
class PinnedClockTest : public ChainStoreTest {
protected:
    void SetUp() override;
    void TearDown() override;
    std::int64_t now = 0;  // the pinned current slot
};

// A fresh store for chains of one creator, key 0, built by hand a little
// below the current slot: key 0 joins in the first block and is then the
// only member, so with no heartbeat anywhere it is selected for every slot
// and every child below is valid.
class LoneCreatorChainTest : public ChainStoreTest {
protected:
    void SetUp() override;
    // The first block at `base` (key 0's JOIN as "zero" and its issue of 1,
    // both dated base * 15), stored with its indexes and as the first block.
    Block genesis();
    // A child of parent at `number` holding key 0's issue of 1 dated
    // number * 15 + tag (siblings of another tag differ) and then
    // `extraRecords` VOTEs of key 0; made, not stored.
    Block child(const Block& parent, std::int64_t number, int tag = 0, int extraRecords = 0);
    // Stores a block under its hash alone, without touching the indexes or
    // the tip.
    void storeOnly(const Block& block);

    std::int64_t base = 0;  // the first block's slot, 30000 below the current one
};

// Writes "varnel.conf" in the working directory with exactly `text`.
void writeConfigFile(const std::string& text);

// A record hashed and signed by the sender's key. time is network seconds.
Record makeRecord(CFunctions::transaction_types typ, const TestKey& sender, const std::string& recipient, double amount,
                  double fee, std::int64_t nonce, std::int64_t time, const std::string& name = std::string(),
                  const std::string& value = std::string());
// A record with its hash and no signature. time is network seconds; a
// negative time takes the next of a process-wide counter, so equal fields
// still hash apart.
Record unsignedRecord(CFunctions::transaction_types typ, const std::string& sender = std::string(),
                      const std::string& recipient = std::string(), double amount = 0, double fee = 0,
                      const std::string& value = std::string(), std::int64_t time = -1);
// Re-hashes and re-signs a record after a test changed its fields.
void signRecord(Record& record, const TestKey& sender);

// A block at the given slot number whose parent is `parent` (nullptr for a
// first block: previous block number -1, empty previous hash), with a
// records Merkle root, its hash and the creator's signature.
Block makeBlock(std::int64_t number, const Block* parent, const TestKey& creator, std::vector<Record> records,
                std::int64_t time = 0);
// A block holding the creator's issue reward and one transfer of payer's.
Block makeChainBlock(std::int64_t number, const Block* parent, const TestKey& creator, const TestKey& payer,
                     const TestKey& payee, std::int64_t nonce);
// Recomputes the hash, keeping the records Merkle root as it is, and signs it
// again after a test changed a block.
void resignBlock(Block& block, const TestKey& signer);
// Recomputes root and hash and re-signs after a test changed a block.
void sealBlock(Block& block, const TestKey& creator);

// What putBlock writes besides "block:" + hash and its "slot:" key.
struct PutOptions {
    bool canonical = true;  // "canonical:" and "b_" of its number
    bool link = true;       // "next_block_" and "next:" of its parent
    bool tip = true;        // the latest keys
    bool first = false;     // the first keys

    // Nothing besides the block's own keys: a block stored off the chain, as
    // a branch that no rebuild has chosen yet.
    static PutOptions storeOnly() {
        PutOptions o;
        o.canonical = false;
        o.link = false;
        o.tip = false;
        return o;
    }
};
// Stores a block with its indexes in one batch through the store's write
// path. A stand-in for block storage in tests of the store itself.
bool putBlock(const Block& block, PutOptions options = PutOptions());
// AddBlocks as a pull calls it: each block read back from its own text
// form, stored with that text as the text it was read from, so that the
// store hands the run blocks to the next rebuild.
std::vector<CBlockDB::add_result> addBlocksReadFromTexts(const std::vector<Block>& blocks);
// Stores a chain of blocks at the given numbers (first one first) and
// returns them.
std::vector<Block> putChain(const std::vector<std::int64_t>& numbers, int creatorKey = 0);

// Raw access to the open store (opens it).
void writeRaw(const KeyValues& puts, const std::vector<std::string>& deletes = {});
std::vector<std::string> storeKeys();
std::map<std::string, std::string> storeDump();
// Writes keys into "./blockdb" with leveldb directly, before the store is
// opened, to build a store as an older program left it. The store handle
// must be closed.
void seedRawStore(const KeyValues& puts);

// Runs fn and returns what it wrote to standard output / standard error.
std::string captureStdout(const std::function<void()>& fn);
std::string captureStderr(const std::function<void()>& fn);

// Checks the store's indexes: canonical, "b_", "next:", "next_block_" and
// "slot:" entries point at stored blocks that link; the first and latest
// keys agree with each other and with the tip hash; the mempool's record and
// hash keys agree and the sequence counter is above every stored sequence.
// With walkToTip, the walk from the first block must also reach the tip.
// Returns one line per problem; empty when the store is consistent.
std::vector<std::string> checkStoreInvariants(bool walkToTip = true);

// The ledger's state of the stored chain up to `limit` (-1 for the tip) as
// CLedgerState::buildCore gives it, in one line: blocks, last block, hashes
// seen, issue, members, stop and every balance; "none" without one. Two
// builds that give the same line replayed the same blocks.
std::string ledgerFigures(CBlockDB& db, std::int64_t limit);

// ---------------------------------------------------------------------------
// Clock, log and bulk writes

// Sets the network clock offset so that network time lies one second into a
// slot, which leaves a test about 14 seconds in that slot; returns the slot.
// Undo with CNetworkTime::setOffset(0).
std::int64_t pinClockToSlotStart();

// Stops the local clock under every reading of CNetworkTime at the second it
// shows when the object is made, until the object goes: a test that reads
// the clock many times sees one moment however long it runs (with a pinned
// slot, the same slot even on a loaded machine). Made before
// PinnedClockTest::SetUp (a fixture member), it pins the slot for good.
class FrozenLocalClock {
public:
    FrozenLocalClock();
    ~FrozenLocalClock();
    FrozenLocalClock(const FrozenLocalClock&) = delete;
    FrozenLocalClock& operator=(const FrozenLocalClock&) = delete;
};

// The text appended to the yearly log file of the working directory since
// the object was made.
class LogTail {
public:
    LogTail();
    std::string text() const;

private:
    std::size_t start_ = 0;
};

// Writes a chain of blocks (first block first, each the parent of the next)
// with every index in large batches straight to leveldb, then reopens the
// store; the first and latest keys name the chain's ends.
void putBlocks(const std::vector<Block>& chain);

// Rewrites the canonical and next-block indexes so that `chain` (first block
// first) is the stored chain with its last block as the tip, as a best-chain
// rebuild leaves the store; other stored blocks stay under their hashes.
void repointChain(const std::vector<Block>& chain);

// ---------------------------------------------------------------------------
// Valid chains through block storage

// Builds chains that block storage accepts. The genesis, created by the
// chain's creator K, JOINs K, so K is the only member and, while no heartbeat
// is in the chain, the selected creator of every slot. Blocks are meant to be
// numbered a little below the current slot.
class ValidChain {
public:
    explicit ValidChain(int creatorKey = 0) : creator_(creatorKey) {}

    const TestKey& creator() const { return testKey(creator_); }
    // A genesis at `number` (previous number -1, no previous hash) holding
    // K's JOIN (claiming `name` when given) and then `extra`.
    Block makeGenesis(std::int64_t number, std::vector<Record> extra = {}, const std::string& name = "kay");
    // Stores the genesis through AddBlock and sets the first block number
    // (which block storage never does); fails the test when refused.
    const Block& start(std::int64_t number, std::vector<Record> extra = {}, const std::string& name = "kay");
    // A sealed child of `parent` at `number`, created by `by` (K when null).
    Block child(const Block& parent, std::int64_t number, std::vector<Record> records,
                const TestKey* by = nullptr) const;
    // A child of the tip, `gap` slots after it.
    Block next(std::vector<Record> records = {}, std::int64_t gap = 1, const TestKey* by = nullptr) const {
        return child(tip(), tip().number + gap, std::move(records), by);
    }
    // Stores through AddBlock; when the store's tip moved to the block, it
    // becomes this chain's tip.
    bool add(const Block& block);
    // next() and add(); fails the test when refused.
    const Block& extend(std::vector<Record> records = {}, std::int64_t gap = 1);
    const Block& tip() const { return blocks.back(); }
    // Makes `tip` this chain's tip, its ancestry read back by previous hashes.
    void setTip(const Block& tip);

    // Signed records with distinct times, so equal fields still hash apart.
    Record record(CFunctions::transaction_types typ, const TestKey& sender, const std::string& recipient = "",
                  double amount = 0, double fee = 0, std::int64_t nonce = 0, const std::string& name = "",
                  const std::string& value = "");
    // K's issue reward to itself.
    Record reward(double amount = 1) { return record(CFunctions::ISSUE_CURRENCY, creator(), creator().pub, amount); }
    // A transfer with the sender's next nonce along the tip's chain, plus
    // `ahead` for further transfers of the same sender in one block.
    Record transfer(const TestKey& from, const std::string& to, double amount, double fee, std::int64_t ahead = 0);
    // The highest transfer nonce of `key` along the tip's chain, 0 when none.
    std::int64_t lastNonce(const std::string& key) const;

    std::vector<Block> blocks;  // the tip and its ancestors, first block first

private:
    int creator_;
};

}  // namespace chaintest
