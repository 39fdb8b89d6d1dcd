// The chain pull against a scripted peer serving a valid chain: one pull at
// a time, the erase of an inconsistent store, the refusals, every request
// form and fallback with the exact requests, the fork repair, and hostile
// peers (huge tips, endless bodies, slow answers, a longer branch that turns
// invalid halfway, a stop in the middle).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "chain/chaincaches.h"
#include "chain/rules/blockrules.h"
#include "chain/store/blockdb.h"
#include "chain/store/storekeys.h"
#include "chain/store/textreadcount.h"
#include "ledger/ecdsacrypto.h"
#include "net/peerhttp.h"
#include "support/elapsed.h"
#include "support/peerfixture.h"

namespace {

using chaintest::Block;
using peertest::ChainScript;
using peertest::PeerAnswer;
using peertest::PeerRequest;
using peertest::ScriptedPeer;
using Clock = std::chrono::steady_clock;

using testsupport::msSince;

class ChainPullTest : public peertest::PeerClientTest {
protected:
    static std::int64_t localLatest() { return CBlockDB().getLatestBlockId(); }
    static std::string localHash(std::int64_t number) { return CBlockDB().getBlock(number).hash; }
    // The requests for blocks (status probes left out).
    static std::vector<std::string> blockRequests(const ScriptedPeer& peer) {
        std::vector<std::string> out;
        for (const std::string& line : peer.lines())
            if (line.find("/api/status") == std::string::npos) out.push_back(line);
        return out;
    }
    static void expectSameChain(const std::vector<Block>& chain) {
        CBlockDB db;
        EXPECT_EQ(db.getFirstBlockId(), chain.front().number);
        EXPECT_EQ(db.getLatestBlockId(), chain.back().number);
        for (const Block& b : chain) EXPECT_EQ(db.getBlock(b.number).hash, b.hash) << b.number;
        EXPECT_TRUE(chaintest::checkStoreInvariants().empty());
    }
};

TEST_F(ChainPullTest, AnEmptyStorePullsTheWholeChainInBatches) {
    ChainScript script;
    script.chain = peertest::validChain(300);
    ScriptedPeer peer(script);
    CLocalPeerClient::setPeers({peer.url()});
    EXPECT_TRUE(CLocalPeerClient::syncFromPeer(peer.url() + "/"));
    expectSameChain(script.chain);
    EXPECT_EQ(peer.lines(),
              (std::vector<std::string>{"GET /api/status", "GET /api/status", "GET /api/blocks/first",
                                        "GET /api/blocks/batch-after-hash/" + script.chain[0].hash + "/250",
                                        "GET /api/blocks/batch-after-hash/" + script.chain[250].hash + "/250"}));
    // The probe was merged into the registry.
    EXPECT_EQ(entry(peer.url()).score, 10);
    EXPECT_EQ(entry(peer.url()).latest_block_id, script.chain.back().number);

    // In step: nothing is fetched and nothing changes.
    peer.clearRequests();
    EXPECT_FALSE(CLocalPeerClient::syncFromPeer(peer.url()));
    EXPECT_TRUE(blockRequests(peer).empty());
}

// A sync of a chain that takes several pull calls, each starting with a
// best-chain rebuild: once stored, each text of a block is read back from
// the store at most once in all, since the rebuilds take what the writes
// left. Only the first block and the tip a call starts from are read again,
// by each call, to know where it stands. Afterwards the indexes are those of
// a rebuild by a process that has just opened the store.
TEST_F(ChainPullTest, ALongSyncReadsEachStoredBlockAtMostOnce) {
    ChainScript script;
    script.chain = peertest::validChain(12000);
    ScriptedPeer peer(script);
    CLocalPeerClient::setPeers({peer.url()});
    textreadcount::Counts counts;
    CBlockDB::closeDatabase();
    clearChainCaches();
    textreadcount::countNextOpen(&counts);
    std::set<std::int64_t> callTips = {script.chain.front().number};
    const auto deadline = Clock::now() + std::chrono::minutes(5);
    while (localLatest() < script.chain.back().number && Clock::now() < deadline) {
        callTips.insert(localLatest());
        CLocalPeerClient::syncFromPeer(peer.url());
    }
    ASSERT_EQ(localLatest(), script.chain.back().number);
    EXPECT_GE(callTips.size(), 3u);
    // The rebuild after the last call belongs to the sync.
    const std::int64_t tip = CBlockDB().rebuildBestChainIndex();
    {
        std::lock_guard<std::mutex> lock(counts.mutex);
        std::size_t read = 0;
        for (const Block& b : script.chain)
            for (const std::string& key : {CBlockDB::blockHashKey(b.hash), storekeys::canonicalBlockKey(b.number)}) {
                auto at = counts.byKey.find(key);
                const int reads = at == counts.byKey.end() ? 0 : at->second;
                read += reads > 0 ? 1 : 0;
                if (!callTips.count(b.number)) {
                    EXPECT_LE(reads, 1) << key << " of block " << b.number;
                }
            }
        // The counter sees the reads: the first rebuild reads every text once.
        EXPECT_GE(read, 5000u);
    }
    const auto synced = chaintest::storeDump();
    CBlockDB::closeDatabase();
    textreadcount::countNextOpen(nullptr);
    clearChainCaches();
    EXPECT_EQ(CBlockDB().rebuildBestChainIndex(), tip);
    EXPECT_TRUE(chaintest::storeDump() == synced) << "a cold rebuild changed the store";
    expectSameChain(script.chain);
}

TEST_F(ChainPullTest, OtherRequestFormsWhenBatchesAreNotServed) {
    ChainScript script;
    script.chain = peertest::validChain(4);
    script.batch = false;
    ScriptedPeer peer(script);
    CLocalPeerClient::setPeers({peer.url()});
    EXPECT_TRUE(CLocalPeerClient::syncFromPeer(peer.url()));
    expectSameChain(script.chain);
    const auto& c = script.chain;
    std::vector<std::string> expected = {"GET /api/blocks/first"};
    for (int i = 0; i < 3; ++i) {
        expected.push_back("GET /api/blocks/batch-after-hash/" + c[i].hash + "/250");
        expected.push_back("GET /api/blocks/after-hash/" + c[i].hash);
    }
    EXPECT_EQ(blockRequests(peer), expected);

    // Only "/api/blocks/after/N" served: the chain still arrives.
    chaintest::ScopedStoreDir fresh("varnel-pull");
    script.afterHash = false;
    peer.setScript(script);
    peer.clearRequests();
    EXPECT_TRUE(CLocalPeerClient::syncFromPeer(peer.url()));
    expectSameChain(script.chain);
    expected = {"GET /api/blocks/first"};
    for (int i = 0; i < 3; ++i) {
        expected.push_back("GET /api/blocks/batch-after-hash/" + c[i].hash + "/250");
        expected.push_back("GET /api/blocks/after-hash/" + c[i].hash);
        expected.push_back("GET /api/blocks/after/" + std::to_string(c[i].number));
    }
    EXPECT_EQ(blockRequests(peer), expected);
}

TEST_F(ChainPullTest, Refusals) {
    const std::vector<Block> chain = peertest::validChain(3);
    const std::vector<Block> other = peertest::validChain(2, 40);
    const struct {
        std::string name;
        std::function<void(ChainScript&)> change;
        std::string config;
        const char* error;
    } cases[] = {
        {"rules 3", [](ChainScript& s) { s.rulesVersion = 3; }, "", "consensus rules mismatch"},
        {"protocol 2", [](ChainScript& s) { s.protocolVersion = 2; }, "", "consensus rules mismatch"},
        {"no tip", [](ChainScript& s) { s.claimLatest = true; }, "", "missing latest block"},
        {"tip beyond the clock",
         [](ChainScript& s) {
             s.claimLatest = true;
             s.claimedLatest = 1000000000000000;
             s.claimedLatestHash = "h";
         },
         "", "missing latest block"},
        // The configuration names another genesis; the peer's "yes" is not consulted.
        {"genesis", [](ChainScript&) {},
         "genesis_block=" + std::to_string(other[0].number) + "\ngenesis_hash=" + other[0].hash + "\n",
         "genesis mismatch"},
    };
    for (const auto& c : cases) {
        ChainScript script;
        script.chain = chain;
        c.change(script);
        ScriptedPeer peer(script);
        chaintest::writeConfigFile(c.config);
        CLocalPeerClient::setPeers({peer.url()});
        EXPECT_FALSE(CLocalPeerClient::syncFromPeer(peer.url())) << c.name;
        EXPECT_EQ(entry(peer.url()).last_error, c.error) << c.name;
        EXPECT_TRUE(blockRequests(peer).empty()) << c.name;
        EXPECT_EQ(localLatest(), -1) << c.name;
    }

    // A local genesis other than the configured one.
    peertest::storeChain(other);
    ChainScript script;
    script.chain = chain;
    ScriptedPeer peer(script);
    chaintest::writeConfigFile("genesis_block=" + std::to_string(chain[0].number) + "\ngenesis_hash=" + chain[0].hash +
                               "\n");
    CLocalPeerClient::setPeers({peer.url()});
    EXPECT_FALSE(CLocalPeerClient::syncFromPeer(peer.url()));
    EXPECT_EQ(entry(peer.url()).last_error, "local genesis mismatch");
    EXPECT_EQ(localLatest(), other.back().number);
}

TEST_F(ChainPullTest, OnePullAtATime) {
    ChainScript script;
    script.chain = peertest::validChain(3);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ScriptedPeer peer([script, released](const PeerRequest& r) {
        released.wait_for(std::chrono::seconds(10));
        return script(r);
    });
    CLocalPeerClient::setPeers({peer.url()});
    auto first = std::async(std::launch::async, [&] { return CLocalPeerClient::syncFromPeer(peer.url()); });
    ASSERT_TRUE(peer.waitForRequests(1, 5000));
    const auto start = Clock::now();
    EXPECT_FALSE(CLocalPeerClient::syncFromPeer(peer.url()));
    EXPECT_LT(msSince(start), 200);
    EXPECT_EQ(peer.lines().size(), 1u);  // the second call sent nothing
    release.set_value();
    EXPECT_TRUE(first.get());
    expectSameChain(script.chain);
}

TEST_F(ChainPullTest, AStoreWithATipButNoFirstBlockIsErasedFirst) {
    const std::vector<Block> chain = peertest::validChain(2);
    chaintest::PutOptions noFirst;
    ASSERT_TRUE(chaintest::putBlock(chain[0], noFirst));
    ASSERT_EQ(CBlockDB().getFirstBlockId(), -1);
    ASSERT_GE(localLatest(), 0);
    // Erased before anything is asked, even of a peer that does not answer.
    EXPECT_FALSE(CLocalPeerClient::syncFromPeer("http://127.0.0.1:9"));
    EXPECT_EQ(localLatest(), -1);
    // Nothing but the schema version, written again for the store that stays open.
    EXPECT_EQ(chaintest::storeKeys(), std::vector<std::string>{"chain:schema_version"});
}

TEST_F(ChainPullTest, AtThePeersTip) {
    const std::vector<Block> chain = peertest::validChain(6);
    peertest::storeChain(chain);
    ChainScript script;
    // Two blocks behind us, on our chain: nothing to do.
    script.chain.assign(chain.begin(), chain.end() - 2);
    ScriptedPeer peer(script);
    CLocalPeerClient::setPeers({peer.url()});
    EXPECT_FALSE(CLocalPeerClient::syncFromPeer(peer.url()));
    EXPECT_TRUE(blockRequests(peer).empty());

    // The peer's tip is not ours: the fork repair starts at most 3000
    // numbers below the local tip, never below the first block.
    script.chain.push_back(peertest::validChild(script.chain.back(), chain[4].number, 7));
    peer.setScript(script);
    peer.clearRequests();
    EXPECT_TRUE(CLocalPeerClient::syncFromPeer(peer.url()));
    const std::vector<std::string> requests = blockRequests(peer);
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0], "GET /api/blocks/" + std::to_string(chain[0].number));
    // Both branches are stored; the longer one stays the tip.
    EXPECT_EQ(CBlockDB().getBlockByHash(script.chain.back().hash).number, chain[4].number);
    EXPECT_EQ(localLatest(), chain.back().number);
    EXPECT_TRUE(chaintest::checkStoreInvariants().empty());
}

TEST_F(ChainPullTest, NumberByNumberThenARePullFromTheFirstBlock) {
    // Ours: a genesis 700 slots back and one block; the peer's: the same
    // genesis and another block one slot later. The peer serves neither
    // the block after our tip nor the window start by number, so the fork
    // repair asks number by number (at most 500 requests) and then re-pulls
    // the peer's chain from its first block.
    std::vector<Block> ours = peertest::validChain(1, 700);
    ours.push_back(peertest::validChild(ours[0], now - 10));
    peertest::storeChain(ours);
    ChainScript script;
    script.chain = {ours[0], peertest::validChild(ours[0], now - 9, 5)};
    script.byNumber = false;
    ScriptedPeer peer(script);
    CLocalPeerClient::setPeers({peer.url()});
    EXPECT_TRUE(CLocalPeerClient::syncFromPeer(peer.url()));
    EXPECT_EQ(localLatest(), now - 9);
    EXPECT_EQ(localHash(now - 9), script.chain[1].hash);

    const std::vector<std::string> requests = blockRequests(peer);
    std::vector<std::string> byNumber;
    for (const std::string& line : requests)
        if (line.compare(0, 16, "GET /api/blocks/") == 0 && std::isdigit(static_cast<unsigned char>(line[16])))
            byNumber.push_back(line);
    ASSERT_EQ(byNumber.size(), 1u + 500);
    const std::int64_t start = ours[0].number;
    EXPECT_EQ(byNumber[0], "GET /api/blocks/" + std::to_string(start));  // the window's start
    EXPECT_EQ(byNumber[1], "GET /api/blocks/" + std::to_string(start));  // then number by number
    EXPECT_EQ(byNumber.back(), "GET /api/blocks/" + std::to_string(start + 499));
    const auto first = std::find(requests.begin(), requests.end(), "GET /api/blocks/first");
    ASSERT_NE(first, requests.end());
    EXPECT_GT(first - requests.begin(), 500);
    EXPECT_TRUE(chaintest::checkStoreInvariants().empty());
}

TEST_F(ChainPullTest, ALongerBranchThatTurnsInvalidHalfway) {
    const std::vector<Block> ours = peertest::validChain(6, 20);
    peertest::storeChain(ours);
    // The peer's branch leaves ours after three blocks and runs to ten
    // blocks past the fork; its eighth block carries a broken signature.
    ChainScript script;
    script.chain.assign(ours.begin(), ours.begin() + 3);
    while (script.chain.size() < 13)
        script.chain.push_back(peertest::validChild(script.chain.back(), script.chain.back().number + 1, 3));
    script.chain[7].signature = std::string(128, '1');
    ScriptedPeer peer(script);
    CLocalPeerClient::setPeers({peer.url()});
    EXPECT_TRUE(CLocalPeerClient::syncFromPeer(peer.url()));
    // The valid part of the branch is longer than ours and becomes the tip.
    EXPECT_EQ(localLatest(), script.chain[6].number);
    EXPECT_EQ(localHash(script.chain[6].number), script.chain[6].hash);
    EXPECT_EQ(CBlockDB().getBlockByHash(script.chain[7].hash).number, -1);
    EXPECT_TRUE(chaintest::checkStoreInvariants().empty());
    EXPECT_LT(peer.lines().size(), 40u);
    // A second pull goes no further and ends as quickly.
    peer.clearRequests();
    CLocalPeerClient::syncFromPeer(peer.url());
    EXPECT_EQ(localLatest(), script.chain[6].number);
    EXPECT_LT(peer.lines().size(), 40u);
}

// A block whose hashes no longer hold, its header (its time changed) or a
// record (its amount changed) no longer giving the hash it names, is refused
// wherever it comes: in the first batch, read on the storing thread, and in
// a batch read ahead, whose hashes the reading thread worked out for the
// rules.
TEST_F(ChainPullTest, ABlockWhoseHashesDoNotHoldIsRefusedInEveryBatch) {
    const std::vector<Block> valid = peertest::validChain(300);
    const struct {
        const char* name;
        std::function<void(Block&)> change;
    } changes[] = {
        {"header", [](Block& b) { b.time = std::to_string(std::stoll(b.time) + 1); }},
        {"record", [](Block& b) { b.records.at(0).time = std::to_string(std::stoll(b.records.at(0).time) + 1); }},
    };
    for (const auto& c : changes) {
        for (std::size_t changed : {100u, 260u}) {
            SCOPED_TRACE(std::string(c.name) + " of block " + std::to_string(changed));
            const chaintest::ScopedStoreDir store("varnel-chainpull-hash");
            clearChainCaches();
            ChainScript script;
            script.chain = valid;
            c.change(script.chain[changed]);
            ScriptedPeer peer(script);
            CLocalPeerClient::setPeers({peer.url()});
            CLocalPeerClient::syncFromPeer(peer.url());
            EXPECT_EQ(localLatest(), valid[changed - 1].number);
            EXPECT_EQ(CBlockDB().getBlockByHash(valid[changed].hash).number, -1);
            EXPECT_TRUE(chaintest::checkStoreInvariants().empty());
        }
    }
}

// A pulled batch read while the batch before it is stored has what the
// rules find of each block alone worked out on the reading thread; the rules
// then check only the rest, in its place. A block breaking one or two rules
// in such a batch gets the refusal that a store of the same blocks without
// those verdicts gives: the first rule broken in the rules' order, whether
// it needs the block alone, a signature or the ledger. A header text with a
// reserved character does not come through a peer's answer as it was, so
// that block is handed to the store with its verdicts instead.
TEST_F(ChainPullTest, APulledBlockGetsTheRefusalOfADirectStore) {
    const std::vector<Block> valid = peertest::validChain(300);
    const chaintest::TestKey& creator = chaintest::testKey(0);
    const chaintest::TestKey& other = chaintest::testKey(1);
    auto reserved = [](Block& b) { b.network += '{'; };
    auto oversized = [](Block& b) { b.records.at(0).value = std::string(300, 'v'); };
    auto badSignature = [&](Block& b) { b.signature = valid[3].signature; };
    auto badRecordSignature = [&](Block& b) { b.records.at(0).sig = valid[3].records.at(0).sig; };
    const struct {
        const char* name;
        std::function<void(Block&)> change;  // before the block is sealed again, by sealer
        std::function<void(Block&)> after;   // after it is sealed
        const chaintest::TestKey* sealer;
        std::string line;
        bool pulled = true;
    } cases[] = {
        {"a header reserved character", reserved, nullptr, &creator,
         "Reject block: block field holds a reserved character.\n", false},
        {"a reserved character, then a bad signature", reserved, badSignature, &creator,
         "Reject block: block field holds a reserved character.\n", false},
        {"a reserved character, then another creator", reserved, nullptr, &other,
         "Reject block: block field holds a reserved character.\n", false},
        {"an oversized record", oversized, nullptr, &creator, "Reject block: oversized record.\n"},
        {"a record name with a control byte", [](Block& b) { b.records.at(0).name = "a\tb"; }, nullptr, &creator,
         "Reject block: oversized record.\n"},
        {"no creator key", nullptr,
         [](Block& b) {
             b.creator_key.clear();
             b.hash = CFunctions().getBlockHash(b);
         },
         &creator, "Reject block: block creator is missing.\n"},
        {"a bad block signature", nullptr, badSignature, &creator, "Reject block: block signature is invalid.\n"},
        {"a bad block signature, then a bad record signature", badRecordSignature, badSignature, &creator,
         "Reject block: block signature is invalid.\n"},
        {"another creator", nullptr, nullptr, &other, "Reject block: block creator is not selected for this slot.\n"},
        {"another creator, then a bad record signature", badRecordSignature, nullptr, &other,
         "Reject block: block creator is not selected for this slot.\n"},
        {"a record hash that does not hold", [](Block& b) { b.records.at(0).time += "1"; }, nullptr, &creator,
         "Reject block: record hash mismatch.\n"},
        {"a bad record signature", badRecordSignature, nullptr, &creator,
         "Reject block: record signature is invalid.\n"},
        // The second record bears the first one's signature, which holds for
        // the first record only.
        {"a bad signature on a second record",
         [&](Block& b) {
             chaintest::Record copy = chaintest::makeRecord(CFunctions::HEART_BEAT, creator, "", 0, 0, 0, 7);
             copy.sig = b.records.at(0).sig;
             b.records.push_back(copy);
         },
         nullptr, &creator, "Reject block: record signature is invalid.\n"},
    };
    auto firstRefusal = [](const std::string& log) {
        const std::size_t at = log.find("Reject block: ");
        return at == std::string::npos ? std::string() : log.substr(at, log.find('\n', at) + 1 - at);
    };
    // In the batch read ahead (the first batch is blocks 1 to 250).
    const std::size_t changed = 260;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Block> chain = valid;
        Block& b = chain[changed];
        if (c.change) c.change(b);
        chaintest::sealBlock(b, *c.sealer);
        if (c.after) c.after(b);
        if (c.pulled) {
            SCOPED_TRACE("pulled");
            const chaintest::ScopedStoreDir store("varnel-chainpull-refusal");
            clearChainCaches();
            CECDSACrypto::clearVerifyCache();
            ChainScript script;
            script.chain = chain;
            ScriptedPeer peer(script);
            CLocalPeerClient::setPeers({peer.url()});
            const chaintest::LogTail log;
            CLocalPeerClient::syncFromPeer(peer.url());
            EXPECT_EQ(localLatest(), valid[changed - 1].number);
            EXPECT_EQ(firstRefusal(log.text()), c.line);
        }
        const std::vector<Block> rest(chain.begin() + 1, chain.end());
        std::vector<block_verdicts> verdicts;
        for (const Block& r : rest) verdicts.push_back(CBlockRules::verdictsOf(r));
        for (bool withVerdicts : {false, true}) {
            SCOPED_TRACE(withVerdicts ? "stored with its verdicts" : "stored directly");
            const chaintest::ScopedStoreDir store("varnel-chainpull-refusal");
            clearChainCaches();
            CECDSACrypto::clearVerifyCache();
            CBlockDB db;
            ASSERT_TRUE(db.AddBlock(chain[0]));
            db.setFirstBlockId(chain[0].number);
            const chaintest::LogTail log;
            db.AddBlocks(rest, nullptr, nullptr, nullptr, nullptr, withVerdicts ? &verdicts : nullptr);
            EXPECT_EQ(localLatest(), valid[changed - 1].number);
            EXPECT_EQ(firstRefusal(log.text()), c.line);
        }
    }
}

TEST_F(ChainPullTest, EndlessBodiesAndSlowAnswers) {
    ChainScript script;
    script.chain = peertest::validChain(3);
    // Batches never end (and pass the cap at once); the one-block form
    // answers just under the time-out.
    CPeerHttp::setLimits({1000, 1000, 1u << 20});
    ScriptedPeer peer([script](const PeerRequest& r) {
        PeerAnswer a = script(r);
        if (r.target.find("/batch-after-hash/") != std::string::npos) a.endless = true;
        if (r.target.find("/after-hash/") != std::string::npos) a.delayMs = 600;
        return a;
    });
    CLocalPeerClient::setPeers({peer.url()});
    EXPECT_TRUE(CLocalPeerClient::syncFromPeer(peer.url()));
    expectSameChain(script.chain);
}

TEST_F(ChainPullTest, ADripFeedingPeerCannotHoldThePullPastItsDeadline) {
    ChainScript script;
    script.chain = peertest::validChain(40);
    script.batch = false;
    CPeerHttp::setLimits({1000, 500, 40u << 20});
    CLocalPeerClient::setPullDeadlineMs(1500);
    ScriptedPeer peer([script](const PeerRequest& r) {
        PeerAnswer a = script(r);
        if (r.target.find("/after-hash/") != std::string::npos) a.delayMs = 200;
        return a;
    });
    CLocalPeerClient::setPeers({peer.url()});
    const auto start = Clock::now();
    EXPECT_TRUE(CLocalPeerClient::syncFromPeer(peer.url()));
    EXPECT_LT(msSince(start), 3000);
    EXPECT_GT(localLatest(), script.chain.front().number);
    EXPECT_LT(localLatest(), script.chain.back().number);
    EXPECT_TRUE(chaintest::checkStoreInvariants().empty());
}

TEST_F(ChainPullTest, StopEndsAPullAtOnce) {
    ChainScript script;
    script.chain = peertest::validChain(5);
    ScriptedPeer peer([script](const PeerRequest& r) {
        PeerAnswer a = script(r);
        if (r.target.find("/batch-after-hash/") != std::string::npos) a.delayMs = 8000;
        return a;
    });
    CLocalPeerClient::setPeers({peer.url()});
    auto pull = std::async(std::launch::async, [&] { return CLocalPeerClient::syncFromPeer(peer.url()); });
    ASSERT_TRUE(peer.waitForRequests(4, 5000));  // two probes, the first block, the first batch
    const auto start = Clock::now();
    CLocalPeerClient::stop();
    ASSERT_EQ(pull.wait_for(std::chrono::milliseconds(1500)), std::future_status::ready);
    EXPECT_TRUE(pull.get());  // the first block was stored
    EXPECT_LT(msSince(start), 1500);
    EXPECT_EQ(peer.lines().size(), 4u);  // nothing asked after the stop
    EXPECT_FALSE(CLocalPeerClient::syncFromPeer(peer.url()));
}

}  // namespace
