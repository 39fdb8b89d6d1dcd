// The best-chain rebuild over stored branches, fork variants and the
// reorganisation record; and rebuilds killed at random moments, after which
// the tip must be the end of the longest valid branch.
#include "chain/store/blockdb.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "chain/chaincaches.h"
#include "chain/chainvalidator.h"
#include "chain/rebuildcache.h"
#include "chain/replay/ledgerstate.h"
#include "chain/scanwalk.h"
#include "chain/chainscan.h"
#include "chain/rules/selector.h"
#include "chain/store/storekeys.h"
#include "ledger/ecdsacrypto.h"
#include "ledger/filelogger.h"
#include "support/chainfixture.h"
#include "support/childtest.h"

using namespace chaintest;

namespace {

class RebuildTest : public LoneCreatorChainTest {
protected:
    // Children of `from` at numbers, each the parent of the next, all of
    // one tag, stored under their hashes alone.
    std::vector<Block> branch(const Block& from, std::vector<std::int64_t> numbers, int tag) {
        std::vector<Block> out;
        const Block* parent = &from;
        for (std::int64_t n : numbers) {
            out.push_back(child(*parent, n, tag));
            storeOnly(out.back());
            parent = &out.back();
        }
        return out;
    }
    std::string logText() { return testsupport::slurp(CFileLogger::currentLogFileName()); }
    // The rebuild of a process that has just opened the store: every cache
    // of the chain dropped first, so it replays the whole chain.
    std::int64_t coldRebuild() {
        CBlockDB::closeDatabase();
        clearChainCaches();
        return db.rebuildBestChainIndex();
    }
    CBlockDB db;
};

}  // namespace

TEST_F(RebuildTest, NothingToBuild) {
    EXPECT_EQ(db.rebuildBestChainIndex(), -1);  // no first block number
    db.setFirstBlockId(5);
    auto before = storeDump();
    EXPECT_EQ(db.rebuildBestChainIndex(), -1);  // no stored block
    EXPECT_EQ(storeDump(), before);
}

TEST_F(RebuildTest, ExtensionMovesTheTipAndRecordsIt) {
    Block g = genesis();
    Block c = child(g, base + 3);
    storeOnly(c);
    EXPECT_EQ(db.getLatestBlockId(), base);
    EXPECT_EQ(db.rebuildBestChainIndex(), base + 3);
    EXPECT_EQ(db.getLatestBlockId(), base + 3);
    EXPECT_EQ(db.getLatestBlockHash(), c.hash);
    EXPECT_EQ(db.getNextBlock(g).hash, c.hash);
    auto info = db.getLastReorgInfo();
    EXPECT_EQ(info.previous_block, base);
    EXPECT_EQ(info.previous_hash, g.hash);
    EXPECT_EQ(info.new_block, base + 3);
    EXPECT_EQ(info.new_hash, c.hash);
    EXPECT_EQ(info.reason, "best chain index rebuilt");
    EXPECT_NE(logText().find("Chain reorg: " + std::to_string(base) + " " + g.hash + " -> " + std::to_string(base + 3) +
                             " " + c.hash + "\n"),
              std::string::npos);
    EXPECT_TRUE(checkStoreInvariants().empty());
}

TEST(BranchRule, LengthThenTipThenVariant) {
    Block a, b;
    a.number = 10;
    a.hash = "aa";
    b.number = 10;
    b.hash = "bb";
    b.records.resize(1);
    using Map = std::unordered_map<std::string, std::int64_t>;
    struct Row {
        Map lengths, tips;
        bool aOverB;
    };
    const std::vector<Row> rows = {
        {{{"aa", 3}, {"bb", 2}}, {{"aa", 12}, {"bb", 40}}, true},   // longer wins
        {{{"aa", 2}, {"bb", 2}}, {{"aa", 12}, {"bb", 40}}, false},  // then the higher tip
        {{{"aa", 2}, {"bb", 2}}, {{"aa", 12}, {"bb", 12}}, false},  // then more records
        {{}, {}, false},  // no entries: length 1, tip the own number; b has more records
    };
    for (const Row& row : rows) EXPECT_EQ(CBlockDB::preferChainChild(a, b, row.lengths, row.tips), row.aOverB);
    b.records.clear();
    EXPECT_TRUE(CBlockDB::preferChainChild(a, b, {}, {}));  // equal records: the smaller hash
    EXPECT_FALSE(CBlockDB::preferChainChild(b, a, {}, {}));
    EXPECT_TRUE(CBlockDB::preferChainChild(b, Block(), {}, {}));  // against no block
}

TEST_F(RebuildTest, BranchPreference) {
    Block g = genesis();
    // Three blocks beat two, even when the two end higher.
    auto longer = branch(g, {base + 1, base + 2, base + 3}, 1);
    auto higher = branch(g, {base + 10, base + 20}, 2);
    EXPECT_EQ(db.rebuildBestChainIndex(), base + 3);
    EXPECT_EQ(db.getLatestBlockHash(), longer.back().hash);
    // Equal lengths: the higher end wins.
    auto equalHigh = branch(higher.back(), {base + 30}, 3);
    EXPECT_EQ(db.rebuildBestChainIndex(), base + 30);
    // Equal lengths and ends: more records in the first block of the branch.
    Block rich = child(g, base + 1, 4, 2);
    storeOnly(rich);
    auto richTail = branch(rich, {base + 2, base + 30}, 4);
    EXPECT_EQ(db.rebuildBestChainIndex(), base + 30);
    EXPECT_EQ(db.getNextBlock(g).hash, rich.hash);
    EXPECT_TRUE(checkStoreInvariants().empty());
}

TEST_F(RebuildTest, InvalidLongerBranchDoesNotPullTheTipBack) {
    Block g = genesis();
    auto good = branch(g, {base + 5, base + 6, base + 7}, 1);
    EXPECT_EQ(db.rebuildBestChainIndex(), base + 7);
    // A longer branch off the first block whose second block overspends.
    Block b1 = child(g, base + 1, 9);
    storeOnly(b1);
    Block bad = makeBlock(base + 2, &b1, testKey(0),
                          {makeRecord(CFunctions::TRANSFER_CURRENCY, testKey(0), testKey(1).pub, 500, 0, 1, 1)});
    storeOnly(bad);
    auto tail = branch(bad, {base + 3, base + 4, base + 8, base + 9}, 9);
    EXPECT_EQ(db.rebuildBestChainIndex(), base + 7);
    EXPECT_EQ(db.getLatestBlockHash(), good.back().hash);
    // The trimmed block keeps no index entry pointing at it.
    EXPECT_NE(db.getNextBlock(g).hash, b1.hash);
    EXPECT_TRUE(checkStoreInvariants().empty());
}

// Two first blocks at the first number: the branch rule chooses between them
// as between any two children, whichever the store lists first.
TEST_F(RebuildTest, TheBranchRuleChoosesBetweenFirstBlocks) {
    for (bool longerOnTheCanonical : {true, false}) {
        SCOPED_TRACE(longerOnTheCanonical);
        ScopedStoreDir fresh("varnel-roots");
        clearChainCaches();
        Block g1 = genesis();
        Block g2 =
            makeBlock(base, nullptr, testKey(0),
                      {makeRecord(CFunctions::JOIN_NETWORK, testKey(0), "", 0, 0, 0, base * 15 + 1, "zero"),
                       makeRecord(CFunctions::ISSUE_CURRENCY, testKey(0), testKey(0).pub, 1, 0, 0, base * 15 + 1)});
        storeOnly(g2);
        auto a = branch(g1,
                        longerOnTheCanonical ? std::vector<std::int64_t>{base + 1, base + 2, base + 3}
                                             : std::vector<std::int64_t>{base + 1, base + 2},
                        1);
        auto b = branch(g2,
                        longerOnTheCanonical ? std::vector<std::int64_t>{base + 4, base + 5}
                                             : std::vector<std::int64_t>{base + 4, base + 5, base + 6},
                        2);
        const Block& longer = longerOnTheCanonical ? a.back() : b.back();
        EXPECT_EQ(db.rebuildBestChainIndex(), longer.number);
        EXPECT_EQ(db.getLatestBlockHash(), longer.hash);
        EXPECT_EQ(db.getBlock(base).hash, longerOnTheCanonical ? g1.hash : g2.hash);
        EXPECT_TRUE(checkStoreInvariants().empty());
    }
}

TEST_F(RebuildTest, ARefusedFirstBlockLeavesTheOtherFirstBlocks) {
    Block g1 = genesis();
    auto good = branch(g1, {base + 1, base + 2}, 1);
    // A longer branch from a second first block that the rules refuse: its
    // reward is signed by another key.
    Record forged = makeRecord(CFunctions::ISSUE_CURRENCY, testKey(0), testKey(0).pub, 1, 0, 0, base * 15 + 7);
    forged.sig.clear();
    CECDSACrypto().SignMessage(testKey(1).priv, forged.hash, forged.sig);
    Block g2 =
        makeBlock(base, nullptr, testKey(0),
                  {makeRecord(CFunctions::JOIN_NETWORK, testKey(0), "", 0, 0, 0, base * 15 + 7, "zero"), forged});
    storeOnly(g2);
    branch(g2, {base + 3, base + 4, base + 5, base + 6}, 2);
    EXPECT_EQ(db.rebuildBestChainIndex(), base + 2);
    EXPECT_EQ(db.getLatestBlockHash(), good.back().hash);
    EXPECT_EQ(db.getBlock(base).hash, g1.hash);
    EXPECT_TRUE(checkStoreInvariants().empty());
}

TEST_F(RebuildTest, SecondRebuildChangesNothing) {
    Block g = genesis();
    branch(g, {base + 1, base + 2}, 1);
    ASSERT_EQ(db.rebuildBestChainIndex(), base + 2);
    auto before = storeDump();
    auto info = db.getLastReorgInfo();
    CBlockDB::closeDatabase();  // forget every memo: a real second run
    EXPECT_EQ(db.rebuildBestChainIndex(), base + 2);
    EXPECT_EQ(storeDump(), before);
    EXPECT_EQ(db.rebuildBestChainIndex(), base + 2);
    EXPECT_EQ(storeDump(), before);
    EXPECT_EQ(db.getLastReorgInfo().time, info.time);
}

// A rebuild that replays the whole chain leaves the ledger replay of it for
// the next store: the ledger figures at the tip and at the selection
// boundaries are those of a walk of the store, before and after a branch
// off the middle takes over, and the next tip is judged alike.
TEST_F(RebuildTest, TheLedgerReplayLeftByARebuildIsThatOfAWalk) {
    Block g = genesis();
    std::vector<std::int64_t> numbers;
    for (std::int64_t n = base + 1; n <= base + 330; ++n) numbers.push_back(n + (n % 7 == 0 ? 1000 : 0));
    std::sort(numbers.begin(), numbers.end());
    const std::vector<Block> chain = branch(g, numbers, 1);
    auto figures = [&](std::int64_t limit) { return ledgerFigures(db, limit); };
    for (int round = 0; round < 2; ++round) {
        const std::int64_t tip = coldRebuild();
        const std::int64_t first = db.getFirstBlockId();
        const std::vector<std::int64_t> limits = {tip, CSelector::getSelectionBoundaryBlock(tip + 1, first),
                                                  CSelector::getSelectionBoundaryBlock(tip + 250, first)};
        std::vector<std::string> kept;
        for (std::int64_t limit : limits) kept.push_back(figures(limit));
        CLedgerState::clearCache();
        for (std::size_t i = 0; i < limits.size(); ++i) EXPECT_EQ(kept[i], figures(limits[i])) << limits[i];
        // A longer branch from the middle for the second round.
        if (round == 0) {
            std::vector<std::int64_t> longer;
            for (std::int64_t n = chain[150].number + 1; n <= tip + 5; n += 3) longer.push_back(n);
            branch(chain[150], longer, 2);
        }
    }
    CBlockDB::closeDatabase();
    CLedgerState::clearCache();
    const std::int64_t tip = db.rebuildBestChainIndex();
    const Block next = child(db.getBlock(tip), tip + 1, 3);
    std::string keptReason, walkReason;
    const bool keptVerdict = CChainValidator::validateBlockForStorage(db, next, keptReason);
    CLedgerState::clearCache();
    CChainValidator::clearCache();
    EXPECT_EQ(keptVerdict, CChainValidator::validateBlockForStorage(db, next, walkReason));
    EXPECT_EQ(keptReason, walkReason);
    EXPECT_TRUE(keptVerdict) << keptReason;
}

// A rebuild that replays the whole chain also leaves the node-status scan's
// walk of it: the blocks, keys, credits and carry-forward rule set are those
// of a walk of the store, with a block stored past the tip that the rebuild
// refused, before and after a branch off the middle takes over.
TEST_F(RebuildTest, TheScanWalkLeftByARebuildIsThatOfAWalk) {
    Block g = genesis();
    std::vector<Block> chain;
    chain.reserve(120);  // `parent` points into it
    const Block* parent = &g;
    for (std::int64_t i = 1; i <= 120; ++i) {
        const std::int64_t number = base + i + (i > 60 ? 40 : 0);  // one gap of slots
        Block b = child(*parent, number, 1, i % 5 == 0 ? 2 : 0);
        if (i % 11 == 0) {
            // Transfers to another key: the scan credits them to its index.
            b.records.push_back(makeRecord(CFunctions::TRANSFER_CURRENCY, testKey(0), testKey(1).pub, 0.25, 0.125,
                                           i / 11, number * 15 + 7));
            b = makeBlock(number, parent, testKey(0), b.records);
        }
        storeOnly(b);
        chain.push_back(b);
        parent = &chain.back();
    }
    // Stored on the tip by a creator that is not selected: refused by the rebuild.
    Block refused = makeBlock(chain.back().number + 1, &chain.back(), testKey(5),
                              {makeRecord(CFunctions::ISSUE_CURRENCY, testKey(5), testKey(5).pub, 1, 0, 0, 1)});
    storeOnly(refused);
    auto figures = [](const scanwalk::Walk& w) {
        std::ostringstream out;
        out << w.latest << " " << w.frozenAt << " " << w.snapshotWithoutLatest << " " << w.lastBlock.hash << " |";
        for (std::int64_t n : w.numbers) out << " " << n;
        out << " |";
        for (const std::string& k : w.keys) out << " " << k;
        out << " |";
        for (const auto& c : w.credits) out << " " << c.block << ":" << c.key << ":" << c.amount;
        out << " |";
        for (std::size_t k = 0; k < w.ruleHistory.size(); ++k) {
            out << " " << w.ruleBalance[k];
            for (const auto& [n, v] : w.ruleHistory[k]) out << " " << n << "=" << v;
        }
        out << " | " << w.creditedCarryForwardKeys.size() << " " << w.ruleCarryForwardKeys.size();
        return out.str();
    };
    for (int round = 0; round < 2; ++round) {
        const std::int64_t tip = coldRebuild();
        ASSERT_EQ(tip, round == 0 ? chain.back().number : chain.back().number + 5);
        CLockGuard lock(CChainScan::scanLock());
        ASSERT_NE(scanwalk::keptWalk().find(CBlockDB::generation()), nullptr) << "the rebuild left no walk";
        const std::string kept = figures(*scanwalk::currentWalk(db, nullptr));
        CChainScan::clearCache();
        const std::string walked = figures(*scanwalk::currentWalk(db, nullptr));
        EXPECT_EQ(kept, walked);
        // The walk goes on into the refused block, which links to the tip.
        const std::int64_t last = round == 0 ? refused.number : tip;
        EXPECT_NE(walked.find(" " + std::to_string(last) + " |"), std::string::npos) << walked.substr(0, 300);
        // A longer branch from the middle for the second round.
        if (round == 0) {
            std::vector<std::int64_t> longer;
            for (std::int64_t n = chain[60].number + 1; n <= tip + 5; ++n) longer.push_back(n);
            branch(chain[60], longer, 2);
        }
    }
}

TEST_F(RebuildTest, RebuiltIndexesAreExactlyTheChain) {
    Block g = genesis();
    auto chain = branch(g, {base + 1, base + 2, base + 4}, 1);
    // Stale index entries of an old layout disappear; canonical entries of
    // numbers off the chain stay.
    writeRaw({{storekeys::nextBlockIdKey(77), "78"},
              {CBlockDB::nextHashKey("feed"), "beef"},
              {CBlockDB::canonicalHashKey(base + 3), "ab"}});
    ASSERT_EQ(db.rebuildBestChainIndex(), base + 4);
    auto dump = storeDump();
    std::vector<std::string> nexts;
    for (const auto& [k, v] : dump)
        if (k.rfind("next", 0) == 0) nexts.push_back(k + "=" + v);
    std::vector<std::string> want;
    std::vector<Block> all{g, chain[0], chain[1], chain[2]};
    for (size_t i = 0; i + 1 < all.size(); ++i) {
        want.push_back(CBlockDB::nextHashKey(all[i].hash) + "=" + all[i + 1].hash);
        want.push_back(storekeys::nextBlockIdKey(all[i].number) + "=" + std::to_string(all[i + 1].number));
    }
    std::sort(want.begin(), want.end());
    std::sort(nexts.begin(), nexts.end());
    EXPECT_EQ(nexts, want);
    EXPECT_EQ(dump[CBlockDB::canonicalHashKey(base + 3)], "ab");
    EXPECT_EQ(dump[CBlockDB::chainMetaKey("connected_latest")], std::to_string(base + 4));
    CFunctions f;
    for (const Block& b : all) {
        EXPECT_EQ(dump[CBlockDB::canonicalHashKey(b.number)], b.hash);
        EXPECT_EQ(dump[storekeys::canonicalBlockKey(b.number)], f.blockJSON(b));
        EXPECT_EQ(dump[CBlockDB::blockHashKey(b.hash)], f.blockJSON(b));
    }
}

TEST_F(RebuildTest, ForkVariantsAndCount) {
    Block g = genesis();
    Block a = child(g, base + 40, 1), b = child(g, base + 40, 2);
    Block c = child(a, base + 70, 1), d = child(a, base + 70, 2);
    for (const Block& x : {a, b, c, d}) storeOnly(x);
    ASSERT_EQ(db.rebuildBestChainIndex(), base + 70);
    EXPECT_EQ(db.getForkVariantCount(), 2);
    auto all = db.getForkVariants(0);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].block_id, base + 70);
    EXPECT_TRUE(all[0].canonical);
    EXPECT_FALSE(all[1].canonical);
    EXPECT_EQ(all[2].block_id, base + 40);
    auto one = db.getForkVariants(1);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].hash, db.getLatestBlockHash());
}

TEST_F(RebuildTest, NoCapOnTheChainLength) {
    // 20010 valid blocks: the hashes are made in order, the signatures in
    // parallel (a signature covers no other block), and verified once ahead
    // so the rebuild's checks are served from the verification cache.
    const int n = 20010;
    std::vector<Block> blocks(n);
    CFunctions f;
    blocks[0] = makeBlock(base, nullptr, testKey(0),
                          {makeRecord(CFunctions::JOIN_NETWORK, testKey(0), "", 0, 0, 0, base * 15, "zero")});
    for (int i = 1; i < n; ++i) {
        Block& b = blocks[i];
        b.network = "testnet";
        b.number = base + i;
        b.time = std::to_string(b.number * 15);
        b.previous_block_id = blocks[i - 1].number;
        b.previous_block_hash = blocks[i - 1].hash;
        b.creator_key = testKey(0).pub;
        b.hash = f.getBlockHash(b);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            CECDSACrypto c;
            for (int i = 1 + t; i < n; i += 8) {
                c.SignMessage(testKey(0).priv, blocks[i].hash, blocks[i].signature);
                c.VerifyMessageCompressed(blocks[i].hash, blocks[i].signature, testKey(0).pub);
            }
        });
    }
    for (auto& th : threads) th.join();
    PutOptions o;
    o.first = true;
    ASSERT_TRUE(putBlock(blocks[0], o));
    for (int i = 1; i < n; ++i) storeOnly(blocks[i]);
    EXPECT_EQ(db.rebuildBestChainIndex(), base + n - 1);
    EXPECT_EQ(db.getLatestBlockHash(), blocks.back().hash);
}

TEST_F(RebuildTest, ManyInvalidBranchesCannotPullTheTipBack) {
    Block g = genesis();
    auto good = branch(g, {base + 5, base + 6, base + 7}, 1);
    // Forty longer branches, each invalid at its second block.
    for (int i = 0; i < 40; ++i) {
        Block b1 = child(g, base + 1, 100 + i);
        storeOnly(b1);
        Block bad = makeBlock(base + 2, &b1, testKey(0),
                              {makeRecord(CFunctions::TRANSFER_CURRENCY, testKey(0), testKey(1).pub, 500, 0, 1, i)});
        storeOnly(bad);
        branch(bad, {base + 3, base + 4, base + 8}, 100 + i);
    }
    EXPECT_EQ(db.rebuildBestChainIndex(), base + 7);
    EXPECT_EQ(db.getLatestBlockHash(), good.back().hash);
    EXPECT_TRUE(checkStoreInvariants().empty());
}

TEST_F(RebuildTest, AReplayedBlockRewrittenUnderBothItsKeysIsValidatedAgain) {
    // The main chain G A1 A2, then the longer S1 S2 S3 taken: S2 was replayed
    // from its only copy, under its hash. Its text rewritten at once under
    // that key and under its number's key, which the listing now takes, with
    // a changed record: the kept replay of S2 no longer holds, and S2 is
    // refused as a rebuild from nothing refuses it.
    Block g = genesis();
    const auto main = branch(g, {base + 1, base + 2}, 1);
    ASSERT_EQ(db.rebuildBestChainIndex(), base + 2);
    const auto side = branch(g, {base + 3, base + 4, base + 5}, 2);
    ASSERT_EQ(db.rebuildBestChainIndex(), base + 5);
    Block damaged = side[1];
    damaged.records.front().amt = 0.5;
    const std::string text = CFunctions().blockJSON(damaged);
    writeRaw({{storekeys::canonicalBlockKey(side[1].number), text}, {CBlockDB::blockHashKey(side[1].hash), text}});
    const std::int64_t kept = db.rebuildBestChainIndex();
    EXPECT_EQ(kept, base + 2);
    const auto store = storeDump();
    clearChainCaches();
    EXPECT_EQ(db.rebuildBestChainIndex(), kept);
    EXPECT_EQ(storeDump(), store);
}

TEST_F(RebuildTest, BlocksOnTheWrittenTipRefusedOrStoredMatchAFreshRebuild) {
    // Blocks stored by block storage on the written tip (under their hash
    // first, then their number's key), a child of the tip that the rules
    // refuse, then valid blocks again: every rebuild equals one from nothing.
    Block tip = genesis();
    ASSERT_EQ(db.rebuildBestChainIndex(), base);
    auto checkFresh = [&](std::int64_t want) {
        const auto store = storeDump();
        clearChainCaches();
        EXPECT_EQ(db.rebuildBestChainIndex(), want);
        EXPECT_EQ(storeDump(), store);
    };
    for (int i = 0; i < 3; ++i) {
        const Block next = child(tip, tip.number + 1);
        ASSERT_TRUE(db.AddBlock(next));
        ASSERT_EQ(db.rebuildBestChainIndex(), next.number);
        tip = next;
    }
    checkFresh(tip.number);
    const Block overspent = makeBlock(
        tip.number + 1, &tip, testKey(0),
        {makeRecord(CFunctions::ISSUE_CURRENCY, testKey(0), testKey(0).pub, 1, 0, 0, (tip.number + 1) * 15),
         makeRecord(CFunctions::TRANSFER_CURRENCY, testKey(0), testKey(1).pub, 5000, 0, 1, (tip.number + 1) * 15 + 1)});
    storeOnly(overspent);
    EXPECT_EQ(db.rebuildBestChainIndex(), tip.number);
    checkFresh(tip.number);
    for (int i = 0; i < 2; ++i) {
        const Block next = child(tip, tip.number + 2, 3);
        ASSERT_TRUE(db.AddBlock(next));
        ASSERT_EQ(db.rebuildBestChainIndex(), next.number);
        tip = next;
    }
    checkFresh(tip.number);
}

TEST_F(RebuildTest, AHandedRunIsNeitherParsedNorCheckedAgainUnlessAKeyWasRewritten) {
    // Runs stored as a pull stores them: the rebuild after each takes the
    // blocks block storage handed over, parsing none of their texts and
    // checking none of their forms again, except for a block one of whose
    // keys was written again after the hand-over; the result is a rebuild's
    // from nothing.
    Block tip = genesis();
    ASSERT_EQ(db.rebuildBestChainIndex(), base);
    auto runOn = [&](Block& from, int count) {
        std::vector<Block> run;
        for (int i = 0; i < count; ++i) {
            run.push_back(child(from, from.number + 1 + i % 2));
            from = run.back();
        }
        for (CBlockDB::add_result r : addBlocksReadFromTexts(run)) EXPECT_EQ(r, CBlockDB::add_result::stored);
        return run;
    };
    auto checkFresh = [&](std::int64_t want) {
        const auto store = storeDump();
        clearChainCaches();
        EXPECT_EQ(db.rebuildBestChainIndex(), want);
        EXPECT_EQ(storeDump(), store);
    };
    runOn(tip, 30);
    bestchain::RebuildWork before = bestchain::rebuildWork();
    ASSERT_EQ(db.rebuildBestChainIndex(), tip.number);
    bestchain::RebuildWork after = bestchain::rebuildWork();
    EXPECT_EQ(after.textsParsed - before.textsParsed, 0u);
    EXPECT_EQ(after.formCheckedAppends - before.formCheckedAppends, 30u);
    // Taken as one unit, with no key of it compared.
    EXPECT_EQ(after.runBlocksTaken - before.runBlocksTaken, 30u);
    EXPECT_EQ(after.runBlocksUncompared - before.runBlocksUncompared, 30u);

    // The number key of one block written again with another text of it (a
    // line break more), the hash key of another damaged: each is parsed.
    const std::vector<Block> run = runOn(tip, 6);
    const Block& rewritten = run[2];
    Block damaged = run[4];
    damaged.records.front().amt = 0.5;
    CFunctions f;
    writeRaw({{storekeys::canonicalBlockKey(rewritten.number), f.blockJSON(rewritten) + "\n"},
              {CBlockDB::blockHashKey(damaged.hash), f.blockJSON(damaged)}});
    before = bestchain::rebuildWork();
    const std::int64_t kept = db.rebuildBestChainIndex();
    after = bestchain::rebuildWork();
    EXPECT_EQ(kept, tip.number);  // the listing takes the intact number copy of the damaged block
    EXPECT_EQ(after.textsParsed - before.textsParsed, 2u);
    EXPECT_EQ(after.formCheckedAppends - before.formCheckedAppends, 5u);
    // Written again after the hand-over: taken key by key.
    EXPECT_EQ(after.runBlocksTaken - before.runBlocksTaken, 0u);
    // The rewritten copy was taken back to the block's text form.
    EXPECT_EQ(storeDump()[storekeys::canonicalBlockKey(rewritten.number)], f.blockJSON(rewritten));
    checkFresh(kept);

    // Damaged where the listing takes it: the block is refused as a rebuild
    // from nothing refuses it.
    const std::vector<Block> more = runOn(tip, 3);
    writeRaw({{storekeys::canonicalBlockKey(more[0].number), f.blockJSON([&] {
                   Block d = more[0];
                   d.records.front().amt = 0.5;
                   return d;
               }())}});
    const std::int64_t refused = db.rebuildBestChainIndex();
    EXPECT_EQ(refused, run.back().number);
    checkFresh(refused);
}

TEST_F(RebuildTest, RunsTakenAsOneUnitMatchAColdRebuild) {
    // Pulled runs met by the next rebuild, each case in a store of its own:
    // the rebuild takes a run as one unit where it can (and then compares
    // none of its keys when it plainly extends the written chain), key by
    // key from the first block where it cannot; either way its tip and every
    // key of the store are a cold rebuild's, also after the hash keys of
    // the blocks it met are deleted (which only a view that knows their
    // number's copies follows).
    std::vector<Block> stored;  // the blocks runOn stored
    auto runOn = [&](Block& from, int count, int step) {
        std::vector<Block> run;
        for (int i = 0; i < count; ++i) {
            run.push_back(child(from, from.number + step));
            from = run.back();
        }
        stored.insert(stored.end(), run.begin(), run.end());
        for (CBlockDB::add_result r : addBlocksReadFromTexts(run)) EXPECT_EQ(r, CBlockDB::add_result::stored);
        return run;
    };
    struct Case {
        const char* name;
        // Changes rebuilt after, then changes the compared rebuild meets;
        // both move tip to the stored tip.
        std::function<void(Block&tip)> before, changes;
        std::uint64_t taken, uncompared;  // run blocks taken whole, and of them not compared
    };
    const Case cases[] = {
        {"two calls on the written tip", [&](Block& tip) { runOn(tip, 2, 1); },
         [&](Block& tip) {
             runOn(tip, 4, 1);
             runOn(tip, 3, 2);
         },
         7, 7},
        {"a call after a reorganisation",
         [&](Block& tip) {
             // The reorganisation's own index writes, and the call after
             // them, are taken key by key.
             const Block from = tip;
             runOn(tip, 2, 1);
             ASSERT_EQ(db.rebuildBestChainIndex(), tip.number);
             tip = branch(from, {from.number + 1, from.number + 2, from.number + 3}, 7).back();
             ASSERT_EQ(db.rebuildBestChainIndex(), tip.number);
             runOn(tip, 1, 1);
         },
         [&](Block& tip) { runOn(tip, 3, 1); }, 3, 3},
        {"a foreign write between two calls", [&](Block& tip) { runOn(tip, 2, 1); },
         [&](Block& tip) {
             runOn(tip, 2, 1);
             writeRaw({}, {CBlockDB::nextHashKey(genesis().hash)});
             runOn(tip, 2, 1);
         },
         0, 0},
        {"a run's block held already under a legacy key",
         [&](Block& tip) {
             runOn(tip, 1, 1);
             Block ahead = child(child(tip, tip.number + 1), tip.number + 2);
             writeRaw({{"bf_7", CFunctions().blockJSON(ahead)}});
         },
         [&](Block& tip) { runOn(tip, 3, 1); }, 1, 0},
        {"a call beside a child of the tip the rules refused",
         [&](Block& tip) {
             // Taken whole, but chosen over every stored block: its keys
             // are compared.
             storeOnly(makeBlock(
                 tip.number + 1, &tip, testKey(0),
                 {makeRecord(CFunctions::ISSUE_CURRENCY, testKey(0), testKey(0).pub, 1, 0, 0, (tip.number + 1) * 15),
                  makeRecord(CFunctions::TRANSFER_CURRENCY, testKey(0), testKey(1).pub, 5000, 0, 1,
                             (tip.number + 1) * 15 + 1)}));
         },
         [&](Block& tip) { runOn(tip, 3, 1); }, 3, 0},
    };
    for (const Case& c : cases)
        for (bool hashKeysDeleted : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (hashKeysDeleted ? ", hash keys deleted after" : ""));
            ScopedStoreDir fresh("varnel-runs");
            clearChainCaches();
            Block tip = genesis();
            ASSERT_EQ(db.rebuildBestChainIndex(), base);
            c.before(tip);
            ASSERT_EQ(db.rebuildBestChainIndex(), tip.number);
            stored.clear();
            c.changes(tip);
            const bestchain::RebuildWork before = bestchain::rebuildWork();
            EXPECT_EQ(db.rebuildBestChainIndex(), tip.number);
            const bestchain::RebuildWork after = bestchain::rebuildWork();
            EXPECT_EQ(after.runBlocksTaken - before.runBlocksTaken, c.taken);
            EXPECT_EQ(after.runBlocksUncompared - before.runBlocksUncompared, c.uncompared);
            if (hashKeysDeleted) {
                std::vector<std::string> keys;
                for (const Block& b : stored) keys.push_back(CBlockDB::blockHashKey(b.hash));
                writeRaw({}, keys);
                EXPECT_EQ(db.rebuildBestChainIndex(), tip.number);
            }
            const auto store = storeDump();
            EXPECT_EQ(coldRebuild(), tip.number);
            EXPECT_EQ(storeDump(), store);
            EXPECT_TRUE(checkStoreInvariants().empty());
        }
}

// A rebuild that keeps what it learnt between calls gives, after every kind
// of store change, exactly what a rebuild from nothing gives: the same tip
// and the same store, key for key. The same changes run twice, each in a
// store of its own: once with the kept rebuild, once reading afresh each time.
class KeptRebuildTest : public RebuildTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(KeptRebuildTest, MatchesAFreshOneAfterEveryChange) {
    CFunctions f;
    std::mt19937 rng(GetParam());
    // Blocks made once, so that both runs store the same texts.
    const Block g = makeBlock(base, nullptr, testKey(0),
                              {makeRecord(CFunctions::JOIN_NETWORK, testKey(0), "", 0, 0, 0, base * 15, "zero"),
                               makeRecord(CFunctions::ISSUE_CURRENCY, testKey(0), testKey(0).pub, 1, 0, 0, base * 15)});
    std::vector<Block> all{g};
    struct Op {
        enum Kind { kStore, kPut, kRaw, kRun } kind;
        Block block;
        KeyValues puts;
        std::vector<std::string> deletes;
        bool rebuild = true;          // a rebuild follows
        std::vector<Block> run = {};  // kRun: blocks stored in one call, as a pull stores a batch
        // kStore, kRun: the blocks read back from their texts and stored with
        // them, as a pull stores them, so that the store hands them over.
        bool handOver = false;
    };
    // Whether a growth of the main chain is a run of several blocks stored
    // together, and how it is made: drawn apart, so that the other changes
    // stay those of the seed.
    std::mt19937 runs(GetParam() + 1000);
    std::vector<Op> ops;
    std::vector<Block> main{g};
    // Any block but the first, whose loss would end every chain; half the
    // time one of the newest main blocks.
    auto pick = [&]() -> const Block& {
        if (main.size() > 1 && rng() % 2) return main[main.size() - 1 - rng() % std::min<size_t>(8, main.size() - 1)];
        return all.size() < 2 ? all[0] : all[1 + rng() % (all.size() - 1)];
    };
    std::vector<std::pair<int, Op>> repairs;  // due step, change
    for (int step = 0; step < 120; ++step) {
        for (const auto& [due, change] : repairs)
            if (due == step) ops.push_back(change);
        const std::uint32_t roll = rng() % 100;
        if (roll < 45) {
            // The main chain grows.
            main.push_back(child(main.back(), main.back().number + 1 + rng() % 3, 0));
            all.push_back(main.back());
            if (runs() % 3 != 0) {
                ops.push_back({Op::kStore, main.back(), {}, {}});
                ops.back().handOver = runs() % 2 == 0;
            } else {
                // Several blocks on the tip in one call; sometimes a fork off
                // the block before the run's first sits inside the list.
                Op op{Op::kRun, Block(), {}, {}};
                op.handOver = runs() % 3 != 0;
                const Block runParent = main[main.size() - 2];
                op.run.push_back(main.back());
                const std::size_t more = 1 + runs() % 6;
                const std::size_t forkAt = runs() % 2 ? 1 + runs() % more : more + 1;
                for (std::size_t k = 1; k <= more; ++k) {
                    if (k == forkAt && main.size() >= 2) {
                        const Block& parent = main[main.size() - 2];
                        all.push_back(child(parent, parent.number + 1, 500 + step, 1));
                        op.run.push_back(all.back());
                    }
                    main.push_back(child(main.back(), main.back().number + 1 + runs() % 2, 0));
                    all.push_back(main.back());
                    op.run.push_back(main.back());
                }
                // Handed runs meet what may follow a hand-over before the
                // rebuild: more calls, a key of theirs rewritten, or a longer
                // branch from below the run that replaces it.
                const std::uint32_t after = op.handOver ? runs() % 8 : 8;
                const Block rewritten = op.run[runs() % op.run.size()];
                if (after < 5) op.rebuild = false;
                ops.push_back(std::move(op));
                if (after == 0 || after == 1) {
                    // Another text of the same block (a line break more), or
                    // the block damaged until a repair, under one or both of
                    // its keys.
                    Block copy = rewritten;
                    if (after == 1) copy.records.front().amt = 0.5;
                    const std::string text = f.blockJSON(copy) + (after == 0 ? "\n" : "");
                    Op raw{Op::kRaw, Block(), {}, {}};
                    Op repair{Op::kRaw, Block(), {}, {}};
                    const std::uint32_t keys = runs() % 3;
                    if (keys != 1) raw.puts.push_back({CBlockDB::blockHashKey(copy.hash), text});
                    if (keys != 0) raw.puts.push_back({storekeys::canonicalBlockKey(copy.number), text});
                    for (const auto& [key, text] : raw.puts) repair.puts.push_back({key, f.blockJSON(rewritten)});
                    ops.push_back(raw);
                    if (after == 1) repairs.push_back({step + 1 + static_cast<int>(runs() % 4), repair});
                } else if (after == 2 || after == 3) {
                    // A branch from the run's parent one block longer than the
                    // run, stored as a handed run of its own.
                    Op branch{Op::kRun, Block(), {}, {}};
                    branch.handOver = true;
                    branch.rebuild = after == 2;
                    const Block* parent = &runParent;
                    for (std::size_t k = 0; k <= more + 1; ++k) {
                        all.push_back(child(*parent, parent->number + 1, 700 + step, 0));
                        branch.run.push_back(all.back());
                        parent = &all.back();
                    }
                    ops.push_back(std::move(branch));
                } else if (after == 4) {
                    // The next call's blocks on the run's last one.
                    Op next{Op::kRun, Block(), {}, {}};
                    next.handOver = true;
                    for (int k = 0; k < 3; ++k) {
                        main.push_back(child(main.back(), main.back().number + 1, 0));
                        all.push_back(main.back());
                        next.run.push_back(main.back());
                    }
                    ops.push_back(std::move(next));
                }
            }
        } else if (roll < 60) {
            // A valid side branch from somewhere on the main chain, of one to
            // eight blocks, sometimes longer than the main chain.
            const Block* parent = &main[rng() % main.size()];
            const int length = 1 + static_cast<int>(rng() % 8);
            // Sometimes stored at once, with a link of the main chain lost,
            // before the next rebuild.
            const bool together = rng() % 3 == 0;
            for (int i = 0; i < length; ++i) {
                Block b = child(*parent, parent->number + 1 + rng() % 2, 1 + step, static_cast<int>(rng() % 2));
                all.push_back(b);
                ops.push_back({together || rng() % 2 ? Op::kPut : Op::kStore, b, {}, {}, !together});
                parent = &all.back();
            }
            if (together)
                ops.push_back({Op::kRaw, Block(), {}, {CBlockDB::nextHashKey(main[rng() % main.size()].hash)}});
        } else if (roll < 68) {
            // A longer branch with an overspending transfer in its second block.
            const Block* parent = &main[rng() % main.size()];
            for (int i = 0; i < 12; ++i) {
                std::vector<Record> rs{makeRecord(CFunctions::ISSUE_CURRENCY, testKey(0), testKey(0).pub, 1, 0, 0,
                                                  parent->number * 15 + 7 + step)};
                if (i == 1)
                    rs.push_back(makeRecord(CFunctions::TRANSFER_CURRENCY, testKey(0), testKey(1).pub, 5000, 0, 1,
                                            parent->number * 15 + 8));
                Block b = makeBlock(parent->number + 1, parent, testKey(0), rs);
                all.push_back(b);
                ops.push_back({Op::kPut, b, {}, {}});
                parent = &all.back();
            }
        } else {
            // Raw changes of the chain-index keys.
            const Block& a = pick();
            const Block& b = pick();
            // A third of them meet the next change before a rebuild.
            Op op{Op::kRaw, Block(), {}, {}, rng() % 3 != 0};
            Op repair{Op::kRaw, Block(), {}, {}};
            switch (rng() % 12) {
                case 0: {
                    // Another block's copy, sometimes signed afresh: the same
                    // hash with another valid text.
                    Block copy = b;
                    if (rng() % 2) {
                        copy.signature.clear();
                        CECDSACrypto().SignMessage(testKey(0).priv, copy.hash, copy.signature);
                    }
                    op.puts.push_back({storekeys::canonicalBlockKey(a.number), f.blockJSON(copy)});
                    break;
                }
                case 1: op.deletes.push_back(CBlockDB::nextHashKey(a.hash)); break;
                case 2: op.deletes.push_back(storekeys::nextBlockIdKey(a.number)); break;
                case 3: op.puts.push_back({CBlockDB::canonicalHashKey(a.number), b.hash}); break;
                case 4: op.puts.push_back({"bf_" + std::to_string(step), f.blockJSON(a) + f.blockJSON(b)}); break;
                case 5: {
                    // A copy whose records were changed: it no longer passes
                    // the integrity checks where the listing takes it.
                    Block t = a;
                    t.records.front().amt = 0.5;
                    const std::string key =
                        rng() % 2 ? CBlockDB::blockHashKey(a.hash) : storekeys::canonicalBlockKey(a.number);
                    op.puts.push_back({key, f.blockJSON(t)});
                    repair.puts = {{key, f.blockJSON(a)}};
                    break;
                }
                case 6: op.deletes.push_back(CBlockDB::blockHashKey(a.hash)); break;
                case 7: op.puts.push_back({storekeys::nextBlockIdKey(a.number), std::to_string(b.number)}); break;
                case 8:
                    // The links of the newest main blocks.
                    op.deletes.push_back(
                        CBlockDB::nextHashKey(main[main.size() - 1 - rng() % std::min<size_t>(3, main.size())].hash));
                    break;
                case 9: op.deletes.push_back(storekeys::canonicalBlockKey(a.number)); break;
                case 10: {
                    // Every copy of one of the newest blocks.
                    const Block& gone = all[all.size() - 1 - rng() % std::min<size_t>(6, all.size())];
                    op.deletes = {CBlockDB::blockHashKey(gone.hash), storekeys::canonicalBlockKey(gone.number)};
                    repair.puts = {{CBlockDB::blockHashKey(gone.hash), f.blockJSON(gone)}};
                    break;
                }
                case 11: {
                    // A junk copy of a block with another number, under a key
                    // before all of its others: the listing takes it.
                    Block junk = a;
                    junk.number += 1 + rng() % 2;
                    const std::string key = "b_0" + std::to_string(step);
                    op.puts.push_back({key, f.blockJSON(junk)});
                    repair.deletes = {key};
                    break;
                }
            }
            ops.push_back(op);
            // The damaged block comes back a few changes later, or many.
            if (!repair.puts.empty() || !repair.deletes.empty())
                repairs.push_back({step + 1 + static_cast<int>(rng() % 4 == 0 ? 10 + rng() % 10 : rng() % 4), repair});
        }
    }

    struct Seen {
        std::int64_t tip;
        std::map<std::string, std::string> store;
    };
    auto run = [&](const std::string& sub, bool fresh) {
        std::vector<Seen> seen;
        CBlockDB::closeDatabase();
        clearChainCaches();
        const std::string path = dir() + "/" + sub;
        EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
        EXPECT_EQ(chdir(path.c_str()), 0);
        PutOptions first;
        first.first = true;
        EXPECT_TRUE(putBlock(g, first));
        for (const Op& op : ops) {
            // A block that block storage refuses (its branch lost or damaged
            // by an earlier change) is put under its hash alone, as a block
            // stored before those rules would be: the rebuild still meets it.
            if (op.kind == Op::kStore || op.kind == Op::kRun) {
                const std::vector<Block> list = op.kind == Op::kRun ? op.run : std::vector<Block>{op.block};
                const std::vector<CBlockDB::add_result> results =
                    op.handOver ? addBlocksReadFromTexts(list) : db.AddBlocks(list);
                for (std::size_t i = 0; i < list.size(); ++i) {
                    if (results[i] == CBlockDB::add_result::refused) storeOnly(list[i]);
                }
            } else if (op.kind == Op::kPut) {
                storeOnly(op.block);
            } else {
                writeRaw(op.puts, op.deletes);
            }
            if (!op.rebuild) continue;
            if (fresh) CBlockDB::clearRebuildCache();
            Seen s;
            s.tip = db.rebuildBestChainIndex();
            s.store = storeDump();
            s.store.erase(CBlockDB::reorgMetaKey("time"));
            seen.push_back(std::move(s));
        }
        // The kept view never had to be read afresh.
        EXPECT_EQ(logText().find("was stale"), std::string::npos);
        CBlockDB::closeDatabase();
        EXPECT_EQ(chdir(dir().c_str()), 0);
        return seen;
    };
    const std::vector<Seen> kept = run("kept", false);
    const std::vector<Seen> fresh = run("fresh", true);
    ASSERT_EQ(kept.size(), fresh.size());
    std::set<std::int64_t> tips;
    for (size_t i = 0; i < kept.size(); ++i) {
        SCOPED_TRACE("after change " + std::to_string(i));
        ASSERT_EQ(kept[i].tip, fresh[i].tip);
        tips.insert(kept[i].tip);
        std::vector<std::string> differ;
        for (const auto& [k, v] : kept[i].store) {
            auto other = fresh[i].store.find(k);
            if (other == fresh[i].store.end() || other->second != v) differ.push_back(k);
        }
        for (const auto& [k, v] : fresh[i].store)
            if (!kept[i].store.count(k)) differ.push_back(k);
        ASSERT_TRUE(differ.empty()) << differ.size() << " keys differ, the first " << differ.front();
    }
    EXPECT_GT(tips.size(), 10u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, KeptRebuildTest, ::testing::Values(99u, 3u, 7u));

// ---------------------------------------------------------------------------
// Best-chain rebuilds killed at random moments: a child process stores valid
// blocks through block storage, on the tip and on side branches that outgrow
// it (and now and then a longer branch made by a non-member, which the
// connected-chain rules refuse), and rebuilds the best chain in a loop. It is
// killed with SIGKILL twenty times. After each kill the store must read back
// consistent, two rebuilds must agree and change nothing the second time, and
// the tip must be the end of the longest valid branch among the stored
// blocks, computed here from the blocks themselves.

namespace {

using namespace chaintest;

// The chain's creator K (its only member) and a key that never joins.
constexpr int kMember = 0;
constexpr int kStranger = 1;

std::string report(const std::vector<std::string>& problems) {
    std::string text;
    for (const std::string& p : problems) text += p + "\n";
    return text;
}

// The reorganisation record is written whole with the indexes it goes with:
// all six keys or none, naming stored blocks of the numbers it gives.
std::vector<std::string> reorgRecordProblems() {
    std::vector<std::string> problems;
    const auto dump = storeDump();
    int present = 0;
    for (const char* name : {"previous_block", "previous_hash", "new_block", "new_hash", "time", "reason"})
        present += dump.count(CBlockDB::reorgMetaKey(name)) ? 1 : 0;
    if (present == 0) return problems;
    if (present != 6) problems.push_back("the reorganisation record is partly written");
    CBlockDB db;
    const CBlockDB::reorg_info info = db.getLastReorgInfo();
    if (db.getBlockByHash(info.previous_hash).number != info.previous_block)
        problems.push_back("the record's previous tip is not stored");
    if (db.getBlockByHash(info.new_hash).number != info.new_block)
        problems.push_back("the record's new tip is not stored");
    if (info.reason != "best chain index rebuilt") problems.push_back("the record's reason is '" + info.reason + "'");
    return problems;
}

// The walk from the first block along the next-block links reaches the tip.
// (checkStoreInvariants walks only when it found nothing else, and the
// number entries that block storage leaves are filtered out after it.)
std::vector<std::string> walkProblems() {
    CBlockDB db;
    const std::int64_t first = db.getFirstBlockId();
    const std::string tipHash = db.getLatestBlockHash();
    if (first < 0 || db.getLatestBlockId() < 0) return {};
    Block current = db.getBlock(first);
    std::int64_t last = current.number;
    for (std::size_t steps = 0; current.number > 0 && current.hash != tipHash && steps < 1000000; ++steps) {
        last = current.number;
        current = db.getNextBlock(current);
    }
    if (current.hash == tipHash) return {};
    return {"the walk from the first block stops after " + std::to_string(last) + ", not at the tip " +
            std::to_string(db.getLatestBlockId())};
}

// Runs only as the child of KilledRebuildsLeaveTheLongestValidChain.
TEST(RebuildCrashChild, Run) {
    const char* dir = std::getenv("VARNEL_REBUILD_CRASH_DIR");
    const char* fd = std::getenv("VARNEL_REBUILD_CRASH_READY_FD");
    const char* roundText = std::getenv("VARNEL_REBUILD_CRASH_ROUND");
    const char* baseText = std::getenv("VARNEL_REBUILD_CRASH_BASE");
    if (dir == nullptr || fd == nullptr || roundText == nullptr || baseText == nullptr)
        GTEST_SKIP() << "runs only as a child process";
    ASSERT_EQ(chdir(dir), 0);
    const int ready = std::atoi(fd);
    const int round = std::atoi(roundText);
    const std::int64_t base = std::atoll(baseText);
    std::mt19937 rng(static_cast<unsigned>(round) * 104729u + 17u);
    const TestKey& member = testKey(kMember);
    const TestKey& stranger = testKey(kStranger);

    // Some rounds are killed while the store opens and recovers.
    if (round % 4 == 0) (void)!write(ready, "r", 1);
    CBlockDB db;
    ASSERT_NE(CBlockDB::getDatabase(), nullptr);

    // Every stored block by hash, to pick fork points from.
    std::unordered_map<std::string, Block> known;
    for (Block& b : db.getStoredBlocks()) known.emplace(b.hash, std::move(b));

    // Record times unique across rounds, so no record repeats another.
    std::int64_t serial = 1000000000LL + static_cast<std::int64_t>(round) * 1000000LL;
    auto reward = [&](const TestKey& creator) {
        return makeRecord(CFunctions::ISSUE_CURRENCY, creator, creator.pub, 1, 0, 0, serial++);
    };

    // The genesis: K joins itself. A kill between storing it and setting the
    // first block number is repaired by the next round.
    Block genesis;
    for (const auto& [hash, b] : known)
        if (b.number == base && b.previous_block_id < 1) genesis = b;
    if (genesis.number <= 0) {
        genesis =
            makeBlock(base, nullptr, member,
                      {makeRecord(CFunctions::JOIN_NETWORK, member, "", 0, 0, 0, base * 15, "kay"), reward(member)});
        ASSERT_TRUE(db.AddBlock(genesis));
        known.emplace(genesis.hash, genesis);
    }
    if (db.getFirstBlockId() < 0) db.setFirstBlockId(base);
    if (round % 4 != 0) (void)!write(ready, "r", 1);

    const std::int64_t ceiling = CSelector::getCurrentTimeBlock();
    auto store = [&](const Block& b) {
        EXPECT_TRUE(db.AddBlock(b)) << "block " << b.number << " refused";
        known.emplace(b.hash, b);
    };
    auto tipBlock = [&]() {
        Block tip = db.getBlockByHash(db.getLatestBlockHash());
        return tip.number > 0 ? tip : genesis;
    };
    // The ancestor `depth` blocks below b (the genesis at most).
    auto ancestor = [&](Block b, int depth) {
        for (int i = 0; i < depth && b.previous_block_id > 0; ++i) {
            auto parent = known.find(b.previous_block_hash);
            if (parent == known.end()) break;
            b = parent->second;
        }
        return b;
    };
    auto gap = [&]() { return static_cast<std::int64_t>(1 + rng() % 2); };

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int i = 0; i < 100000 && std::chrono::steady_clock::now() < deadline; ++i) {
        Block tip = tipBlock();
        if (tip.number + 12 > ceiling) break;  // keep every block behind the clock
        const unsigned action = rng() % 20;
        if (action == 10) {
            // A run on the tip in one call, as a pull stores a batch; the
            // kill may come between the store and the rebuild after it.
            std::vector<Block> run;
            for (int k = 0, n = 2 + static_cast<int>(rng() % 4); k < n; ++k) {
                run.push_back(makeBlock(tip.number + gap(), &tip, member, {reward(member)}));
                tip = run.back();
            }
            // In odd rounds read back from their texts, as a pull reads
            // them: the store hands them to the rebuild the kill may prevent.
            for (CBlockDB::add_result r : round % 2 ? addBlocksReadFromTexts(run) : db.AddBlocks(run))
                EXPECT_EQ(r, CBlockDB::add_result::stored) << "a run block was refused";
            for (const Block& b : run) known.emplace(b.hash, b);
            (void)!write(ready, "p", 1);
        } else if (action < 11) {
            // On the tip: the full storage rules apply and the tip moves.
            store(makeBlock(tip.number + gap(), &tip, member, {reward(member)}));
        } else if (action < 17) {
            // A valid side branch one block longer than the tip's line above
            // its fork point.
            const int depth = 1 + static_cast<int>(rng() % 3);
            Block parent = ancestor(tip, depth);
            for (int k = 0; k <= depth; ++k) {
                Block b = makeBlock(parent.number + gap(), &parent, member, {reward(member)});
                store(b);
                parent = b;
            }
        } else if (action < 19) {
            // A longer branch whose first block a non-member made: never
            // valid, also where K builds on it. Block storage refuses it, so
            // it is put under its hashes alone, as an older program that
            // checked only integrity off the tip left such branches.
            const int depth = 1 + static_cast<int>(rng() % 3);
            Block parent = ancestor(tip, depth);
            for (int k = 0; k <= depth + 1; ++k) {
                const TestKey& creator = k == 0 || rng() % 2 == 0 ? stranger : member;
                Block b = makeBlock(parent.number + gap(), &parent, creator, {reward(creator)});
                EXPECT_FALSE(db.AddBlock(b)) << "a block on a stranger's branch was stored";
                EXPECT_TRUE(putBlock(b, PutOptions::storeOnly()));
                known.emplace(b.hash, b);
                parent = b;
            }
        }
        // Mostly rebuild, sometimes leave the work to the next rebuild.
        if (action >= 11 || rng() % 3 == 0) db.rebuildBestChainIndex();
        (void)!write(ready, "p", 1);  // one step done
    }
}

// What the stored blocks say, independently of the rebuild: whether each
// block is valid (K made it and every block down to the first), its length
// from the first block, and the end of the longest valid branch.
struct Oracle {
    std::unordered_map<std::string, Block> byHash;
    std::unordered_map<std::string, std::int64_t> depth;  // valid blocks only
    std::int64_t bestLength = 0;
    std::int64_t bestTipNumber = -1;
    std::size_t strangerBlocks = 0;

    explicit Oracle(std::int64_t first) {
        CBlockDB db;
        std::vector<Block> blocks = db.getStoredBlocks();
        std::sort(blocks.begin(), blocks.end(), [](const Block& a, const Block& b) { return a.number < b.number; });
        const std::string& member = testKey(kMember).pub;
        for (const Block& b : blocks) {
            byHash.emplace(b.hash, b);
            if (b.creator_key != member) ++strangerBlocks;
            std::int64_t length = 0;
            if (b.creator_key == member) {
                if (b.number == first && b.previous_block_id < 1 && b.previous_block_hash.empty()) {
                    length = 1;
                } else {
                    auto parent = byHash.find(b.previous_block_hash);
                    auto parentDepth = depth.find(b.previous_block_hash);
                    if (parent != byHash.end() && parentDepth != depth.end() &&
                        parent->second.number == b.previous_block_id && parent->second.number < b.number)
                        length = parentDepth->second + 1;
                }
            }
            if (length == 0) continue;
            depth[b.hash] = length;
            if (length > bestLength || (length == bestLength && b.number > bestTipNumber)) {
                bestLength = length;
                bestTipNumber = b.number;
            }
        }
    }

    // The blocks from the first one up to hash, by previous hashes.
    std::vector<Block> line(const std::string& hash) const {
        std::vector<Block> out;
        for (auto at = byHash.find(hash); at != byHash.end() && out.size() <= byHash.size();
             at = byHash.find(at->second.previous_block_hash))
            out.push_back(at->second);
        std::reverse(out.begin(), out.end());
        return out;
    }
};

void clearProcessCaches() {
    CBlockDB::closeDatabase();
    clearChainCaches();
}

class RebuildCrashTest : public ChainStoreTest {};

TEST_F(RebuildCrashTest, KilledRebuildsLeaveTheLongestValidChain) {
    const std::int64_t base = CSelector::getCurrentTimeBlock() - 20000;
    std::mt19937 rng(90210);
    std::string previousTip;
    int switches = 0;
    std::size_t storedBlocks = 0, strangerBlocks = 0;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        clearProcessCaches();
        const testsupport::ChildTest child =
            testsupport::startChildTest("RebuildCrashChild.Run",
                                        {{"VARNEL_REBUILD_CRASH_DIR", dir()},
                                         {"VARNEL_REBUILD_CRASH_ROUND", std::to_string(round)},
                                         {"VARNEL_REBUILD_CRASH_BASE", std::to_string(base)}},
                                        "VARNEL_REBUILD_CRASH_READY_FD");
        ASSERT_GE(child.pid, 0);
        // The kill comes a random number of steps into the loop (more in the
        // first rounds, so that the store grows whatever the machine's
        // load), plus a random part of a step.
        auto readByte = [&](char& byte) { return testsupport::readChildByte(child, byte); };
        char byte = 0;
        const bool ready = readByte(byte) && byte == 'r';
        const unsigned steps = ready ? (round < 3 ? 40u : rng() % 12u) : 0u;
        bool stepping = true;
        for (unsigned done = 0; stepping && done < steps; ++done) stepping = readByte(byte) && byte == 'p';
        if (ready) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
        const int status = testsupport::killChildTest(child);
        close(child.readyFd);  // only now: a write to a closed pipe would end the child at a step's end
        ASSERT_NE(status, -1);
        ASSERT_TRUE(ready) << "the child did not start";
        ASSERT_TRUE(stepping) << "the child stopped stepping";
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself with status " << status;

        // The store as the kill left it. Block storage writes the number
        // index of a block's parent number when it is empty, also when the
        // parent is not that number's canonical block; such an entry is
        // passed over by the walk and removed by the next rebuild.
        ASSERT_NE(CBlockDB::getDatabase(), nullptr);
        std::vector<std::string> problems = checkStoreInvariants();
        problems.erase(std::remove_if(problems.begin(), problems.end(),
                                      [](const std::string& p) {
                                          return p.rfind("next_block_", 0) == 0 &&
                                                 p.find(": canonical blocks do not link") != std::string::npos;
                                      }),
                       problems.end());
        for (std::string& p : reorgRecordProblems()) problems.push_back(p);
        for (std::string& p : walkProblems()) problems.push_back(p);
        ASSERT_TRUE(problems.empty()) << "after the kill:\n" << report(problems);
        CBlockDB db;
        const std::int64_t first = db.getFirstBlockId();
        if (first < 0) {
            // Killed before the first block number was set: nothing to build.
            auto before = storeDump();
            EXPECT_EQ(db.rebuildBestChainIndex(), -1);
            EXPECT_EQ(storeDump(), before);
            continue;
        }

        // Two rebuilds, each from a freshly opened store with no cached state.
        const std::int64_t tip1 = db.rebuildBestChainIndex();
        const std::string hash1 = db.getLatestBlockHash();
        clearProcessCaches();
        const auto afterFirst = storeDump();
        const std::int64_t tip2 = db.rebuildBestChainIndex();
        EXPECT_EQ(tip2, tip1);
        EXPECT_EQ(db.getLatestBlockHash(), hash1);
        EXPECT_TRUE(storeDump() == afterFirst) << "the second rebuild changed the store";
        problems = checkStoreInvariants();
        for (std::string& p : reorgRecordProblems()) problems.push_back(p);
        ASSERT_TRUE(problems.empty()) << "after the rebuilds:\n" << report(problems);

        // The tip ends the longest valid branch, and the next-block walk from
        // the first block is that branch.
        Oracle oracle(first);
        storedBlocks = oracle.byHash.size();
        strangerBlocks = oracle.strangerBlocks;
        ASSERT_GT(oracle.bestLength, 0);
        auto tipDepth = oracle.depth.find(hash1);
        ASSERT_NE(tipDepth, oracle.depth.end()) << "the tip " << tip1 << " is not on a valid branch";
        EXPECT_EQ(tipDepth->second, oracle.bestLength);
        EXPECT_EQ(tip1, oracle.bestTipNumber);
        const std::vector<Block> line = oracle.line(hash1);
        ASSERT_EQ(static_cast<std::int64_t>(line.size()), tipDepth->second);
        std::string reason;
        EXPECT_TRUE(CChainValidator::validateConnectedChain(line, reason)) << reason;
        Block walk = db.getBlock(first);
        for (std::size_t i = 0; i < line.size(); ++i) {
            ASSERT_EQ(walk.hash, line[i].hash) << "walk step " << i;
            walk = db.getNextBlock(walk);
        }

        if (!previousTip.empty()) {
            bool onLine = false;
            for (const Block& b : line) onLine = onLine || b.hash == previousTip;
            if (!onLine) ++switches;
        }
        previousTip = hash1;
    }
    // The rounds did what they are for.
    EXPECT_GT(storedBlocks, 150u) << "the writers made progress";
    EXPECT_GT(strangerBlocks, 0u) << "invalid branches were stored";
    EXPECT_GT(switches, 0) << "a rebuild moved the tip to another branch";
}

}  // namespace
