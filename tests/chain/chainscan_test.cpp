// The chain scan on small real stores: user index credits, the verbose
// listing, the tip repair, the status it leaves, the carry-forward balance
// rule set, the legacy block files, the removal of the node's files and the
// readiness tests.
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
#include "chain/legacyblockfile.h"
#include "chain/nodefiles.h"
#include "chain/replay/ledgerstate.h"
#include "chain/rules/selector.h"
#include "chain/store/storekeys.h"
#include "chain/store/userdb.h"
#include "ledger/filelogger.h"
#include "ledger/wallet.h"
#include "node/chainlisting.h"
#include "support/chainfixture.h"
#include "support/workdir.h"

using namespace chaintest;

namespace {

namespace fs = std::filesystem;

const std::string kRed = "\x1b[31m";
const std::string kGreen = "\x1b[32m";
const std::string kReset = "\x1b[0m";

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
    void scan(const std::string& k = std::string(), bool verbose = false) {
        CFunctions f;
        if (verbose)
            CChainListing::scanChain(f, k, std::cout);
        else
            CChainScan(f).scanChain(k);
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
// Verbose listing

TEST_F(ChainScanTest, VerboseListingMarksHashAndSignatureErrors) {
    const TestKey& k9 = testKey(9);
    const TestKey& k1 = testKey(1);
    const TestKey& k2 = testKey(2);
    Record reward = makeRecord(CFunctions::ISSUE_CURRENCY, k9, k9.pub, 1, 0, 0, 1700000000);
    Record paid = makeRecord(CFunctions::TRANSFER_CURRENCY, k1, k2.pub, 1234567.891, 0.1, 3, 1700000001);
    const std::string computed = paid.hash;
    paid.hash = std::string(64, '0');  // stored hash that does not match
    Block first = makeBlock(100, nullptr, k9, {reward, paid});
    // A second block: an unsigned join whose texts carry control bytes, the
    // reward repeated (not listed again), and a broken block signature.
    Record join = makeRecord(CFunctions::JOIN_NETWORK, testKey(3), "", 0, 0, 0, 1700000002);
    join.network = "te\x1b[2Jst";
    join.time = "17\n00";
    join.hash = CFunctions().getRecordHash(join);
    join.sig.clear();
    Block second = makeBlock(200, &first, k9, {join, reward});
    second.signature = std::string(128, '0');
    PutOptions o;
    o.first = true;
    ASSERT_TRUE(putBlock(first, o));
    ASSERT_TRUE(putBlock(second));

    const std::string out = captureStdout([&] { scan("", true); });
    const std::string k9s = k9.pub.substr(0, 8);
    const std::string expected =
        "\nBlock 1 \n"
        "  previous block: -1\n"
        "  number: 100\n"
        "  creator: " +
        k9.pub +
        "\n"
        "        ISSUE     sender: " +
        k9s + " -> " + k9s + " amt: 1 time: 1700000000 net: testnet typ 1   fee 0 " + kGreen + " [HASH_OK]" + kReset +
        kGreen + "    [SIG_OK]" + kReset +
        "\n"
        "        TRANSFER  sender: " +
        k1.pub.substr(0, 8) + " -> " + k2.pub.substr(0, 8) +
        " amt: 1.23457e+06 time: 1700000001 net: testnet typ 2   fee 0.10000000000000001 \n" + kRed +
        "        [HASH_ERROR] " + computed + " == " + std::string(64, '0') + kReset + kRed + "    [SIG_ERROR]" +
        kReset +
        "\n"
        "  hash: " +
        first.hash + " " + kGreen + "    [BLOCK_OK]" + kReset +
        "\n"
        "\nBlock 2 \n"
        "  previous block: 100\n"
        "  number: 200\n"
        "  creator: " +
        k9.pub +
        "\n"
        "        JOIN_NET  sender: " +
        testKey(3).pub.substr(0, 8) + " ->  amt: 0 time: 17?00 net: te?[2Jst typ 0   fee 0 " + kGreen + " [HASH_OK]" +
        kReset + kRed + "    [SIG_ERROR]" + kReset +
        "\n"
        "  hash: " +
        second.hash + " " + kRed + "    [ERROR] block signature is invalid" + kReset + "\n";
    EXPECT_EQ(out, expected);

    // The listing is printed on every verbose scan, not only the first.
    EXPECT_EQ(captureStdout([&] { scan("", true); }), expected);
    EXPECT_EQ(captureStdout([&] { scan("", false); }), "");
}

// The listing is worked out in stretches on several threads; it still comes
// out in walk order.
TEST_F(ChainScanTest, LongListingKeepsWalkOrder) {
    std::vector<Block> blocks;
    for (std::int64_t i = 0; i < 600; ++i) {
        Block b = makeBlock(10 + 2 * i, blocks.empty() ? nullptr : &blocks.back(), testKey(9), {});
        PutOptions o;
        o.first = blocks.empty();
        ASSERT_TRUE(putBlock(b, o));
        blocks.push_back(b);
    }
    std::string expected;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const Block& b = blocks[i];
        expected += "\nBlock " + std::to_string(i + 1) + " \n  previous block: " + std::to_string(b.previous_block_id) +
                    "\n  number: " + std::to_string(b.number) + "\n  creator: " + key(9) + "\n  hash: " + b.hash + " " +
                    kGreen + "    [BLOCK_OK]" + kReset + "\n";
    }
    EXPECT_EQ(captureStdout([&] { scan("", true); }), expected);
}

TEST_F(ChainScanTest, RecordLineNamesEveryTypeAndNothingForAnUnknownOne) {
    const std::vector<std::pair<CFunctions::transaction_types, std::string>> tags = {
        {CFunctions::JOIN_NETWORK, "JOIN_NET"},
        {CFunctions::ISSUE_CURRENCY, "ISSUE   "},
        {CFunctions::TRANSFER_CURRENCY, "TRANSFER"},
        {CFunctions::CARRY_FORWARD, "CARRY_F "},
        {CFunctions::PERIOD_SUMMARY, "SUMMARY "},
        {CFunctions::VOTE, "VOTE    "},
        {CFunctions::HEART_BEAT, "HEART BT"},
        {CFunctions::UPDATE_NAME, "UPD_NAME"},
        {static_cast<CFunctions::transaction_types>(9), ""}};
    for (const auto& [typ, tag] : tags) {
        Record r;
        r.typ = typ;
        r.sndkey = "ABC";
        std::string line = CChainListing::recordLine(r);
        EXPECT_EQ(line.substr(0, 8 + tag.size() + 17), "        " + tag + "  sender: ABC -> ") << static_cast<int>(typ);
        EXPECT_NE(line.find(" typ " + std::to_string(static_cast<int>(typ)) + "   fee 0 "), std::string::npos);
    }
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
    captureStdout([&] { scan("", true); });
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
    CChainListing::scanChain(f, key(1), std::cout);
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

// ---------------------------------------------------------------------------
// Legacy block files

TEST_F(ChainScanTest, LegacyBlockFileIsWrittenWholeAndReadBack) {
    const TestKey& k3 = testKey(3);
    Block first =
        makeBlock(100, nullptr, testKey(9),
                  {rec(CFunctions::JOIN_NETWORK, 3, "", 0), issue(key(9), 5), rec(CFunctions::JOIN_NETWORK, 4, "", 0)});
    Record join = rec(CFunctions::JOIN_NETWORK, 5, "", 0);
    Block second = makeBlock(200, &first, testKey(9), {join, issue(key(9), 0.5)});
    second.time.clear();  // taken from the first record when read

    CFunctions writer;
    ASSERT_EQ(CLegacyBlockFile(writer).addToBlockFile(first), 0);
    ASSERT_EQ(CLegacyBlockFile(writer).addToBlockFile(second), 0);
    EXPECT_EQ(writer.lastScannedBlock.hash, second.hash);
    const std::string name = CLegacyBlockFile::currentBlockFileName();
    ASSERT_EQ(name.size(), 14u);
    EXPECT_EQ(name.substr(0, 6), "block_");
    EXPECT_EQ(testsupport::slurp(name), CFunctions().blockJSON(first) + CFunctions().blockJSON(second));
    // Text that is not a block, and an unfinished block at the end, are passed over.
    std::ofstream(name, std::ios::app) << "not a block\n{\"block\":{\"number\":\"300\"";

    ASSERT_TRUE(CWallet::write(k3.priv, k3.pub));
    CFunctions reader;
    reader.lastScannedBlock.previous_block_hash = "earlier";
    const std::string out =
        captureStdout([&] { EXPECT_EQ(CChainListing::parseBlockFile(reader, key(6), std::cout), 0); });
    EXPECT_TRUE(reader.queriedJoined);  // the wallet's key, not the one passed
    EXPECT_DOUBLE_EQ(reader.memberCount, 3);
    EXPECT_DOUBLE_EQ(reader.totalIssued, 5.5);
    EXPECT_EQ(CSelector::getUsers(), (std::vector<std::string>{key(3), key(4), key(5)}));
    EXPECT_EQ(CChain::getLatestBlock(), 200);
    const Block& b = reader.lastScannedBlock;
    EXPECT_EQ(b.number, 200);
    EXPECT_EQ(b.hash, second.hash);
    EXPECT_EQ(b.signature, second.signature);
    EXPECT_EQ(b.creator_key, key(9));
    EXPECT_EQ(b.network, "testnet");
    EXPECT_EQ(b.time, join.time);
    EXPECT_EQ(b.previous_block_hash, "earlier");
    ASSERT_EQ(b.records.size(), 2u);
    EXPECT_EQ(b.records[0].hash, join.hash);

    const std::string expectedTail = "    Block 200 creator: " + key(9) + "\n" +
                                     CChainListing::recordLine(second.records[0]) +
                                     CChainListing::recordLine(second.records[1]) + "    Validation [n/a] \n    Hash " +
                                     second.hash + " prev earlier\n";
    EXPECT_EQ(out.substr(0, 23), "    Block 100 creator: ");
    ASSERT_GE(out.size(), expectedTail.size());
    EXPECT_EQ(out.substr(out.size() - expectedTail.size()), expectedTail);

    EXPECT_NE(testsupport::slurp(CFileLogger::currentLogFileName())
                  .find(" WARNING: CALLING DEPRICATED FUNCTION parseBlockFile() \n"),
              std::string::npos);
}

TEST_F(ChainScanTest, LegacyBlocksReadTheSameWhereverTheLinesBreak) {
    // The reader joins the lines without their line ends, so blocks that
    // share a line, or a block spread over many, read as the same blocks.
    Block first = makeBlock(100, nullptr, testKey(9), {rec(CFunctions::JOIN_NETWORK, 3, "", 0), issue(key(9), 5)});
    Block second = makeBlock(200, &first, testKey(9), {rec(CFunctions::JOIN_NETWORK, 4, "", 0), issue(key(9), 0.5)});
    Block third = makeBlock(300, &second, testKey(9), {rec(CFunctions::JOIN_NETWORK, 3, "", 0)});
    std::string text = CFunctions().blockJSON(first) + CFunctions().blockJSON(second) + CFunctions().blockJSON(third);
    text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
    text = "before any block " + text + "{\"block\":{\"number\":\"400\"";  // the last block is unfinished

    for (std::size_t every : {std::size_t(1), std::size_t(2), std::size_t(7), std::size_t(300), text.size()}) {
        std::string lines;
        for (std::size_t i = 0; i < text.size(); ++i) {
            lines += text[i];
            if ((i + 1) % every == 0) lines += '\n';
        }
        testsupport::spit(CLegacyBlockFile::currentBlockFileName(), lines);
        CSelector::clearUsers();
        CChain::setLatestBlock(Block());
        CFunctions f;
        EXPECT_EQ(CLegacyBlockFile(f).parseBlockFile(key(1)), 0);
        EXPECT_DOUBLE_EQ(f.memberCount, 3) << "a line break every " << every;
        EXPECT_DOUBLE_EQ(f.totalIssued, 5.5) << every;
        EXPECT_FALSE(f.queriedJoined) << every;
        EXPECT_EQ(f.lastScannedBlock.hash, third.hash) << every;
        ASSERT_EQ(f.lastScannedBlock.records.size(), 1u) << every;
        EXPECT_EQ(f.lastScannedBlock.records[0].hash, third.records[0].hash) << every;
        EXPECT_EQ(CSelector::getUsers(), (std::vector<std::string>{key(3), key(4)})) << every;
        EXPECT_EQ(CChain::getLatestBlock(), 300) << every;
    }
}

TEST_F(ChainScanTest, LegacyReaderWithoutFileYieldsNoBlocks) {
    CFunctions f;
    f.totalIssued = 4;
    f.memberCount = 2;
    EXPECT_EQ(captureStdout([&] { EXPECT_EQ(CChainListing::parseBlockFile(f, key(1), std::cout), 0); }), "");
    EXPECT_EQ(f.totalIssued, 0);
    EXPECT_EQ(f.memberCount, 0);
    EXPECT_EQ(f.lastScannedBlock.number, -1);
}

TEST_F(ChainScanTest, BlockFileNameUsesTheLocalYear) {
    std::tm tm{};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 5;
    tm.tm_mday = 15;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    EXPECT_EQ(CLegacyBlockFile::blockFileName(std::mktime(&tm)), "block_2024.dat");
}

// ---------------------------------------------------------------------------
// Removing the node's files

void touch(const std::string& name) { std::ofstream(name) << "x"; }

TEST_F(ChainScanTest, DeleteAllRemovesOnlyTheNodesFiles) {
    for (const char* name : {"block_2023.dat", "block_2024.dat", "queue.dat", "chain.index", "peers.dat",
                             "block_20245.dat", "block_abcd.dat", "xblock_2024.dat", "block_2024.dat.bak"})
        touch(name);
    fs::create_directory("block_2022.dat");
    fs::create_symlink("peers.dat", "block_2021.dat");
    fs::create_directory("sub");
    touch("sub/block_2020.dat");

    std::string error = "stale";
    EXPECT_TRUE(CNodeFiles::DeleteAll(error));
    EXPECT_EQ(error, "");
    for (const char* gone : {"block_2023.dat", "block_2024.dat", "queue.dat", "chain.index"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
    for (const char* kept : {"peers.dat", "block_20245.dat", "block_abcd.dat", "xblock_2024.dat", "block_2024.dat.bak",
                             "block_2022.dat", "block_2021.dat", "sub/block_2020.dat"})
        EXPECT_TRUE(fs::exists(fs::symlink_status(kept))) << kept;
    // Nothing left to remove is no failure.
    EXPECT_TRUE(CNodeFiles::DeleteAll());
}

TEST_F(ChainScanTest, DeleteAllReportsWhatItCouldNotRemoveAndRemovesTheRest) {
    touch("block_2024.dat");
    touch("chain.index");
    fs::create_directory("queue.dat");
    touch("queue.dat/inside");
    std::string error;
    EXPECT_FALSE(CNodeFiles::DeleteAll(error));
    EXPECT_NE(error.find("queue.dat"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists("block_2024.dat"));
    EXPECT_FALSE(fs::exists("chain.index"));
    EXPECT_TRUE(fs::exists("queue.dat/inside"));
}

}  // namespace
