// The chain reset action on a real store: every block, index and pending
// record gone with the node's chain files, the schema and the operator's
// files kept, "peers.dat" kept or removed as the caller asks, and a file
// that cannot be removed reported.
#include "service/chainreset.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "chain/chaincaches.h"
#include "chain/mempool.h"
#include "chain/store/blockdb.h"
#include "support/chainfixture.h"
#include "support/workdir.h"

namespace {

namespace fs = std::filesystem;
using chaintest::testKey;
using Peers = CChainReset::peer_list;

// A chain of three blocks with a pending record, the node's chain files and
// the operator's own.
class ChainResetTest : public chaintest::LoneCreatorChainTest {
protected:
    void SetUp() override {
        LoneCreatorChainTest::SetUp();
        storeNodeData();
    }

    void storeNodeData() {
        const chaintest::Block g = genesis();
        const chaintest::Block one = child(g, base + 1);
        ASSERT_TRUE(chaintest::putBlock(one));
        ASSERT_TRUE(chaintest::putBlock(child(one, base + 2)));
        ASSERT_TRUE(CMempool().addToQueue(rec(CFunctions::JOIN_NETWORK, 1, "", 0, 0, 0, "alice")));
        for (const char* file :
             {"block_2024.dat", "queue.dat", "chain.index", "peers.dat", "wallet.dat", "varnel.conf", "settings.dat"})
            testsupport::spit(file, "x\n");
    }

    static bool exists(const char* file) { return fs::exists(file); }
};

TEST_F(ChainResetTest, ErasesTheChainDataAndKeepsOrRemovesThePeerList) {
    for (const Peers peers : {Peers::keep, Peers::remove}) {
        SCOPED_TRACE(peers == Peers::keep ? "keep" : "remove");
        // The second case in a store of its own.
        const chaintest::ScopedStoreDir store("varnel-reset-" + std::to_string(static_cast<int>(peers)));
        clearChainCaches();
        storeNodeData();
        CBlockDB db;
        ASSERT_GE(db.getLatestBlockId(), 0);
        const CChainReset::result r = CChainReset::eraseChainData(db, peers);
        EXPECT_TRUE(r.erased);
        EXPECT_TRUE(r.filesRemoved);
        EXPECT_EQ(r.error, "");
        EXPECT_LT(db.getFirstBlockId(), 0);
        EXPECT_LT(db.getLatestBlockId(), 0);
        EXPECT_TRUE(CMempool().peekQueueRecords().empty());
        EXPECT_EQ(chaintest::storeKeys(), std::vector<std::string>{"chain:schema_version"}) << "only the schema stays";
        for (const char* gone : {"block_2024.dat", "queue.dat", "chain.index"}) EXPECT_FALSE(exists(gone)) << gone;
        for (const char* kept : {"wallet.dat", "varnel.conf", "settings.dat"}) EXPECT_TRUE(exists(kept)) << kept;
        EXPECT_EQ(exists("peers.dat"), peers == Peers::keep);
    }
}

TEST_F(ChainResetTest, AFileThatCannotBeRemovedIsReported) {
    fs::remove("chain.index");
    fs::create_directory("chain.index");
    CBlockDB db;
    const CChainReset::result r = CChainReset::eraseChainData(db, Peers::keep);
    EXPECT_FALSE(r.erased);
    EXPECT_FALSE(r.filesRemoved);
    EXPECT_EQ(r.error, "not removed, a directory: chain.index");
    EXPECT_LT(db.getLatestBlockId(), 0) << "the store is erased all the same";
    EXPECT_FALSE(exists("queue.dat"));
}

}  // namespace
