// The console's maintenance commands in this process against peers on
// loopback: the exact "sync" and "syncfull" reports against a second node
// process (behind, equal, ahead), refused pushes against a scripted peer
// (the reply shown without control bytes and cut to 512 bytes), "recover"
// and "sync" without peers, "repairchain" after a fork switch, "requestblock",
// "printchain" and "reindex" (the user index the same after it), and
// "resetall" erasing the store but not the user index. After each command
// the store passes the invariant checker.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "chain/chainscan.h"
#include "chain/replay/connectedtip.h"
#include "chain/store/blockdb.h"
#include "chain/store/storesummary.h"
#include "chain/store/userdb.h"
#include "ledger/networktime.h"
#include "node/console/consolemaintenance.h"
#include "support/chainnode.h"
#include "support/peerfixture.h"

namespace {

using chaintest::Block;
using peertest::answer;
using peertest::ChainScript;
using peertest::ScriptedPeer;
namespace cm = consolemaintenance;

TEST(ChainNode, Serve) {
    if (!peertest::serveChainNodeWhenAsked()) GTEST_SKIP() << "run by ChainNodeProcess";
}

class ConsoleMaintenanceTest : public peertest::PeerClientTest {
protected:
    void SetUp() override {
        PeerClientTest::SetUp();
        CStoreSummary::clear();
        CConnectedTip::clear();
        chain = peertest::validChain(40, 150);
    }
    static std::vector<Block> firstOf(const std::vector<Block>& c, std::size_t n) {
        return std::vector<Block>(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(n));
    }
    // The offset line with the figure the time sync came to left out: the
    // peers' clocks decide it, and sync() checks it against the clock.
    static std::string offsetLine() { return "  Network time offset: Ns\n"; }
    // One peer's report, as the rules give it.
    static std::string peerReport(const std::string& url, std::int64_t localBefore, std::int64_t localAfter,
                                  std::int64_t peerBefore, std::int64_t peerAfter, int candidates, int pushed) {
        return "  " + url + "\n    local latest: " + std::to_string(localBefore) + " -> " + std::to_string(localAfter) +
               "\n    peer latest: " + std::to_string(peerBefore) + " -> " + std::to_string(peerAfter) +
               "\n    candidate blocks: " + std::to_string(candidates) +
               "\n    pushed blocks: " + std::to_string(pushed) + "\n";
    }
    static std::string sync(cm::push_kind kind) {
        std::ostringstream out;
        cm::syncPeers(out, kind);
        std::string text = out.str();
        const std::string tag = "  Network time offset: ";
        const std::size_t at = text.find(tag);
        if (at == std::string::npos) return text;
        const std::size_t end = text.find("s\n", at);
        const std::string figure = text.substr(at + tag.size(), end - at - tag.size());
        EXPECT_EQ(figure, std::to_string(CNetworkTime::getOffset()));
        return text.replace(at + tag.size(), end - at - tag.size(), "N");
    }
    static void expectConsistent() {
        const std::vector<std::string> problems = chaintest::checkStoreInvariants();
        EXPECT_TRUE(problems.empty()) << problems.front();
    }
    std::vector<Block> chain;
};

TEST_F(ConsoleMaintenanceTest, SyncAndSyncFullWithThePeerBehindEqualAndAhead) {
    const std::int64_t n10 = chain[9].number, n30 = chain[29].number, n40 = chain[39].number;
    const std::string head = " Syncing local peers... \n", fullHead = " Full syncing local peers... \n";
    {
        // Behind: the peer has 10 blocks of this node's 30; its tip is on the
        // local chain, so the push offers the 20 above it and the peer takes
        // them.
        peertest::storeChain(firstOf(chain, 30));
        peertest::ChainNodeProcess peer("ChainNode.Serve", firstOf(chain, 10));
        ASSERT_FALSE(peer.url().empty());
        CLocalPeerClient::setPeers({peer.url()});
        const std::string got = sync(cm::push_kind::recent);
        EXPECT_EQ(got, head + offsetLine() + peerReport(peer.url(), n30, n30, n10, n30, 20, 20));
        expectConsistent();
        // Equal: the peer holds the local tip, so nothing is offered; the full
        // push still offers the whole chain, all taken as already stored.
        EXPECT_EQ(sync(cm::push_kind::recent), head + offsetLine() + peerReport(peer.url(), n30, n30, n30, n30, 0, 0));
        EXPECT_EQ(sync(cm::push_kind::full_chain),
                  fullHead + offsetLine() + peerReport(peer.url(), n30, n30, n30, n30, 30, 30));
        expectConsistent();
    }
    {
        // Ahead: the peer has 40; the pull brings this node to 40, then all 40
        // are offered back.
        peertest::ChainNodeProcess peer("ChainNode.Serve", chain);
        ASSERT_FALSE(peer.url().empty());
        CLocalPeerClient::setPeers({peer.url()});
        EXPECT_EQ(sync(cm::push_kind::full_chain),
                  fullHead + offsetLine() + peerReport(peer.url(), n30, n40, n40, n40, 40, 40));
        expectConsistent();
        CBlockDB db;
        EXPECT_EQ(db.getLatestBlockHash(), chain.back().hash);

        std::ostringstream request;
        cm::requestBlocks(request);
        EXPECT_EQ(request.str(), " Request block... \n id: " + std::to_string(n40) + "\n");
        expectConsistent();
    }
}

TEST_F(ConsoleMaintenanceTest, RefusedPushesShowThePeersReplySafely) {
    peertest::storeChain(firstOf(chain, 30));
    const std::string mib(1 << 20, 'y');
    const struct {
        std::string reply;
        std::string shown;
    } cases[] = {
        {"{\"status\":\"invalid\"}", "{\"status\":\"invalid\"}"},
        {"", "(empty response)"},
        {"bad\x1b[2J\x1b]0;owned\x07 block\r\n", "bad?[2J?]0;owned? block??"},
        {"\x1b[31m" + mib, "?[31m" + mib.substr(0, 507)},
    };
    for (const auto& c : cases) {
        ChainScript script;
        script.chain = firstOf(chain, 10);
        const std::string reply = c.reply;
        script.submit = [reply](const std::string&) { return answer(reply, 400); };
        ScriptedPeer peer(script);
        CLocalPeerClient::setPeers({peer.url()});
        const std::string got = sync(cm::push_kind::recent);
        const std::int64_t n10 = chain[9].number, n30 = chain[29].number;
        EXPECT_EQ(got, " Syncing local peers... \n" + offsetLine() + peerReport(peer.url(), n30, n30, n10, n10, 20, 0) +
                           "    failed block: " + std::to_string(chain[10].number) + "\n    response: " + c.shown +
                           "\n")
            << c.shown.substr(0, 40);
        EXPECT_EQ(cm::shownResponse(c.reply), c.shown);
    }
    expectConsistent();
}

TEST_F(ConsoleMaintenanceTest, NoPeers) {
    CLocalPeerClient::setPeers({});
    EXPECT_EQ(sync(cm::push_kind::recent),
              " Syncing local peers... \n"
              "  No local peers configured. Start with --peer http://host:port\n" +
                  offsetLine());
    // A tip left behind its stored children: the one rebuild moves it.
    const std::vector<Block> part = firstOf(chain, 20);
    peertest::storeChain(part);
    for (std::size_t i = 20; i < 25; ++i)
        ASSERT_TRUE(chaintest::putBlock(chain[i], chaintest::PutOptions::storeOnly()));
    CBlockDB db;
    const std::int64_t connected = CConnectedTip::current(db).number;
    std::ostringstream out;
    cm::recoverChain(out);
    const std::string t20 = std::to_string(chain[19].number), t25 = std::to_string(chain[24].number);
    EXPECT_EQ(out.str(), " Chain recovery:\n  latest before: " + t20 +
                             "\n  connected before: " + std::to_string(connected) +
                             "\n  fork variants before: 0\n"
                             "  No local peers configured. Start with --peer http://host:port\n"
                             "  sync pass 1\n  repair: " +
                             t20 + " -> " + t25 + "\n  sync pass 2\n  latest after: " + t25 +
                             "\n  connected after: " + t25 + "\n  fork variants after: 0\n");
    expectConsistent();
}

TEST_F(ConsoleMaintenanceTest, RepairChainAfterAForkSwitch) {
    // The chain's first 20 blocks; then a longer branch from block 10, stored
    // under its hashes only, which the rebuild switches to.
    peertest::storeChain(firstOf(chain, 20));
    Block parent = chain[9];
    for (int i = 0; i < 15; ++i) {
        parent = peertest::validChild(parent, parent.number + 1, 1);
        ASSERT_TRUE(chaintest::putBlock(parent, chaintest::PutOptions::storeOnly()));
    }
    std::ostringstream out;
    cm::repairChain(out);
    EXPECT_EQ(out.str(), " Chain repair:\n  connected latest before: " + std::to_string(chain[19].number) +
                             "\n  connected latest after: " + std::to_string(parent.number) + "\n");
    CBlockDB db;
    EXPECT_EQ(db.getLatestBlockHash(), parent.hash);
    EXPECT_EQ(db.getLastReorgInfo().new_hash, parent.hash);
    expectConsistent();
    // Nothing to change the second time.
    std::ostringstream again;
    cm::repairChain(again);
    EXPECT_EQ(again.str(), " Chain repair:\n  connected latest before: " + std::to_string(parent.number) +
                               "\n  connected latest after: " + std::to_string(parent.number) + "\n");
}

TEST_F(ConsoleMaintenanceTest, PrintChainReindexAndResetAll) {
    peertest::storeChain(firstOf(chain, 12));
    const std::string key = chaintest::testKey(0).pub;
    CFunctions status;
    CChainScan(status).scanChain(key);
    const std::vector<CFunctions::user_structure> users = CUserDB::getUsers();
    ASSERT_FALSE(users.empty());

    std::ostringstream printed;
    cm::printChain(printed, status, key);
    const std::string p = printed.str();
    EXPECT_EQ(p.rfind(" Blockchain detail: \n", 0), 0u);
    const std::string ends = "First Block:  " + std::to_string(chain[0].number) +
                             "\nLatest Block: " + std::to_string(chain[11].number) + "\n";
    ASSERT_GE(p.size(), ends.size());
    EXPECT_EQ(p.substr(p.size() - ends.size()), ends);
    for (int i = 0; i < 12; ++i) EXPECT_NE(p.find(chain[i].hash.substr(0, 8)), std::string::npos) << i;

    std::ostringstream reindexed;
    chaintest::captureStdout([&] { cm::reindex(reindexed, status, key); });
    EXPECT_EQ(reindexed.str().rfind(" Reindex: \n", 0), 0u);
    const std::vector<CFunctions::user_structure> after = CUserDB::getUsers();
    ASSERT_EQ(after.size(), users.size());
    for (std::size_t i = 0; i < users.size(); ++i) {
        EXPECT_EQ(after[i].public_key, users[i].public_key);
        EXPECT_EQ(after[i].balance, users[i].balance);
    }
    EXPECT_EQ(CUserDB::getScannedBlockId(), chain[11].number);
    expectConsistent();

    std::ostringstream out, err;
    chaintest::captureStdout([&] { cm::resetAll(out, err); });
    EXPECT_EQ(out.str(), " Purging node data: \n");
    EXPECT_EQ(err.str(), "");
    // Nothing but the schema version, written again for the store that stays open.
    EXPECT_EQ(chaintest::storeKeys(), std::vector<std::string>{"chain:schema_version"});
    EXPECT_FALSE(CLocalPeerClient::isRunning());
    EXPECT_EQ(CUserDB::getUsers().size(), users.size());
}

}  // namespace
