// The peer repair action on a real store with scripted peers over loopback:
// a sync's report of each peer (pulled, both tips, the push or why it was
// skipped), and a recovery that finds a better branch in the store.
#include "service/peerrepair.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chain/store/blockdb.h"
#include "support/chainfixture.h"
#include "support/peerfixture.h"

namespace {

using chaintest::Block;
using peertest::ChainScript;
using peertest::ScriptedPeer;
using When = CPeerRepair::push_when;

constexpr char kSkipped[] = "skipped push while catching up";

using PeerRepairTest = peertest::PeerClientTest;

TEST_F(PeerRepairTest, ASyncReportsEveryPeer) {
    const std::vector<Block> chain = peertest::validChain(20);
    const std::int64_t tip = chain.back().number;
    struct Case {
        const char* what;
        bool serves;  // the peer serves its blocks, else only its status
        When when;
        bool pulled;
        std::int64_t localAfter;
        bool skipped;
    };
    const std::vector<Case> cases = {
        {"a peer that serves its chain", true, When::unless_catching_up, true, tip, false},
        {"a peer ahead that serves nothing, no push while behind", false, When::unless_catching_up, false, -1, true},
        {"a peer ahead that serves nothing, a push all the same", false, When::always, false, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const chaintest::ScopedStoreDir store("varnel-repair-sync");
        ChainScript script;
        script.chain = chain;
        script.batch = script.afterHash = script.afterNumber = script.byNumber = script.first = c.serves;
        ScriptedPeer peer(script);
        CLocalPeerClient::setPeers({peer.url()});
        CBlockDB db;
        const CPeerRepair::sync_report r = CPeerRepair::syncPeers(db, c.when);
        ASSERT_EQ(r.peers.size(), 1u);
        const CPeerRepair::peer_report& p = r.peers[0];
        EXPECT_EQ(p.url, peer.url());
        EXPECT_EQ(p.local_before, -1);
        EXPECT_EQ(p.peer_before, tip);
        EXPECT_EQ(p.pulled, c.pulled);
        EXPECT_EQ(p.local_after, c.localAfter);
        EXPECT_EQ(db.getLatestBlockId(), c.localAfter);
        EXPECT_EQ(p.peer_after, tip);
        EXPECT_EQ(p.push.response == kSkipped, c.skipped) << p.push.response;
    }
}

TEST_F(PeerRepairTest, WithoutPeersASyncReportsNone) {
    CLocalPeerClient::setPeers({});
    CBlockDB db;
    EXPECT_TRUE(CPeerRepair::syncPeers(db, When::always).peers.empty());
    const CPeerRepair::chain_figures f = CPeerRepair::figures(db);
    EXPECT_EQ(f.latest, -1);
    EXPECT_EQ(f.connected, -1);
    EXPECT_EQ(f.forks, 0);
}

TEST_F(PeerRepairTest, ARecoveryRebuildsTheIndexOntoTheLongerBranch) {
    // The stored tip is one block on the first block; a longer branch of two
    // blocks lies in the store with no index naming it.
    const std::vector<Block> chain = peertest::validChain(2, 10);
    peertest::storeChain(chain);
    const Block branchOne = peertest::validChild(chain.front(), chain.back().number, 1);
    const Block branchTwo = peertest::validChild(branchOne, chain.back().number + 1, 1);
    ASSERT_TRUE(chaintest::putBlock(branchOne, chaintest::PutOptions::storeOnly()));
    ASSERT_TRUE(chaintest::putBlock(branchTwo, chaintest::PutOptions::storeOnly()));
    CLocalPeerClient::setPeers({});
    CBlockDB db;
    bool between = false;
    const CPeerRepair::recovery_report r = CPeerRepair::recover(db, When::always, [&] { between = true; });
    EXPECT_TRUE(between) << "called after the first pass";
    EXPECT_EQ(r.peer_count, 0u);
    EXPECT_EQ(r.before.latest, chain.back().number);
    EXPECT_EQ(r.repair_before, chain.back().number);
    EXPECT_EQ(r.repair_after, branchTwo.number);
    EXPECT_EQ(r.after.latest, branchTwo.number);
    EXPECT_EQ(r.after.connected, branchTwo.number);
    EXPECT_EQ(r.reorg.new_hash, branchTwo.hash);
    EXPECT_TRUE(r.changed);

    // A second recovery finds nothing to change.
    const CPeerRepair::recovery_report again = CPeerRepair::recover(db, When::always);
    EXPECT_FALSE(again.changed);
    EXPECT_EQ(again.before.latest, again.after.latest);
}

}  // namespace
