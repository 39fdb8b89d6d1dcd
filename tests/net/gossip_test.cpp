// Gossip of records and blocks and the block handoff, against scripted
// peers: the choice and order of peers, the exact requests of announce,
// submit and the GET fallback, how replies are judged, what is never sent,
// and the handoff message against independently computed hashes.
#include <gtest/gtest.h>

#include <map>

#include "ledger/ecdsacrypto.h"
#include "net/blockhandoff.h"
#include "net/peerfetch.h"
#include "net/peerreplies.h"
#include "support/peerfixture.h"

namespace {

using chaintest::Block;
using chaintest::Record;
using peertest::answer;
using peertest::PeerAnswer;
using peertest::PeerRequest;
using peertest::statusJson;
using peertest::StatusPeers;

// Must equal chaintest::testKey(0).pub: HandoffMessage puts that key into its block and expects
// this text as the creator, and the fixed handoff hash there covers it.
const std::string kKey0 = "03E69AD365C698024D28CBCC6F564ADB090A13A1242A804464609FA36533DDBF4C";

// Scripted peers whose gossip routes answer from a table of target -> reply
// (a 404 for any other).
class GossipPeers {
public:
    // The script captures this, so the object has to stay in place while its peer runs; the mutex
    // member already rules out copying and moving.
    GossipPeers() {
        peers.setOther([this](const PeerRequest& r) {
            std::lock_guard<std::mutex> lock(mutex_);
            const std::string* best = nullptr;
            std::size_t bestLength = 0;
            // Two different starts of equal length cannot both match one target, so the choice is
            // never a tie. Example: "/gets/api/records/submit?record=..." matches both
            // "/gets/api/records/submit" and the same text with "?", and the longer one wins. That
            // is how a test gives the GET another reply than the POST.
            for (const auto& [start, reply] : replies_)
                if (r.target.compare(0, start.size(), start) == 0 && start.size() >= bestLength) {
                    best = &reply;
                    bestLength = start.size();
                }
            // best points into replies_, so the answer is built while the lock is still held.
            return best != nullptr ? answer(*best) : peertest::notFound();
        });
    }
    // Requests whose target begins with `start` get `reply` (the longest
    // such start decides).
    void reply(const std::string& start, const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        replies_[start] = text;
    }
    // The gossip requests (status probes left out).
    std::vector<PeerRequest> sent() {
        // Status probes go to the same scripted peer and are recorded with the rest. Counted here,
        // they would upset the exact request counts and indexes the tests check.
        std::vector<PeerRequest> out;
        for (const PeerRequest& r : peers.peer().requests())
            if (r.target.find("/api/status") == std::string::npos) out.push_back(r);
        return out;
    }
    std::vector<std::string> sentLines() {
        std::vector<std::string> out;
        // A GET fallback carries the whole encoded record or block in its target, so lines are cut
        // to 80 characters to keep failure output readable. A full comparison works only for
        // shorter lines, such as the 26 characters of "POST /p/api/records/submit".
        for (const PeerRequest& r : sent()) out.push_back(r.line().substr(0, 80));
        return out;
    }
    StatusPeers peers;

private:
    std::mutex mutex_;
    std::map<std::string, std::string> replies_;
};

class GossipTest : public peertest::PeerClientTest {
protected:
    void SetUp() override {
        PeerClientTest::SetUp();
        chain = peertest::validChain(3);
        peertest::storeChain(chain);
    }
    // First block and tip are those of the stored chain, so a peer with this status is neither
    // ahead nor on another chain. Only the key differs between peers.
    std::string goodStatus(const std::string& key) const {
        return statusJson(chain.front().number, chain.front().hash, chain.back().number, chain.back().hash, 1, 2, "yes",
                          key);
    }
    Record record() const {
        return chaintest::makeRecord(CFunctions::TRANSFER_CURRENCY, chaintest::testKey(1), chaintest::testKey(2).pub,
                                     1.5, 0.01, 1, 1700000000);
    }
    std::vector<Block> chain;
};

TEST_F(GossipTest, CreatorPeerFirstAndLowScoresLast) {
    GossipPeers g;
    g.peers.set("/good", goodStatus("02OTHER"));
    g.peers.set("/creator", goodStatus(kKey0));
    g.peers.set("/low", goodStatus("02LOW"));
    g.reply("/", "accepted");
    CLocalPeerClient::setPeers({g.peers.url("/seed")});
    ASSERT_TRUE(CLocalPeerClient::addVerifiedPeer(g.peers.url("/good"), false));
    ASSERT_TRUE(CLocalPeerClient::addVerifiedPeer(g.peers.url("/low"), false));
    // Added last and with a lower score than /good, so neither insertion order nor score can
    // explain its first place when creators are preferred.
    ASSERT_TRUE(CLocalPeerClient::addVerifiedPeer(g.peers.url("/creator"), false));
    for (int i = 0; i < 8; ++i) CLocalPeerClient::notePeerFailure(g.peers.url("/low"), "slow");   // 10 - 64: -54
    // Each failure costs 8. A peer from setPeers starts at 0 and one from addVerifiedPeer at 10,
    // hence 0 - 32 here.
    for (int i = 0; i < 4; ++i) CLocalPeerClient::notePeerFailure(g.peers.url("/seed"), "down");  // -32
    // A success adds 3, which puts /good at 13 above the 10 of /creator. Without it the two would
    // tie and the lists below could not tell the creator rule from the score rule.
    CLocalPeerClient::notePeerSuccess(g.peers.url("/good"));

    // The next creators' peer, then by score, then the low one to fill up.
    EXPECT_EQ(CLocalPeerClient::getGossipPeers(8, true),
              (std::vector<std::string>{g.peers.url("/creator"), g.peers.url("/good"), g.peers.url("/seed"),
                                        g.peers.url("/low")}));
    // Without the creator preference only the scores decide: 13, 10, -32, -54.
    EXPECT_EQ(CLocalPeerClient::getGossipPeers(8, false),
              (std::vector<std::string>{g.peers.url("/good"), g.peers.url("/creator"), g.peers.url("/seed"),
                                        g.peers.url("/low")}));
    EXPECT_EQ(CLocalPeerClient::getGossipPeers(2, true).size(), 2u);
    EXPECT_TRUE(CLocalPeerClient::getGossipPeers(0, true).empty());

    // The low-scored one is chosen but skipped before sending. Without an
    // advertised URL the record is submitted whole.
    const Record r = record();
    CLocalPeerClient::broadcastRecord(r);
    const std::vector<PeerRequest> sent = g.sent();
    // Four peers were chosen and three are sent to: -54 is low enough to be skipped, while /seed
    // at -32 still gets the record.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].line(), "POST /creator/api/records/submit");
    EXPECT_EQ(sent[0].body, CFunctions().recordJSON(r));
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    EXPECT_EQ(sent[1].line(), "POST /good/api/records/submit");
    EXPECT_EQ(sent[2].line(), "POST /seed/api/records/submit");
    // The starting 10 plus 3 for the accepted submit.
    EXPECT_EQ(entry(g.peers.url("/creator")).score, 13);
}

TEST_F(GossipTest, RecordAnnounceAndItsFallbacks) {
    GossipPeers g;
    // The trailing slash is dropped before the URL goes into an announce, as the expected "from"
    // member shows.
    CLocalPeerClient::setAdvertisedPeer("http://self.example:9000/");
    // Each peer ends the sequence of announce, POST submit and GET submit at a different point.
    // All start with score 0 and are served in the order given here.
    CLocalPeerClient::setPeers({g.peers.url("/known"), g.peers.url("/submits"), g.peers.url("/gets"),
                                g.peers.url("/refuses"), g.peers.url("/silent")});
    g.reply("/known/api/records/announce", "{\"status\":\"known\",\"hash\":\"H\",\"pending\":\"yes\"}");
    // An announce answered with "invalid" does not end the exchange; the full record is still
    // submitted.
    g.reply("/submits/api/records/announce", "{\"status\":\"invalid\"}");
    g.reply("/submits/api/records/submit", "accepted");
    g.reply("/gets/api/records/submit?", "{\"status\":\"accepted\"}");
    g.reply("/gets/api/records/submit", "invalid record");
    // This start covers the announce, the POST and the GET alike, so every step is refused.
    // /silent has no entry in the table and gets a 404 each time.
    g.reply("/refuses/api/records/", "invalid record");
    const Record r = record();
    const std::string text = CFunctions().recordJSON(r);
    CLocalPeerClient::broadcastRecord(r);

    const std::string announce = "{\"hash\":\"" + r.hash + "\",\"from\":\"http://self.example:9000\"}";
    const std::string get = "/api/records/submit?record=" + CPeerFetch::urlEncode(text);
    const struct {
        std::string method, target, body;
    } expected[] = {
        {"POST", "/known/api/records/announce", announce},
        {"POST", "/submits/api/records/announce", announce},
        {"POST", "/submits/api/records/submit", text},
        {"POST", "/gets/api/records/announce", announce},
        {"POST", "/gets/api/records/submit", text},
        {"GET", "/gets" + get, ""},
        {"POST", "/refuses/api/records/announce", announce},
        {"POST", "/refuses/api/records/submit", text},
        {"GET", "/refuses" + get, ""},
        {"POST", "/silent/api/records/announce", announce},
        {"POST", "/silent/api/records/submit", text},
        {"GET", "/silent" + get, ""},
    };
    const std::vector<PeerRequest> sent = g.sent();
    // Twelve requests: one for /known, two for /submits and three each for /gets, /refuses and
    // /silent. The size is asserted first because the loop indexes expected by the position in
    // sent.
    ASSERT_EQ(sent.size(), std::size(expected)) << ::testing::PrintToString(g.sentLines());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].method, expected[i].method) << i;
        EXPECT_EQ(sent[i].target, expected[i].target) << i;
        EXPECT_EQ(sent[i].body, expected[i].body) << i;
    }
    EXPECT_EQ(entry(g.peers.url("/known")).score, 3);
    // The refused POST before the accepted GET costs nothing: a broadcast is scored once per peer,
    // by its final outcome.
    EXPECT_EQ(entry(g.peers.url("/gets")).score, 3);
    // Three refusals in one broadcast count as a single failure of 8. The peer's own text becomes
    // last_error, whereas the 404s of /silent leave the general message.
    EXPECT_EQ(entry(g.peers.url("/refuses")).score, -8);
    EXPECT_EQ(entry(g.peers.url("/refuses")).last_error, "invalid record");
    EXPECT_EQ(entry(g.peers.url("/silent")).last_error, "record broadcast failed");
}

TEST_F(GossipTest, WhatIsNeverAnnouncedOrSent) {
    GossipPeers g;
    g.reply("/", "accepted");
    // With an advertised URL set, announcing is possible, so a missing announce below is due to
    // the hash alone.
    CLocalPeerClient::setAdvertisedPeer("http://self.example");
    CLocalPeerClient::setPeers({g.peers.url("/p")});

    // A hash that is not 64 hexadecimal digits is never put into an announce
    // body: the record goes whole.
    Record odd = record();
    odd.hash = "abc";
    CLocalPeerClient::broadcastRecord(odd);
    EXPECT_EQ(g.sentLines(), std::vector<std::string>{"POST /p/api/records/submit"});

    // A record over a size limit, an expired heartbeat: nothing at all.
    g.peers.peer().clearRequests();
    Record big = record();
    big.value = std::string(300, 'v');
    CLocalPeerClient::broadcastRecord(big);
    // The time lies 6000 slots of 15 seconds, or 90000 seconds, before the current slot.
    Record beat = chaintest::makeRecord(CFunctions::HEART_BEAT, chaintest::testKey(1), "", 0, 0, 0, (now - 6000) * 15);
    CLocalPeerClient::broadcastRecord(beat);
    // Blocks of 1001 records or of a text over 131072 bytes: nothing.
    Block many = chain.back();
    many.records.assign(1001, record());
    CLocalPeerClient::broadcastBlock(many);
    // Records are added one by one until the text first exceeds 131072 bytes. The count must stay
    // within 1000, or the block could be held back for its record count and the size limit would
    // go untested.
    Block long_ = chain.back();
    while (CFunctions().blockJSON(long_).size() <= 131072) long_.records.push_back(record());
    ASSERT_LE(long_.records.size(), 1000u);
    CLocalPeerClient::broadcastBlock(long_);
    // One record fewer fits again, which shows that the block above was over the limit by less
    // than one record.
    long_.records.pop_back();
    ASSERT_LE(CFunctions().blockJSON(long_).size(), 131072u);
    // After stop: nothing either.
    CLocalPeerClient::stop();
    // This record and block are sent normally in the other tests, so only the stop can hold them
    // back. It comes last because it would silence the earlier cases too.
    CLocalPeerClient::broadcastRecord(record());
    CLocalPeerClient::broadcastBlock(chain.back());
    EXPECT_TRUE(g.sent().empty());
}

TEST_F(GossipTest, BlockAnnounceStoredCountsAndFallbacks) {
    GossipPeers g;
    CLocalPeerClient::setAdvertisedPeer("http://self.example");
    CLocalPeerClient::setPeers({g.peers.url("/stored"), g.peers.url("/submit"), g.peers.url("/get")});
    // A block the peer stored off its canonical chain still counts as delivered, so no submit
    // follows.
    g.reply("/stored/api/blocks/announce", "{\"status\":\"stored\",\"stored\":\"yes\",\"canonical\":\"no\"}");
    // Its announce has no entry and gets a 404, which leads on to the submit; there "known" is as
    // good as accepted.
    g.reply("/submit/api/blocks/submit", "{\"status\":\"known\"}");
    g.reply("/get/api/blocks/submit?", "{\"status\":\"ok\"}");
    const Block& b = chain.back();
    const std::string text = CFunctions().blockJSON(b);
    CLocalPeerClient::broadcastBlock(b);
    const std::string announce =
        "{\"block\":\"" + std::to_string(b.number) + "\",\"hash\":\"" + b.hash + "\",\"from\":\"http://self.example\"}";
    const std::vector<PeerRequest> sent = g.sent();
    ASSERT_EQ(sent.size(), 6u) << ::testing::PrintToString(g.sentLines());
    EXPECT_EQ(sent[0].line(), "POST /stored/api/blocks/announce");
    EXPECT_EQ(sent[0].body, announce);
    EXPECT_EQ(sent[1].line(), "POST /submit/api/blocks/announce");
    EXPECT_EQ(sent[2].line(), "POST /submit/api/blocks/submit");
    EXPECT_EQ(sent[2].body, text);
    EXPECT_EQ(sent[3].line(), "POST /get/api/blocks/announce");
    EXPECT_EQ(sent[4].line(), "POST /get/api/blocks/submit");
    EXPECT_EQ(sent[5].line(), "GET /get/api/blocks/submit?block=" + CPeerFetch::urlEncode(text));
    // The 404s on the way to a successful step take nothing off the score.
    for (const char* p : {"/stored", "/submit", "/get"}) EXPECT_EQ(entry(g.peers.url(p)).score, 3) << p;

    // Without an advertised URL the block is submitted at once.
    g.peers.peer().clearRequests();
    CLocalPeerClient::setAdvertisedPeer("");
    CLocalPeerClient::broadcastBlock(b);
    // /stored answers only announces, so the direct submit meets a 404 and the broadcast to it
    // fails.
    EXPECT_EQ(g.sent().at(0).line(), "POST /stored/api/blocks/submit");
    EXPECT_EQ(entry(g.peers.url("/stored")).last_error, "block broadcast failed");
}

TEST_F(GossipTest, HandoffMessage) {
    // An empty store: no member set, so no next creator.
    chaintest::ScopedStoreDir empty("varnel-handoff");
    const chaintest::TestKey& key = chaintest::testKey(0);
    Block b;
    b.number = 4000;
    b.hash = std::string(64, 'a');
    b.previous_block_hash = std::string(64, 'b');
    b.creator_key = key.pub;
    const std::string message = CLocalPeerClient::handoffJson(b, key.priv);
    // The hashes were computed with python3 hashlib: the member-set hash of
    // no keys is sha256(""), the handoff hash sha256 of the seven fields
    // joined by "|".
    const std::string expectedHead =
        "{\"type\":\"BLOCK_HANDOFF\",\"block_number\":\"4000\",\"block_hash\":\"" + b.hash + "\",\"parent_hash\":\"" +
        b.previous_block_hash + "\",\"creator\":\"" + kKey0 +
        "\",\"next_slot\":\"4001\",\"next_creator\":\"\",\"active_member_set_hash\":"
        "\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\",\"handoff_hash\":"
        "\"a3546f5ef679edf93ebb0e0ee93377080070e5d0d1af7008d83f17edbbb47b7b\",\"signature\":\"";
    // The text up to the signature is fixed and compared whole. The signature is then cut out and
    // verified with the key, and rebuilding the message from both parts proves that nothing else
    // follows.
    ASSERT_EQ(message.substr(0, expectedHead.size()), expectedHead);
    const std::string signature = CPeerReplies::memberText(message, "signature");
    EXPECT_EQ(signature.size(), 128u);
    EXPECT_EQ(message, expectedHead + signature + "\"}");
    // What is signed is the handoff hash as hexadecimal text, not the message itself.
    EXPECT_TRUE(CECDSACrypto().VerifyMessageCompressed(
        "a3546f5ef679edf93ebb0e0ee93377080070e5d0d1af7008d83f17edbbb47b7b", signature, key.pub));

    Block none = b;
    none.number = 0;
    EXPECT_EQ(CLocalPeerClient::handoffJson(none, key.priv), "");
    // Start again from the valid block, so that the empty hash is the only thing wrong with it.
    none = b;
    none.hash.clear();
    EXPECT_EQ(CLocalPeerClient::handoffJson(none, key.priv), "");
    EXPECT_EQ(CLocalPeerClient::handoffJson(b, ""), "");
}

TEST_F(GossipTest, HandoffOfAStoredBlockNamesTheNextCreator) {
    GossipPeers g;
    CLocalPeerClient::setPeers({g.peers.url("/ok"), g.peers.url("/no")});
    g.reply("/ok/api/handoff/submit", "{\"status\":\"accepted\",\"verification\":\"hash_signature_valid\"}");
    const chaintest::TestKey& key = chaintest::testKey(0);
    const Block& b = chain.back();
    CLocalPeerClient::broadcastHandoff(b, key.priv);
    const std::vector<PeerRequest> sent = g.sent();
    // One POST per peer: a handoff has no GET fallback, even for /no, which answers 404.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].line(), "POST /ok/api/handoff/submit");
    EXPECT_EQ(sent[1].line(), "POST /no/api/handoff/submit");
    const std::string& m = sent[0].body;
    EXPECT_EQ(m, sent[1].body);
    EXPECT_EQ(CPeerReplies::memberText(m, "next_slot"), std::to_string(b.number + 1));
    // The stored chain has a single active member, so the creator of this block is also the next
    // one.
    EXPECT_EQ(CPeerReplies::memberText(m, "next_creator"), kKey0);
    // sha256 of the one active member key (python3 hashlib).
    EXPECT_EQ(CPeerReplies::memberText(m, "active_member_set_hash"),
              "622f64cdcfe18e60fa51036f28ed9ecd57009b13d50308c10c6a4cea6b13ad29");
    const std::string hash = CPeerReplies::memberText(m, "handoff_hash");
    // Number and hashes come from the chain built for this run, so the expected value is computed
    // here from the seven fields in their order; HandoffMessage holds the check against a fixed
    // hash.
    EXPECT_EQ(hash,
              CBlockHandoff::handoffHash(b.number, b.hash, b.previous_block_hash, b.creator_key, b.number + 1, kKey0,
                                         "622f64cdcfe18e60fa51036f28ed9ecd57009b13d50308c10c6a4cea6b13ad29"));
    EXPECT_TRUE(CECDSACrypto().VerifyMessageCompressed(hash, CPeerReplies::memberText(m, "signature"), key.pub));
    EXPECT_EQ(entry(g.peers.url("/ok")).score, 3);
    EXPECT_EQ(entry(g.peers.url("/no")).last_error, "handoff broadcast failed");

    // Nothing is sent for a block without a number or without a key.
    g.peers.peer().clearRequests();
    // These are the inputs for which handoffJson returns an empty text, so there is no message to
    // post.
    Block zero = b;
    zero.number = 0;
    CLocalPeerClient::broadcastHandoff(zero, key.priv);
    CLocalPeerClient::broadcastHandoff(b, "");
    EXPECT_TRUE(g.sent().empty());
}

}  // namespace
