// The chain scan on small real stores: user index credits, the tip repair,
// the status it leaves, the carry-forward balance rule set and the readiness
// tests.
#include "chain/chainscan.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "chain/store/blockdb.h"
#include "chain/store/chain.h"
#include "chain/chaincaches.h"
#include "chain/chainvalidator.h"
#include "chain/replay/ledgerstate.h"
#include "chain/rules/selector.h"
#include "chain/store/storekeys.h"
#include "chain/store/userdb.h"
#include "ledger/filelogger.h"
#include "ledger/wallet.h"
#include "support/chainfixture.h"
#include "support/workdir.h"

using namespace chaintest;

namespace {

namespace fs = std::filesystem;

// A listing that counts what the scan's walk hands it.
struct CountingListing : CChainScan::block_listing {
    void block(std::int64_t, const Block&, const std::vector<std::uint32_t>&) override { ++blocks; }
    void end() override { ++ends; }
    int blocks = 0;
    int ends = 0;
};

class ChainScanTest : public ChainStoreTest {
protected:
    void SetUp() override {
        ChainStoreTest::SetUp();
        CUserDB::closeDatabase();
        CSelector::clearUsers();
        CChain::setLatestBlock(Block());
    }
    void TearDown() override {
        CUserDB::closeDatabase();
        clearChainCaches();
        CSelector::clearUsers();
        ChainStoreTest::TearDown();
    }
    // Stores blocks in order, each on the one before, the first as the first block.
    std::vector<Block> chain(const std::vector<std::pair<std::int64_t, std::vector<Record>>>& layout, int creator = 9) {
        std::vector<Block> out;
        for (const auto& [number, records] : layout)
            out.push_back(add(number, records, out.empty() ? nullptr : &out.back(), creator));
        return out;
    }
    Block add(std::int64_t number, const std::vector<Record>& records, const Block* parent, int creator = 9) {
        Block b = makeBlock(number, parent, testKey(creator), records);
        PutOptions o;
        o.first = parent == nullptr;
        EXPECT_TRUE(putBlock(b, o));
        return b;
    }
    Record issue(const std::string& to, double amt) { return rec(CFunctions::ISSUE_CURRENCY, 9, to, amt); }
    Record carryForward(int sender, const std::string& to, double amt, std::int64_t checkpoint, std::int64_t period) {
        return rec(CFunctions::CARRY_FORWARD, sender, to, amt, 0, 0, "",
                   "checkpoint=" + std::to_string(checkpoint) + ";period=" + std::to_string(period) + ";reward=1");
    }
    const std::string& key(int i) { return testKey(i).pub; }
    double indexed(int i) { return CUserDB::getUser(key(i)).balance; }
    // A scan for k; with listed, one that walks afresh and hands each block
    // to a listing. Returns the blocks listed.
    int scan(const std::string& k = std::string(), bool listed = false) {
        CFunctions f;
        CountingListing listing;
        CChainScan(f).scanChain(k, listed ? &listing : nullptr);
        return listing.blocks;
    }
    double rule(int i, std::int64_t n) { return CChainScan::accountBalanceAtBlockForCarryForward(db, key(i), n); }

    CBlockDB db;
};

// ---------------------------------------------------------------------------
// User index

TEST_F(ChainScanTest, CreditsEachBlockOnceAcrossScansUntilTheIndexIsErased) {
    const std::string& A = key(1);
    const std::string& B = key(2);
    Record transfer = rec(CFunctions::TRANSFER_CURRENCY, 1, B, 0.5, 0.01, 1);
    auto blocks = chain({{100, {issue(A, 1)}}, {200, {issue(A, 1), transfer}}, {300, {issue(A, 1)}}});
    // An entry that was there before keeps its other fields.
    ASSERT_TRUE(CUserDB::setUser({A, "alice", 2, 7, 8}));

    CFunctions f;
    CChainScan(f).scanChain(A);
    EXPECT_DOUBLE_EQ(indexed(1), 5);
    EXPECT_DOUBLE_EQ(indexed(2), 0.5);
    EXPECT_EQ(CUserDB::getUser(A).name, "alice");
    EXPECT_EQ(CUserDB::getUser(A).start_date, 7);
    EXPECT_EQ(CUserDB::getUser(A).last_date, 8);
    EXPECT_EQ(CUserDB::getUser(B).public_key, B);
    EXPECT_EQ(CUserDB::getUserCount(), 2);
    EXPECT_EQ(CUserDB::getScannedBlockId(), 300);
    ASSERT_EQ(f.scannedUsers.size(), 2u);
    EXPECT_EQ(f.scannedUsers[0].public_key, A);
    EXPECT_DOUBLE_EQ(f.scannedUsers[0].balance, 5);

    // Again with the kept walk, and again with a fresh one: nothing more.
    scan(A);
    CChainScan::clearCache();
    scan(A);
    EXPECT_DOUBLE_EQ(indexed(1), 5);
    EXPECT_DOUBLE_EQ(indexed(2), 0.5);

    // A new block is credited alone; an issue above 1 counts as 1 and a
    // record repeated from an earlier block is credited once.
    add(400, {issue(A, 5), transfer}, &blocks.back());
    scan(A);
    EXPECT_DOUBLE_EQ(indexed(1), 6);
    EXPECT_DOUBLE_EQ(indexed(2), 0.5);
    EXPECT_EQ(CUserDB::getScannedBlockId(), 400);

    // Erased, the index is credited from the first block again.
    ASSERT_TRUE(CUserDB::DeleteIndex());
    scan(A);
    EXPECT_DOUBLE_EQ(indexed(1), 4);
    EXPECT_DOUBLE_EQ(indexed(2), 0.5);
    EXPECT_EQ(CUserDB::getUserCount(), 2);
}

// More blocks than one write of the index holds: every block is credited
// once, across the writes and across a second scan after a new block.
TEST_F(ChainScanTest, ALongChainIsCreditedOnceAcrossTheIndexWrites) {
    const std::string& A = key(1);
    const std::string& B = key(2);
    std::vector<std::pair<std::int64_t, std::vector<Record>>> layout;
    for (std::int64_t n = 1; n <= 9000; ++n) {
        std::vector<Record> records{issue(A, 1)};
        if (n == 4096 || n == 4097 || n == 8192)
            records.push_back(rec(CFunctions::TRANSFER_CURRENCY, 1, B, 0.25, 0.01, n));
        layout.push_back({100 + n, records});
    }
    const std::vector<Block> blocks = chain(layout);
    scan(A);
    EXPECT_DOUBLE_EQ(indexed(1), 9000);  // the index credits what a key receives
    EXPECT_DOUBLE_EQ(indexed(2), 0.75);
    EXPECT_EQ(CUserDB::getUserCount(), 2);
    EXPECT_EQ(CUserDB::getScannedBlockId(), 9100);

    add(9200, {issue(A, 1)}, &blocks.back());
    CChainScan::clearCache();
    scan(A);
    EXPECT_DOUBLE_EQ(indexed(1), 9001);
    EXPECT_EQ(CUserDB::getScannedBlockId(), 9200);
}

TEST_F(ChainScanTest, ScansOnSeveralThreadsCreditOnce) {
    chain({{100, {issue(key(1), 1)}}, {200, {issue(key(1), 1)}}, {300, {issue(key(1), 0.25)}}});
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([this] { scan(key(1)); });
    for (auto& t : threads) t.join();
    EXPECT_DOUBLE_EQ(indexed(1), 2.25);
}

TEST_F(ChainScanTest, CarryForwardCreditNeedsTheRuleSetSnapshot) {
    const std::string& A = key(1);
    const std::string& B = key(2);
    // A self-transfer before the checkpoint: the rule set gives A 2 + 5 at
    // block 200, the ledger's snapshot 2 - 1.
    chain({{100, {issue(A, 1)}},
           {150, {rec(CFunctions::TRANSFER_CURRENCY, 1, A, 5, 1, 1)}},
           {200, {issue(A, 1)}},
           {300,
            {carryForward(1, A, 7, 200, 1),     // matches: A + 1
             carryForward(1, A, 7, 200, 1),     // same key again: nothing
             carryForward(1, A, 8, 200, 2),     // amount off: nothing
             carryForward(2, A, 7, 200, 3),     // sender is not the recipient: nothing
             carryForward(2, B, 0, 200, 4),     // amount 0: nothing
             carryForward(1, A, 7, 300, 5)}}},  // checkpoint not below its block: nothing
          4);
    EXPECT_DOUBLE_EQ(rule(1, 200), 7);
    scan(A);
    EXPECT_DOUBLE_EQ(indexed(1), 1 + 5 + 1 + 1);
    EXPECT_DOUBLE_EQ(indexed(2), 0);
    // The ledger's own snapshot (1) does not match the amount 7.
    CLedgerState::state s = CLedgerState::build(db, A, -1);
    EXPECT_TRUE(s.carryForwardKeys.empty());
    EXPECT_DOUBLE_EQ(s.queriedBalance, 1 - 1 + 1);
}

// ---------------------------------------------------------------------------
// Tip repair and status

TEST_F(ChainScanTest, TipRepairFollowsWhereTheLinksEnd) {
    auto blocks = chain({{100, {issue(key(1), 1)}}, {200, {}}, {300, {}}, {400, {}}});
    // The stored tip names a block past the links' end.
    db.setLatestBlockId(500);
    scan();
    EXPECT_EQ(db.getLatestBlockId(), 400);
    EXPECT_EQ(db.getLatestBlockHash(), blocks.back().hash);
    // A consistent store is left untouched by further scans.
    const std::uint64_t generation = CBlockDB::generation();
    scan();
    EXPECT_EQ(scan("", true), 4);
    EXPECT_EQ(CBlockDB::generation(), generation);

    // The stored tip lies behind blocks that the links reach.
    db.setLatestBlockId(200);
    scan();
    EXPECT_EQ(db.getLatestBlockId(), 400);
    EXPECT_TRUE(checkStoreInvariants().empty());
}

TEST_F(ChainScanTest, StatusComesFromTheLedgerStateOfTheTip) {
    const std::string& A = key(1);
    chain({{100, {rec(CFunctions::JOIN_NETWORK, 1, "", 0, 0, 0, "alice"), issue(A, 1)}},
           {200, {rec(CFunctions::JOIN_NETWORK, 2, "", 0), issue(A, 5), issue(key(5), 0.5)}}});
    struct Case {
        int key;
        bool joined;
        double balance;
    };
    for (const Case& c : {Case{1, true, 2}, Case{5, false, 0.5}, Case{6, false, 0}}) {
        CFunctions f;
        CChainScan(f).scanChain(key(c.key));
        EXPECT_EQ(f.queriedJoined, c.joined) << c.key;
        EXPECT_EQ(f.queriedActive, c.joined) << c.key;  // no heartbeats yet: every member is active
        EXPECT_EQ(f.queriedNeedsHeartbeat, c.joined) << c.key;
        EXPECT_DOUBLE_EQ(f.queriedBalance, c.balance) << c.key;
        EXPECT_DOUBLE_EQ(f.totalIssued, 2.5);
        EXPECT_DOUBLE_EQ(f.memberCount, 2);
        EXPECT_FALSE(f.heartbeatSeen);
        EXPECT_EQ(f.queriedLastHeartbeat, -1);
        EXPECT_EQ(f.lastScannedBlock.number, 200);
        EXPECT_EQ(CChainScan(f).getLastBlock("ignored").hash, f.lastScannedBlock.hash);
    }
    EXPECT_EQ(CSelector::getUsers(), (std::vector<std::string>{key(1), key(2)}));
}

TEST_F(ChainScanTest, EmptyStoreResetsTheFlagsButKeepsBalanceAndLastBlock) {
    CFunctions f;
    f.queriedBalance = 12;
    f.lastScannedBlock.number = 77;
    f.queriedJoined = f.queriedActive = f.queriedNeedsHeartbeat = f.heartbeatSeen = true;
    f.queriedLastHeartbeat = 5;
    f.totalIssued = f.memberCount = 3;
    f.scannedUsers.push_back({key(1), "", 1, 0, 0});
    CSelector::addUser(key(1));
    CountingListing listing;
    CChainScan(f).scanChain(key(1), &listing);
    EXPECT_EQ(listing.blocks + listing.ends, 0);
    EXPECT_DOUBLE_EQ(f.queriedBalance, 12);
    EXPECT_EQ(f.lastScannedBlock.number, 77);
    EXPECT_FALSE(f.queriedJoined || f.queriedActive || f.queriedNeedsHeartbeat || f.heartbeatSeen);
    EXPECT_EQ(f.queriedLastHeartbeat, -1);
    EXPECT_EQ(f.totalIssued, 0);
    EXPECT_EQ(f.memberCount, 0);
    EXPECT_TRUE(f.scannedUsers.empty());
    EXPECT_TRUE(CSelector::getUsers().empty());
}

TEST_F(ChainScanTest, ReadinessFollowsTheStoredTip) {
    EXPECT_FALSE(CChainScan::IsChainUpToDate());
    EXPECT_EQ(CChainScan::SyncProgress(), 0.0);
    chain({{100, {}}});
    EXPECT_TRUE(CChainScan::IsChainUpToDate());
    EXPECT_EQ(CChainScan::SyncProgress(), 100.0);
}

// ---------------------------------------------------------------------------
// Carry-forward balance rule set

TEST_F(ChainScanTest, RuleSetDiffersFromTheLedgerWhereItShould) {
    const std::string& A = key(1);
    const std::string& B = key(2);
    Record repeated = rec(CFunctions::TRANSFER_CURRENCY, 1, B, 2, 0.5, 1);
    chain({{100, {issue(A, 5)}},                                        // as it is: + 5 (ledger + 1)
           {150, {rec(CFunctions::TRANSFER_CURRENCY, 1, A, 5, 1, 2)}},  // to oneself: + 5 (ledger - 1)
           {200, {repeated, rec(CFunctions::VOTE, 1, "", 0, 0.25)}},
           {250, {repeated}},  // counts again (ledger: skipped)
           {300,
            {carryForward(1, A, 99, 10, 1), carryForward(1, A, 98, 20, 1),  // one credit per key, no snapshot
             carryForward(2, A, 1, 10, 2),                                  // not its own: nothing
             carryForward(2, B, 0, 10, 3)}}},                               // amount 0: nothing
          4);
    struct Case {
        int key;
        std::int64_t block;
        double expected;
    };
    const Case cases[] = {
        {1, 99, 0},
        {1, 100, 5},
        {1, 149, 5},
        {1, 150, 10},
        {1, 200, 10 - 2.5 - 0.25},
        {2, 200, 2},
        {4, 200, 1 + 0.5 + 0.25},
        {1, 250, 10 - 2.5 - 0.25 - 2.5},
        {2, 250, 4},
        {4, 250, 2.25},
        {1, 300, 10 - 5.25 + 1},
        {2, 300, 4},
        {1, 1000000, 10 - 5.25 + 1},
    };
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(rule(c.key, c.block), c.expected) << c.key << " at " << c.block;
    EXPECT_EQ(CChainScan::accountBalanceAtBlockForCarryForward(db, "", 300), 0);
    // The ledger's rules, for contrast.
    EXPECT_DOUBLE_EQ(CLedgerState::balanceAtBlock(db, A, 150), 1 - 1);
    EXPECT_DOUBLE_EQ(CLedgerState::balanceAtBlock(db, B, 250), 2);

    Record snapshot = carryForward(1, A, 10, 150, 9);
    EXPECT_TRUE(CChainScan::carryForwardSnapshotMatches(db, snapshot));
    snapshot.amt = 10.00001;
    EXPECT_FALSE(CChainScan::carryForwardSnapshotMatches(db, snapshot));
    snapshot.value = "period=9";
    snapshot.amt = 0;
    EXPECT_FALSE(CChainScan::carryForwardSnapshotMatches(db, snapshot));
}

TEST_F(ChainScanTest, RuleSetStopsAfterTheLatestBlock) {
    EXPECT_EQ(rule(1, 100), 0);  // empty store
    auto blocks = chain({{100, {issue(key(1), 1)}}, {200, {issue(key(1), 1)}}, {300, {issue(key(1), 1)}}});
    db.setLatestBlockId(200);
    EXPECT_DOUBLE_EQ(rule(1, 300), 2);
    // The scan moves the tip to where the links end; the rule set follows.
    scan();
    EXPECT_DOUBLE_EQ(rule(1, 300), 3);
    // Moved back again, the stop moves back with it.
    db.setLatestBlockId(200);
    EXPECT_DOUBLE_EQ(rule(1, 300), 2);
    // A store without latest block has no balances.
    writeRaw({}, {CBlockDB::chainMetaKey("latest_block"), storekeys::latestBlockLegacyKey()});
    EXPECT_EQ(rule(1, 300), 0);
}

// Without a latest block every snapshot is 0, so a claim scanned then earns
// nothing; once the tip is repaired the same claim matches.
TEST_F(ChainScanTest, SnapshotsWithoutLatestBlockAreNotCarriedOver) {
    const std::string& A = key(1);
    chain({{100, {issue(A, 1)}}, {200, {carryForward(1, A, 1, 100, 1)}}});
    writeRaw({}, {CBlockDB::chainMetaKey("latest_block"), storekeys::latestBlockLegacyKey()});
    scan(A);
    EXPECT_EQ(db.getLatestBlockId(), 200);
    EXPECT_DOUBLE_EQ(indexed(1), 1);
    ASSERT_TRUE(CUserDB::DeleteIndex());
    scan(A);
    EXPECT_DOUBLE_EQ(indexed(1), 2);
}

// The kept walk, continued or reused, gives what a fresh walk gives.
TEST_F(ChainScanTest, ContinuedWalkEqualsAFreshOne) {
    const std::string& A = key(1);
    std::vector<Block> blocks = chain({{100, {issue(A, 1)}}, {200, {issue(A, 1)}}});
    scan(A);
    Block tip = blocks.back();
    // Blocks added on the tip, one with a carry-forward claim over the
    // earlier blocks and one repeating an earlier record.
    Record claim = carryForward(1, A, 2, 200, 1);
    tip = add(300, {issue(A, 1), claim}, &tip);
    scan(A);
    tip = add(400, {claim, issue(key(2), 1)}, &tip);
    scan(A);
    CFunctions kept;
    CChainScan(kept).scanChain(A);
    std::vector<double> keptRule = {rule(1, 250), rule(1, 400), rule(2, 400)};
    const double keptIndex = indexed(1);

    ASSERT_TRUE(CUserDB::DeleteIndex());
    CChainScan::clearCache();
    CLedgerState::clearCache();
    CFunctions fresh;
    CChainScan(fresh).scanChain(A);
    EXPECT_EQ(keptRule, (std::vector<double>{rule(1, 250), rule(1, 400), rule(2, 400)}));
    EXPECT_DOUBLE_EQ(indexed(1), keptIndex);
    EXPECT_DOUBLE_EQ(keptIndex, 3 + 1);
    EXPECT_DOUBLE_EQ(kept.queriedBalance, fresh.queriedBalance);
    EXPECT_EQ(kept.lastScannedBlock.hash, fresh.lastScannedBlock.hash);

    // A changed link (the tip replaced by another block of its number)
    // makes the next scan walk afresh.
    Block parent = db.getBlock(300);
    Block other = makeBlock(400, &parent, testKey(9), {issue(key(3), 1)});
    ASSERT_TRUE(putBlock(other));
    scan(A);
    EXPECT_DOUBLE_EQ(rule(2, 400), 0);
    EXPECT_DOUBLE_EQ(rule(3, 400), 1);
}

}  // namespace
