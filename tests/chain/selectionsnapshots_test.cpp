// The selection snapshots against the plain computation they stand for: for
// every slot of several epochs, a fresh ledger state built at the slot's
// selection boundary and the selector's draw over its active members; for
// the authorized creator also a fresh state after the parent, and the block
// builder's choice for the slots past the tip, and the wallet status's draw
// from the tip (CCreatorDraw) beside both. Compared on random chains
// after every kind of store change.
#include "chain/replay/selectionsnapshots.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "chain/replay/creatordraw.h"
#include "chain/replay/ledgerstate.h"
#include "chain/rules/blockrules.h"
#include "chain/rules/selector.h"
#include "chain/chainvalidator.h"
#include "chain/store/storekeys.h"
#include "ledger/networkconfig.h"
#include "support/chainfixture.h"
#include "support/randomchain.h"

namespace {

using chaintest::Block;
using chaintest::RandomChain;

class SelectionSnapshotsTest : public chaintest::ChainStoreTest {
protected:
    void SetUp() override {
        ChainStoreTest::SetUp();
        CSelectionSnapshots::clearCache();
        CLedgerState::clearCache();
    }
    void TearDown() override {
        CSelectionSnapshots::clearCache();
        CLedgerState::clearCache();
        ChainStoreTest::TearDown();
    }

    // How many members were active, over every slot compared: the chains
    // must see members come and lapse for the comparisons to tell much.
    std::set<std::size_t> memberCounts;

    // A fresh ledger state at `limit`, built with no core kept from before.
    static CLedgerState::state freshState(CBlockDB& db, std::int64_t limit) {
        CLedgerState::clearCache();
        return CLedgerState::build(db, "", limit);
    }

    // Every slot of the epochs listed (counted from the first block), plus
    // each slot of the two epochs past the tip, against the oracle.
    void expectSameAsFreshStates(const std::string& when, std::vector<std::int64_t> epochs) {
        SCOPED_TRACE(when);
        CBlockDB db;
        const std::int64_t first = db.getFirstBlockId();
        const std::int64_t latest = db.getLatestBlockId();
        const std::int64_t size = CSelector::getEpochSizeBlocks();
        if (first > 0 && latest > 0) {
            const std::int64_t last = CSelector::getEpochForBlock(latest, first);
            for (std::int64_t e : {last - 1, last, last + 1, last + 2}) epochs.push_back(e);
        } else {
            epochs = {0};
        }
        std::map<std::int64_t, CLedgerState::state> boundaryStates;
        const std::string recoveryKey = chaintest::testKey(3).pub;
        for (std::int64_t e : epochs) {
            if (e < 0) continue;
            const std::int64_t from = std::max<std::int64_t>(first, 1) + e * size;
            std::vector<std::string> listed = CSelectionSnapshots::expectedCreators(db, from, from + size - 1);
            ASSERT_EQ(listed.size(), static_cast<std::size_t>(size));
            for (std::int64_t slot = from; slot < from + size; ++slot) {
                SCOPED_TRACE("slot " + std::to_string(slot));
                const std::int64_t b = CSelector::getSelectionBoundaryBlock(slot, first);
                if (!boundaryStates.count(b)) boundaryStates[b] = freshState(db, b);
                const CLedgerState::state& state = boundaryStates[b];
                const std::vector<std::string> keys = CLedgerState::activeMemberKeysAt(state, slot);
                const std::string seed = state.lastBlock.hash;
                memberCounts.insert(keys.size());
                const std::string expected =
                    keys.empty() || seed.empty() ? std::string() : CSelector::getSelectedUserForBlock(slot, seed, keys);
                CSelectionSnapshots::selection sel = CSelectionSnapshots::selectionFor(db, slot);
                EXPECT_EQ(sel.seed, seed);
                EXPECT_EQ(sel.seedBlock, state.lastBlock.number);
                EXPECT_EQ(sel.keys, keys);
                EXPECT_EQ(CSelectionSnapshots::selectionFor(db, slot, b).keys,
                          CLedgerState::activeMemberKeysAt(state, b));
                EXPECT_EQ(CSelectionSnapshots::expectedCreator(db, slot), expected);
                EXPECT_EQ(listed[static_cast<std::size_t>(slot - from)], expected);

                // The validator's choice: the boundary, else after the parent,
                // else the recovery key (3 blocks of it in a row here).
                CLedgerState::state parent = CLedgerState::build(db, "", slot - 1);
                const CLedgerState::state& primary = seed.empty() ? parent : state;
                bool recovery = false, fallback = false, gotRecovery = false, gotFallback = false;
                const std::string authorized = CSelector::getAuthorizedCreatorForBlock(
                    slot, primary.lastBlock.hash, CLedgerState::activeMemberKeysAt(primary, slot),
                    parent.lastBlock.hash, CLedgerState::activeMemberKeysAt(parent, slot), recoveryKey, 3, &recovery,
                    &fallback);
                EXPECT_EQ(CSelectionSnapshots::authorizedCreator(
                              db, slot, recoveryKey, [] { return std::int64_t{3}; }, &gotRecovery, &gotFallback),
                          authorized);
                EXPECT_EQ(gotRecovery, recovery);
                EXPECT_EQ(gotFallback, fallback);

                // The draw seen from the tip: the boundary as it is, else
                // the members after the tip, else the recovery key.
                const CLedgerState::state atTip = CLedgerState::build(db, "", -1);
                const std::vector<std::string> tipKeys = CLedgerState::activeMemberKeysAt(atTip, slot);
                bool tipRecovery = false, tipFallback = false;
                const std::string fromTip =
                    first < 0 ? std::string()
                              : CSelector::getAuthorizedCreatorForBlock(slot, seed, keys, atTip.lastBlock.hash, tipKeys,
                                                                        recoveryKey, 3, &tipRecovery, &tipFallback);
                const CCreatorDraw::tip_draw draw = CCreatorDraw::drawFromTip(db, slot, recoveryKey, 3);
                EXPECT_EQ(draw.creator, fromTip);
                EXPECT_EQ(draw.usedRecovery, tipRecovery);
                EXPECT_EQ(draw.usedFallback, tipFallback);
                EXPECT_EQ(draw.tipKeys, first < 0 ? std::vector<std::string>() : tipKeys);
                EXPECT_EQ(draw.primary.keys, sel.keys);
            }
        }
        if (first > 0 && latest > 0) {
            // Past the tip the block builder decides with the same rules.
            const Block tip = db.getBlock(latest);
            const std::string key = CBlockRules::configuredRecoveryPublicKey(
                CNetworkConfig::load(CNetworkConfig::CONFIG_FILE), db.getBlock(first).creator_key);
            const std::int64_t inRow = CChainValidator::consecutiveRecoveryBlocksInStore(db, tip, key);
            for (std::int64_t slot = latest + 1; slot <= latest + 2 * size; slot += 7) {
                EXPECT_EQ(CSelectionSnapshots::authorizedCreator(db, slot, key, [inRow] { return inRow; }),
                          CChainValidator::authorizedCreator(db, slot, tip))
                    << "slot " << slot;
                EXPECT_EQ(CCreatorDraw::drawFromTip(db, slot, key, inRow).creator,
                          CChainValidator::authorizedCreator(db, slot, tip))
                    << "slot " << slot;
            }
        }
    }
};

TEST_F(SelectionSnapshotsTest, EmptyStoreSelectsNobodyButTheRecoveryKey) {
    CBlockDB db;
    EXPECT_TRUE(CSelectionSnapshots::expectedCreator(db, 5000).empty());
    EXPECT_TRUE(CSelectionSnapshots::selectionFor(db, 5000).keys.empty());
    bool recovery = false;
    EXPECT_EQ(CSelectionSnapshots::authorizedCreator(
                  db, 5000, "R", [] { return std::int64_t{9}; }, &recovery),
              "R");
    EXPECT_TRUE(recovery);
    EXPECT_TRUE(CSelectionSnapshots::authorizedCreator(db, 5000, "R", [] { return std::int64_t{10}; }).empty());
}

// One chain taken through every kind of store change, compared after each.
TEST_F(SelectionSnapshotsTest, SameAsFreshStatesThroughStoreChanges) {
    RandomChain gen(24);
    std::vector<Block> chain = gen.grow(nullptr, 700);
    RandomChain::store(chain, true);
    expectSameAsFreshStates("first walk", {0, 1, 2, 30, 75});

    // One new tip block, then a run that passes several boundaries.
    std::vector<Block> more = gen.grow(&chain.back(), 1);
    RandomChain::store(more, false);
    chain.insert(chain.end(), more.begin(), more.end());
    expectSameAsFreshStates("one new tip", {3});
    more = gen.grow(&chain.back(), 60);
    RandomChain::store(more, false);
    chain.insert(chain.end(), more.begin(), more.end());
    expectSameAsFreshStates("a run of new tips", {4});

    // A fork variant beside the tip changes no walk.
    Block variant = gen.child(&chain[chain.size() - 2], chain.back().number + 1);
    chaintest::PutOptions aside;
    aside.canonical = aside.link = aside.tip = false;
    chaintest::putBlock(variant, aside);
    expectSameAsFreshStates("a fork variant", {5});

    // A reorganisation onto a branch from 40 blocks below the tip.
    std::vector<Block> branch(chain.begin(), chain.end() - 40);
    more = gen.grow(&branch.back(), 55);
    for (const Block& b : more) {
        chaintest::putBlock(b, aside);
        branch.push_back(b);
    }
    chaintest::repointChain(branch);
    expectSameAsFreshStates("a reorganisation", {6, 40});

    // A broken next link in the middle: the walk ends there.
    chaintest::writeRaw({}, {CBlockDB::nextHashKey(branch[300].hash), storekeys::nextBlockIdKey(branch[300].number)});
    expectSameAsFreshStates("a broken link", {7, 20});
    chaintest::repointChain(branch);
    expectSameAsFreshStates("the link mended", {8});

    // A reopened store, then DeleteAll and a new chain.
    CBlockDB::closeDatabase();
    expectSameAsFreshStates("a reopen", {9});
    CBlockDB db;
    chaintest::captureStdout([&] { db.DeleteAll(); });
    expectSameAsFreshStates("DeleteAll", {});
    RandomChain other(7);
    RandomChain::store(other.grow(nullptr, 300, 2000), true);
    expectSameAsFreshStates("a new chain", {0, 1, 10});
    EXPECT_GE(memberCounts.size(), 3u);
}

// Chains of other seeds, with no heartbeats at first and members that lapse
// later, compared on every epoch.
TEST_F(SelectionSnapshotsTest, EveryEpochOfRandomChains) {
    for (unsigned seed : {1u, 2u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        CBlockDB db;
        chaintest::captureStdout([&] { db.DeleteAll(); });
        RandomChain gen(seed);
        RandomChain::store(gen.grow(nullptr, 500), true);
        const std::int64_t epochs = CSelector::getEpochForBlock(db.getLatestBlockId(), db.getFirstBlockId()) + 1;
        std::vector<std::int64_t> all;
        for (std::int64_t e = 0; e < epochs; e += 3) all.push_back(e);
        expectSameAsFreshStates("every third epoch", all);
    }
    EXPECT_GE(memberCounts.size(), 3u);
}

}  // namespace
