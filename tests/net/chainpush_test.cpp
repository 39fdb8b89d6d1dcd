// The chain push against a scripted peer: where a push starts for each kind
// of peer status, the 200-block limit, the stop at the first refusal with
// its score changes, the GET fallback, and the full-chain push that leaves
// the registry alone; and two minutes of sync cycles beside a peer of
// another network, which is never offered a block.
#include <gtest/gtest.h>

#include <algorithm>

#include "chain/store/blockdb.h"
#include "net/peerfetch.h"
#include "net/peerlimits.h"
#include "support/peerfixture.h"

namespace {

using chaintest::Block;
using peertest::answer;
using peertest::ChainScript;
using peertest::PeerAnswer;
using peertest::PeerRequest;
using peertest::ScriptedPeer;
using Result = CLocalPeerClient::push_result;

class ChainPushTest : public peertest::PeerClientTest {
protected:
    void SetUp() override {
        PeerClientTest::SetUp();
        // Ending 150 slots back, so that a peer may be 100 blocks ahead.
        chain = peertest::validChain(250, 150);
        chaintest::putBlocks(chain);  // a push only reads the store
    }
    // The block numbers submitted by POST, in order.
    static std::vector<std::int64_t> submitted(const ScriptedPeer& peer) {
        std::vector<std::int64_t> numbers;
        for (const PeerRequest& r : peer.requests())
            if (r.line() == "POST /api/blocks/submit") numbers.push_back(CFunctions::readBlocks(r.body).at(0).number);
        return numbers;
    }
    std::vector<std::int64_t> numbersFrom(std::size_t index, std::size_t count) const {
        std::vector<std::int64_t> numbers;
        for (std::size_t i = index; i < chain.size() && numbers.size() < count; ++i) numbers.push_back(chain[i].number);
        return numbers;
    }
    std::vector<Block> chain;
};

PeerAnswer acceptAll(const std::string&) { return answer("{\"status\":\"accepted\",\"canonical\":\"yes\"}", 202); }

TEST_F(ChainPushTest, WhereAPushStarts) {
    const std::size_t tipIndex = chain.size() - 1;
    const struct {
        std::string name;
        std::function<void(ChainScript&)> status;
        std::size_t fromIndex;  // first block offered; SIZE_MAX: nothing
        int candidates;
    } cases[] = {
        // Its tip is our block at index 200: only the blocks after it.
        {"behind on our chain",
         [&](ChainScript& s) {
             s.claimLatest = true;
             s.claimedLatest = chain[200].number;
             s.claimedLatestHash = chain[200].hash;
         },
         201, 49},
        // Its tip names no hash: from 100 numbers below it.
        {"tip without hash",
         [&](ChainScript& s) {
             s.claimLatest = true;
             s.claimedLatest = chain[200].number;
         },
         101, 149},
        {"tip hash differs",
         [&](ChainScript& s) {
             s.claimLatest = true;
             s.claimedLatest = chain[200].number;
             s.claimedLatestHash = "another";
         },
         0, 250},
        // On a branch of its own past our tip: from the first block, so the
        // blocks where the branches meet are offered too.
        {"on another branch",
         [&](ChainScript& s) {
             s.claimLatest = true;
             s.claimedLatest = chain[tipIndex].number + 50;
             s.claimedLatestHash = std::string(64, 'b');
         },
         0, 250},
        {"no tip", [](ChainScript& s) { s.claimLatest = true; }, 0, 250},
        {"other genesis", [](ChainScript& s) { s.genesisMatch = "no"; }, 0, 250},
        // Ahead of us by 100 without naming its tip's hash: nothing to push.
        {"ahead",
         [&](ChainScript& s) {
             s.claimLatest = true;
             s.claimedLatest = chain[tipIndex].number + 100;
         },
         SIZE_MAX, 0},
    };
    for (const auto& c : cases) {
        ChainScript script;
        script.chain = chain;  // for the status's genesis
        c.status(script);
        script.submit = acceptAll;
        ScriptedPeer peer(script);
        CLocalPeerClient::setPeers({peer.url()});
        const Result r = CLocalPeerClient::pushToPeerDetailed(peer.url());
        EXPECT_EQ(r.candidate_blocks, c.candidates) << c.name;
        EXPECT_EQ(r.failed_block, -1) << c.name;
        EXPECT_EQ(r.response, "") << c.name;
        if (c.fromIndex == SIZE_MAX) {
            EXPECT_EQ(r.pushed_blocks, 0) << c.name;
            EXPECT_TRUE(submitted(peer).empty()) << c.name;
            continue;
        }
        // At most 200 accepted blocks per push.
        const std::vector<std::int64_t> expected = numbersFrom(c.fromIndex, 200);
        EXPECT_EQ(submitted(peer), expected) << c.name;
        EXPECT_EQ(r.pushed_blocks, static_cast<int>(expected.size())) << c.name;
        EXPECT_EQ(entry(peer.url()).score, std::min(100, 10 + r.pushed_blocks)) << c.name;
    }

    ChainScript script;
    script.chain = chain;
    script.rulesVersion = 3;
    script.submit = acceptAll;
    ScriptedPeer peer(script);
    const Result r = CLocalPeerClient::pushToPeerDetailed(peer.url());
    EXPECT_EQ(r.response, "consensus rules mismatch");
    EXPECT_TRUE(submitted(peer).empty());
    EXPECT_EQ(CLocalPeerClient::pushToPeerDetailed("nope").response, "empty peer URL");
    CLocalPeerClient::stop();
    EXPECT_EQ(CLocalPeerClient::pushToPeerDetailed(peer.url()).response, "stopping");
}

TEST_F(ChainPushTest, TheFirstRefusalEndsThePush) {
    ChainScript script;
    script.chain = chain;
    script.claimLatest = true;
    script.claimedLatest = -1;
    // The third block is stored off the peer's canonical chain, by either form.
    const std::string third = chain[2].hash;
    script.submit = [third](const std::string& text) {
        return text.find(third) != std::string::npos ? answer("{\"status\":\"stored\",\"canonical\":\"no\"}", 202)
                                                     : acceptAll("");
    };
    ScriptedPeer peer(script);
    CLocalPeerClient::setPeers({peer.url()});
    const Result r = CLocalPeerClient::pushToPeerDetailed(peer.url());
    EXPECT_EQ(r.pushed_blocks, 2);
    EXPECT_EQ(r.failed_block, chain[2].number);
    EXPECT_EQ(r.response, "{\"status\":\"stored\",\"canonical\":\"no\"}");
    // The probe (-15: no tip), then +1, +1 and -10.
    const peertest::Status e = entry(peer.url());
    EXPECT_EQ(e.score, -15 + 1 + 1 - 10);
    EXPECT_EQ(e.last_error, r.response);
    EXPECT_EQ(e.success_count, 2u);
    EXPECT_EQ(e.failure_count, 2u);
    EXPECT_EQ(submitted(peer).size(), 3u);
    // The third block was offered by GET too, then the push ended.
    EXPECT_EQ(peer.requests().back().target.substr(0, 25), "/api/blocks/submit?block=");
    EXPECT_EQ(peer.requests().size(), 1u + 4);
}

TEST_F(ChainPushTest, GetFallbackAndFullChainPush) {
    ChainScript script;
    script.chain = chain;
    script.submit = [](const std::string& text) {
        // POSTs are refused in plain text; the GET form is accepted.
        return text.compare(0, 19, "/api/blocks/submit?") == 0 ? answer("accepted") : answer("invalid block", 400);
    };
    ScriptedPeer peer(script);
    const Result r = CLocalPeerClient::pushFullChainToPeerDetailed(peer.url());
    EXPECT_EQ(r.candidate_blocks, 250);
    EXPECT_EQ(r.pushed_blocks, 200);
    EXPECT_EQ(r.response, "");
    const std::vector<PeerRequest> requests = peer.requests();
    ASSERT_EQ(requests.size(), 1u + 2 * 200);
    EXPECT_EQ(requests[1].line(), "POST /api/blocks/submit");
    EXPECT_EQ(requests[2].line(),
              "GET /api/blocks/submit?block=" + CPeerFetch::urlEncode(CFunctions().blockJSON(chain[0])));
    // The registry is left alone.
    EXPECT_TRUE(entry(peer.url()).url.empty());
    EXPECT_TRUE(CLocalPeerClient::addPeer(peer.url(), false));

    // A refusal by both forms ends it with the peer's reply.
    script.submit = [](const std::string&) { return answer("{\"status\":\"invalid\"}", 400); };
    peer.setScript(script);
    const Result refused = CLocalPeerClient::pushFullChainToPeerDetailed(peer.url());
    EXPECT_EQ(refused.pushed_blocks, 0);
    EXPECT_EQ(refused.failed_block, chain[0].number);
    EXPECT_EQ(refused.response, "{\"status\":\"invalid\"}");
    EXPECT_EQ(entry(peer.url()).score, 0);
}

TEST_F(ChainPushTest, APeerOfAnotherNetworkIsNeverPushedTo) {
    // A follower of our network, as its "varnel.conf" says.
    chaintest::writeConfigFile("genesis_block=" + std::to_string(chain[0].number) + "\ngenesis_hash=" + chain[0].hash +
                               "\n");
    // Both peers are configured, so no score ever skips them: one on a chain
    // of its own, one on ours a block behind our tip.
    ChainScript foreign;
    foreign.chain = peertest::validChain(20, 400);
    ASSERT_NE(foreign.chain[0].hash, chain[0].hash);
    foreign.submit = acceptAll;
    ChainScript behind;
    behind.chain.assign(chain.begin(), chain.end() - 1);
    behind.submit = acceptAll;
    ScriptedPeer other(foreign), ours(behind);
    CLocalPeerClient::setPeers({other.url(), ours.url()});

    const chaintest::LogTail log;
    // Two minutes of cycles, each followed by the sync thread's pause.
    const int cycles = 120 * 1000 / peerlimits::sync_pause_ms;
    std::int64_t lastAnnounce = 0;
    for (int i = 0; i < cycles; ++i) {
        CLocalPeerClient::syncCycle(lastAnnounce);
        peertest::setLocalNow(peertest::localNowForTest() + peerlimits::sync_pause_ms / 1000);
    }
    const std::vector<PeerRequest> asked = other.requests();
    EXPECT_EQ(std::count_if(asked.begin(), asked.end(),
                            [](const PeerRequest& r) { return r.target.find("/api/blocks/submit") == 0; }),
              0);
    // Our tip went to the peer behind us once a cycle.
    EXPECT_EQ(submitted(ours), std::vector<std::int64_t>(cycles, chain.back().number));
    // One line in the log for the skipped peer.
    const std::string text = log.text();
    const std::string line = "Push skipped: " + other.url() + " is on another network (its first block " +
                             std::to_string(foreign.chain[0].number) + " " + foreign.chain[0].hash + ", ours " +
                             std::to_string(chain[0].number) + " " + chain[0].hash + ").\n";
    EXPECT_NE(text.find(line), std::string::npos) << text;
    EXPECT_EQ(text.find("Push skipped: "), text.rfind("Push skipped: ")) << text;
    EXPECT_EQ(CLocalPeerClient::pushToPeerDetailed(other.url()).response, "genesis mismatch");
}

}  // namespace
