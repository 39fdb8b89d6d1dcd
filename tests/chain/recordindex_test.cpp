// The record index against the plain walk of the oracle, on random stores
// changed in every way a store changes, compared after every change: record
// places, key entries, carry-forward credits and the mempool's chain check,
// which asks the index.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chain/mempool.h"
#include "chain/replay/ledgerstate.h"
#include "chain/replay/recordindex.h"
#include "chain/store/blockdb.h"
#include "support/chainfixture.h"
#include "support/chainoracle.h"

namespace {

using namespace chaintest;
using chainoracle::RandomStore;

class RecordIndexTest : public ChainStoreTest {};

// The index's entries of a key as the oracle writes them.
std::vector<chainoracle::KeyEntry> entriesOf(CBlockDB& db, const std::string& key) {
    std::vector<chainoracle::KeyEntry> out;
    for (const CRecordIndex::entry& e : CRecordIndex::entriesOf(db, key))
        out.push_back({e.block, e.index, static_cast<int>(e.kind)});
    return out;
}

void expectMatchesWalk(const RandomStore& store) {
    CBlockDB db;
    const std::vector<Block> walk = chainoracle::walk(true);
    EXPECT_EQ(CRecordIndex::blockCount(db), static_cast<std::int64_t>(walk.size()));
    for (const std::string& hash : store.probeHashes()) {
        const chainoracle::Place want = chainoracle::findRecord(walk, hash);
        const CRecordIndex::place got = CRecordIndex::find(db, hash);
        ASSERT_EQ(got.found, want.found) << hash;
        EXPECT_EQ(CRecordIndex::contains(db, hash), want.found);
        EXPECT_EQ(CMempool::recordExistsInAcceptedChain(db, hash), want.found);
        if (!want.found) continue;
        EXPECT_EQ(got.block, want.number);
        EXPECT_EQ(got.block_hash, want.blockHash);
        EXPECT_EQ(got.index, want.index);
    }
    for (const std::string& key : store.probeKeys()) {
        const std::vector<chainoracle::KeyEntry> want = chainoracle::keyEntries(walk, key);
        EXPECT_EQ(entriesOf(db, key), want) << key;
        // A limit keeps the newest entries.
        const std::vector<CRecordIndex::entry> last = CRecordIndex::entriesOf(db, key, 3);
        ASSERT_EQ(last.size(), std::min<std::size_t>(3, want.size()));
        for (std::size_t i = 0; i < last.size(); ++i) {
            const chainoracle::KeyEntry& w = want[want.size() - last.size() + i];
            EXPECT_EQ(last[i].block, w.number);
            EXPECT_EQ(last[i].index, w.index);
        }
    }
    for (const chainoracle::Credit& c : chainoracle::carryForwardCredits(walk)) {
        for (const Block& b : walk) {
            if (b.number != c.number) continue;
            const Record& r = b.records[static_cast<std::size_t>(c.index)];
            if (r.hash.empty()) continue;
            EXPECT_EQ(CRecordIndex::carryForwardCredit(db, r.hash), c.credit) << r.value;
        }
    }
}

TEST_F(RecordIndexTest, MatchesThePlainWalkAfterEveryChange) {
    RandomStore::run(1, 6, 40, [](const RandomStore& store) { expectMatchesWalk(store); });
}

// Every kind of change, each right after the index was brought up to date.
TEST_F(RecordIndexTest, EachKindOfChange) {
    RandomStore store(99);
    store.start();
    for (int round = 0; round < 2; ++round)
        for (int kind = 0; kind < RandomStore::kChanges; ++kind) {
            for (int i = 0; i < 3; ++i) store.apply(RandomStore::kExtend);
            expectMatchesWalk(store);
            const auto change = static_cast<RandomStore::Change>(kind);
            store.apply(change);
            SCOPED_TRACE(RandomStore::name(change));
            ASSERT_NO_FATAL_FAILURE(expectMatchesWalk(store));
        }
}

// A claim matching its snapshot earns once per period; a second claim of the
// period and a claim off its snapshot earn nothing, as in the ledger.
TEST_F(RecordIndexTest, CarryForwardCreditsAsTheLedgerGivesThem) {
    const TestKey& key = testKey(1);
    const Block genesis = makeBlock(
        100, nullptr, testKey(0), {unsignedRecord(CFunctions::ISSUE_CURRENCY, testKey(0).pub, key.pub, 1, 0, "", -1)});
    PutOptions options;
    options.first = true;
    ASSERT_TRUE(putBlock(genesis, options));
    auto claim = [&](double amount, int period) {
        return unsignedRecord(CFunctions::CARRY_FORWARD, key.pub, key.pub, amount, 0,
                              "checkpoint=100;period=" + std::to_string(period) + ";reward=1", -1);
    };
    const Record earns = claim(1, 0), again = claim(1, 0), off = claim(2, 1);
    ASSERT_TRUE(putBlock(makeBlock(101, &genesis, testKey(0), {earns, again, off})));
    CBlockDB db;
    EXPECT_EQ(CRecordIndex::carryForwardCredit(db, earns.hash), 1);
    EXPECT_EQ(CRecordIndex::carryForwardCredit(db, again.hash), 0);
    EXPECT_EQ(CRecordIndex::carryForwardCredit(db, off.hash), 0);
    EXPECT_EQ(CRecordIndex::carryForwardCredit(db, genesis.records[0].hash), -1);
    EXPECT_NEAR(CLedgerState::build(db, key.pub, -1).queriedBalance, 2, 1e-9);
}

TEST_F(RecordIndexTest, EmptyStoreAndEmptyArguments) {
    CBlockDB db;
    EXPECT_FALSE(CRecordIndex::find(db, std::string(64, 'a')).found);
    EXPECT_TRUE(CRecordIndex::entriesOf(db, testKey(0).pub).empty());
    EXPECT_EQ(CRecordIndex::carryForwardCredit(db, std::string(64, 'a')), -1);
    EXPECT_EQ(CRecordIndex::blockCount(db), 0);
    std::vector<Block> chain = putChain({10, 11});
    EXPECT_FALSE(CRecordIndex::find(db, "").found);
    EXPECT_TRUE(CRecordIndex::entriesOf(db, "").empty());
    EXPECT_TRUE(CRecordIndex::find(db, chain[1].records[0].hash).found);
}

}  // namespace
