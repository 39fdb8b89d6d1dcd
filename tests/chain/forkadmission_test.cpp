// Blocks off the tip are stored only on a branch the connected-chain rules
// accept: each refusal with its reason and an unchanged store, valid forks
// and longer branches stored block by block, and a flood of blocks by keys
// that are no members leaving the store as it was.
#include "chain/forkadmission.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "chain/store/blockdb.h"
#include "ledger/ecdsacrypto.h"
#include "support/chainfixture.h"

using namespace chaintest;

namespace {

class ForkAdmissionTest : public PinnedClockTest {
protected:
    // G at g (K joins as "kay" and beats), B1, B2 and the tip B3 by K, one
    // slot apart. L is the configured recovery key: it creates only while
    // no member is active, that is from 5761 slots after K's heartbeat on.
    void buildBase() {
        g = now - 5800;
        chain.start(g, {chain.record(CFunctions::HEART_BEAT, K)});
        writeConfigFile("recovery_public_key=" + L.pub + "\n");
        for (int i = 0; i < 3; ++i) chain.extend({chain.reward()});
    }
    // "" when stored, else the logged refusal; a refusal leaves the store as
    // it was.
    std::string store(const Block& b) {
        const auto before = storeDump();
        LogTail log;
        if (db.AddBlock(b)) {
            db.rebuildBestChainIndex();
            EXPECT_EQ(db.getBlockByHash(b.hash).hash, b.hash);
            return "";
        }
        EXPECT_EQ(storeDump(), before);
        return log.text();
    }
    Record rec(CFunctions::transaction_types typ, const TestKey& sender, const std::string& to = "", double amt = 0,
               double fee = 0, std::int64_t nonce = 0, const std::string& name = "") {
        return chain.record(typ, sender, to, amt, fee, nonce, name);
    }

    CBlockDB db;
    ValidChain chain;
    std::int64_t g = 0;
    const TestKey& K = testKey(0);
    const TestKey& L = testKey(1);
    const TestKey& M = testKey(2);
};

}  // namespace

TEST_F(ForkAdmissionTest, ForkBlocksAreStoredOnlyOnAnAcceptedBranch) {
    buildBase();
    const Block b1 = chain.blocks[1];
    const Block tip = chain.tip();
    const std::string rb = "Reject block: ";
    struct Row {
        std::string name;
        std::function<Block()> make;
        std::string refusal;  // "" when stored
    };
    const std::vector<Row> rows = {
        {"a creator that is no member", [&] { return chain.child(b1, tip.number + 1, {}, &M); },
         rb + "block creator is not selected for this slot.\n"},
        {"a member not drawn for its slot (K is no longer active)",
         [&] { return chain.child(b1, g + 5761, {chain.reward()}); },
         rb + "block creator is not selected for this slot.\n"},
        {"the recovery key drawn for that slot", [&] { return chain.child(b1, g + 5761, {}, &L); }, ""},
        {"an overspend on the branch",
         [&] {
             return chain.child(b1, tip.number + 1, {chain.reward(), chain.transfer(K, L.pub, 2.5, 0)});
         },
         rb + "transfer overspends sender balance.\n"},
        {"a repeated join on the branch",
         [&] { return chain.child(b1, tip.number + 1, {rec(CFunctions::JOIN_NETWORK, K)}); },
         rb + "member already joined.\n"},
        {"a valid fork block",
         [&] {
             return chain.child(b1, tip.number + 1, {chain.reward(), chain.transfer(K, L.pub, 1.5, 0)});
         },
         ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(store(row.make()), row.refusal);
        EXPECT_EQ(db.getLatestBlockHash(), tip.hash);
    }
    // Variants by one creator on several parents, at one number: all stored.
    const std::int64_t n = tip.number + 7;
    std::vector<Block> variants;
    for (const Block* parent : {&chain.blocks[0], &chain.blocks[1], &chain.blocks[2]}) {
        SCOPED_TRACE(parent->number);
        variants.push_back(chain.child(*parent, n, {chain.reward()}));
        EXPECT_EQ(store(variants.back()), "");
    }
    // The one on B2 makes a branch as long as the tip's that ends higher.
    EXPECT_EQ(db.getLatestBlockHash(), variants.back().hash);
    EXPECT_TRUE(checkStoreInvariants().empty());
}

TEST_F(ForkAdmissionTest, ALongerBranchArrivingBlockByBlockIsStoredAndTaken) {
    buildBase();
    const Block tip = chain.tip();
    // Off the first block: G F1 F2 F3 F4 overtakes G B1 B2 B3 at F4.
    Block parent = chain.blocks[0];
    std::vector<Block> branch;
    for (int i = 0; i < 4; ++i) {
        branch.push_back(chain.child(parent, tip.number + 1 + i, {chain.reward()}));
        EXPECT_EQ(store(branch.back()), "") << i;
        parent = branch.back();
    }
    EXPECT_EQ(db.getLatestBlockHash(), branch.back().hash);
    // On the branch now taken, the old tip's line is the fork: a block on B3
    // is checked along B3's branch.
    EXPECT_EQ(store(chain.child(tip, tip.number + 5, {chain.reward()})), "");
    EXPECT_EQ(store(chain.child(tip, tip.number + 6, {chain.transfer(K, L.pub, 50, 0)})),
              "Reject block: transfer overspends sender balance.\n");
    EXPECT_TRUE(checkStoreInvariants().empty());
}

TEST_F(ForkAdmissionTest, BranchStatesDoNotLeakBetweenBranches) {
    buildBase();
    const Block b1 = chain.blocks[1];
    const Block tip = chain.tip();
    // L receives 1.5 on a fork off B1, and spends it on that fork only.
    const Block pay = chain.child(b1, tip.number + 1, {chain.reward(), chain.transfer(K, L.pub, 1.5, 0)});
    ASSERT_EQ(store(pay), "");
    const Block spend =
        chain.child(pay, tip.number + 2, {chain.record(CFunctions::TRANSFER_CURRENCY, L, K.pub, 1.0, 0, 1)});
    EXPECT_EQ(store(spend), "");
    // The same spend on the main chain, or on another fork off B1, is an overspend.
    EXPECT_EQ(
        store(chain.child(tip, tip.number + 3, {chain.record(CFunctions::TRANSFER_CURRENCY, L, K.pub, 1.0, 0, 1)})),
        "Reject block: transfer overspends sender balance.\n");
    EXPECT_EQ(
        store(chain.child(b1, tip.number + 4, {chain.record(CFunctions::TRANSFER_CURRENCY, L, K.pub, 1.0, 0, 1)})),
        "Reject block: transfer overspends sender balance.\n");
    // A cold start reaches the same verdicts.
    CForkAdmission::clearCache();
    EXPECT_EQ(
        store(chain.child(spend, tip.number + 5, {chain.record(CFunctions::TRANSFER_CURRENCY, L, K.pub, 0.5, 0, 2)})),
        "");
}

TEST_F(ForkAdmissionTest, AFloodOfBlocksByStrangersLeavesTheStoreAsItWas) {
    buildBase();
    const auto before = storeDump();
    std::mt19937 rng(11);
    CECDSACrypto crypto;
    int refused = 0;
    for (int i = 0; i < 3000; ++i) {
        TestKey stranger;
        std::string uncompressed;
        ASSERT_TRUE(crypto.RandomPrivateKey(stranger.priv));
        ASSERT_TRUE(crypto.GetPublicKey(stranger.priv, uncompressed, stranger.pub));
        const Block& parent = chain.blocks[rng() % (chain.blocks.size() - 1)];
        const Block b =
            chain.child(parent, chain.tip().number + 1 + static_cast<std::int64_t>(rng() % 2), {}, &stranger);
        if (!db.AddBlock(b)) ++refused;
    }
    EXPECT_EQ(refused, 3000);
    EXPECT_EQ(storeDump(), before);
}
