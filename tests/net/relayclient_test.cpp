// The relay endpoint client against a scripted endpoint on the loopback: the
// exact forms it posts, that it posts nothing while no valid endpoint is
// set, what it learns, queues, stores and answers from replies, the block
// limits, its request log, and that a stop ends its loop promptly.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "chain/mempool.h"
#include "ledger/settingsfile.h"
#include "ledger/wallet.h"
#include "net/peerfetch.h"
#include "net/peerlimits.h"
#include "net/relayclient.h"
#include "support/peerfixture.h"
#include "support/polluntil.h"

namespace {

using chaintest::Block;
using chaintest::Record;
using peertest::answer;
using peertest::formFields;
using peertest::PeerAnswer;
using peertest::PeerRequest;
using Clock = std::chrono::steady_clock;

// Receiver keys for the node list. Their digits and letters are unchanged by URL encoding, so an
// expected form may hold them raw, as the log test does with kNodeA.
const std::string kNodeA = "02AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
const std::string kNodeB = "03BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";
const std::string kNodeC = "02CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC";

// Writes a comma after each entry, the last one included, so one key gives
// [{"public_key":"K","x":"1"},]. That is not strict JSON, and learning has to cope with it.
std::string nodesReply(const std::vector<std::string>& keys) {
    std::string reply = "[";
    for (const std::string& key : keys) reply += "{\"public_key\":\"" + key + "\",\"x\":\"1\"},";
    return reply + "]";
}

// A scripted relay endpoint: each form's "action" and "type" pick a reply;
// "getnodes" answers with the node list set.
class RelayEndpoint {
public:
    // The handler runs on the peer's threads while the test thread may be changing replies, so it
    // holds the mutex until its answer is built. A form with no scripted reply gets "ok".
    RelayEndpoint()
        : peer([this](const PeerRequest& r) {
              std::lock_guard<std::mutex> lock(mutex_);
              std::string which;
              // Joins the values in form order: action=sendmessage&type=block becomes
              // "sendmessage/block", while a form without a type, such as the node list's, stays
              // "getnodes". These are the names reply() takes.
              for (const auto& [key, value] : formFields(r.body))
                  if (key == "action" || key == "type") which += (which.empty() ? "" : "/") + value;
              auto found = replies_.find(which);
              PeerAnswer a = answer(found == replies_.end() ? std::string("ok") : found->second);
              a.delayMs = delayMs_;
              if (which == "getnodes") a.delayMs = 0;
              return a;
          }) {}
    // Replaces the reply for later requests of that form. A request already being answered keeps
    // the one it picked under the lock.
    void reply(const std::string& which, const std::string& body) {
        std::lock_guard<std::mutex> lock(mutex_);
        replies_[which] = body;
    }
    // Every answer but the node list's waits this long first.
    void hold(int ms) {
        std::lock_guard<std::mutex> lock(mutex_);
        delayMs_ = ms;
    }
    // The bodies received, the node-list fetches left out.
    std::vector<std::string> bodies() const {
        // Takes no lock, since it reads the peer's own request list and not the guarded members.
        // With the node-list fetches dropped, a count of bodies does not depend on whether the
        // client refreshed its nodes first.
        std::vector<std::string> out;
        for (const PeerRequest& r : peer.requests())
            if (r.body.find("action=getnodes") != 0) out.push_back(r.body);
        return out;
    }

private:
    // Guards replies_ and delayMs_, which the test thread sets and the peer's threads read.
    std::mutex mutex_;
    std::map<std::string, std::string> replies_;
    int delayMs_ = 0;

public:
    peertest::ScriptedPeer peer;  // last: its threads use the members above
};

// Gives each test a wallet, a settings file naming the scripted endpoint, and an empty node list.
// The client is built before SetUp() writes those files, so the tests rely on it reading them when
// a call is made.
class RelayClientTest : public peertest::PeerClientTest {
protected:
    void SetUp() override {
        PeerClientTest::SetUp();
        // The node list is reset through a static call and is not tied to one client object. Nodes
        // left from an earlier test would add receivers and upset the request counts.
        CRelayClient::forgetNodesForTest();
        ASSERT_TRUE(CWallet::write(chaintest::testKey(5).priv, chaintest::testKey(5).pub));
        ownKey = chaintest::testKey(5).pub;
        useEndpoint(endpoint.peer.url());
    }
    void TearDown() override {
        CRelayClient::forgetNodesForTest();
        PeerClientTest::TearDown();
    }
    // Overwrites the whole settings file, so the last call decides the endpoint.
    static void useEndpoint(const std::string& value) {
        testsupport::spit(CSettingsFile::API_SETTINGS_FILE, "fee:0.1\nrelay_endpoint:" + value + "\n");
    }
    // Learns the nodes through the endpoint, then forgets the request.
    void learn(const std::vector<std::string>& keys) {
        // The nodes are learned as a side effect; the call itself returns an empty string.
        // Clearing the requests afterwards lets a test count from zero.
        endpoint.reply("getnodes", nodesReply(keys));
        EXPECT_EQ(client.getNewNetworkPeer("x"), "");
        endpoint.peer.clearRequests();
    }
    // The fixture's now counts blocks (the blocks here are numbered now - 2 and now - 3), while a
    // record carries a time, hence the factor 15.
    Record transfer(int from, int to, std::int64_t nonce) const {
        return chaintest::makeRecord(CFunctions::TRANSFER_CURRENCY, chaintest::testKey(from),
                                     chaintest::testKey(to).pub, 1, 0.1, nonce, now * 15);
    }
    Block smallBlock() const {
        Block b = chaintest::makeBlock(now - 3, nullptr, chaintest::testKey(0), {transfer(1, 2, 1)});
        return b;
    }
    // Keeps the client's order, so tests can check the order of learning as well as the set.
    static std::vector<std::string> keysOf(const std::vector<CRelayClient::node_status>& nodes) {
        std::vector<std::string> keys;
        for (const auto& n : nodes) keys.push_back(n.public_key);
        return keys;
    }

    // Declared before the client and therefore destroyed after it.
    RelayEndpoint endpoint;
    CRelayClient client;
    std::string ownKey;
    CFunctions functions;
};

// With a single learned node every send makes exactly one request, so each case can compare one
// whole body.
TEST_F(RelayClientTest, PostsTheSevenFormsEncodedWithTheFormContentType) {
    learn({kNodeA});
    Record odd = transfer(1, 2, 1);
    // These characters have a meaning in a form body: a bare "&" would end the message field
    // early, and a bare "+" would be read back as a blank.
    odd.name = "a&b+c%=x y";
    odd.value = "a&b+c%=x y";
    // Name and value changed after makeRecord(), so the record is signed again over its final
    // content.
    chaintest::signRecord(odd, chaintest::testKey(1));
    // An oversized record is skipped and not posted, which would make the send case fail for the
    // wrong reason.
    ASSERT_TRUE(functions.isRecordSizeValid(odd)) << functions.recordSizeError(odd);
    const Block block = smallBlock();
    const std::string own = CPeerFetch::urlEncode(ownKey);
    const std::string node = CPeerFetch::urlEncode(kNodeA);

    struct Case {
        std::string name;
        std::function<void()> run;
        std::string body;
    };
    // Fetches leave sender_key empty and name this node as receiver; sends name this node as
    // sender and the learned node as receiver. The order of the fields is part of the comparison,
    // and the block number -1 travels as plain text.
    const std::vector<Case> cases = {
        {"learn nodes", [&] { client.getNewNetworkPeer(""); }, "action=getnodes&sender_key=" + own},
        {"fetch records", [&] { client.receiveRecords(); },
         "action=getmessages&type=trans&sender_key=&receiver_key=" + own},
        {"fetch blocks", [&] { client.receiveBlocks(); },
         "action=getmessages&type=block&sender_key=&receiver_key=" + own},
        {"fetch requests", [&] { client.receiveRequestBlocks(); },
         "action=getmessages&type=request&sender_key=&receiver_key=" + own + "&return_request_data=true"},
        {"send record", [&] { client.sendRecord(odd); },
         "action=sendmessage&type=trans&sender_key=" + own + "&receiver_key=" + node +
             "&message=" + CPeerFetch::urlEncode(functions.recordJSON(odd))},
        {"send block", [&] { client.sendBlock(block); },
         "action=sendmessage&type=block&sender_key=" + own + "&receiver_key=" + node +
             "&message=" + CPeerFetch::urlEncode(functions.blockJSON(block))},
        {"request block", [&] { client.sendRequestBlocks(-1); },
         "action=sendmessage&type=request&sender_key=" + own + "&receiver_key=" + node + "&message=-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        endpoint.peer.clearRequests();
        c.run();
        const std::vector<PeerRequest> got = endpoint.peer.requests();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].method, "POST");
        EXPECT_EQ(got[0].target, "/relay.php");
        EXPECT_EQ(got[0].header("Content-Type"), "application/x-www-form-urlencoded");
        EXPECT_EQ(got[0].body, c.body);
    }

    // Decoded, the record form gives back its keys and the record's text.
    endpoint.peer.clearRequests();
    client.sendRecord(odd);
    const auto fields = formFields(endpoint.peer.requests().at(0).body);
    const std::vector<std::pair<std::string, std::string>> expected = {{"action", "sendmessage"},
                                                                       {"type", "trans"},
                                                                       {"sender_key", ownKey},
                                                                       {"receiver_key", kNodeA},
                                                                       {"message", functions.recordJSON(odd)}};
    EXPECT_EQ(fields, expected);
}

TEST_F(RelayClientTest, AnEndpointThatIsOffReceivesNothing) {
    // Two receivers are known beforehand, so the sends below stay silent because of the endpoint
    // setting and not for want of a receiver.
    learn({kNodeA, kNodeB});
    const Record good = transfer(1, 2, 1);
    Record oversized = good;
    oversized.value = std::string(100000, 'v');
    const std::string error = functions.recordSizeError(oversized);
    ASSERT_FALSE(error.empty());
    const std::string port = std::to_string(endpoint.peer.port());
    // No endpoint, another scheme, text after a blank, and a path, which a peer URL may have but
    // this setting may not. The last three carry the live port, so a request sent by mistake would
    // show up at the scripted peer.
    for (const std::string& settings :
         {std::string("fee:0.1\n"), "relay_endpoint:ftp://127.0.0.1:" + port + "\n",
          "relay_endpoint:http://127.0.0.1:" + port + " x\n", "relay_endpoint:http://127.0.0.1:" + port + "/path\n"}) {
        SCOPED_TRACE(settings);
        testsupport::spit(CSettingsFile::API_SETTINGS_FILE, settings);
        chaintest::LogTail log;
        client.receiveRecords();
        EXPECT_FALSE(client.receiveBlocks());
        client.receiveRequestBlocks();
        client.sendRecord(good);
        client.sendBlock(smallBlock());
        client.sendRequestBlocks(5);
        EXPECT_EQ(client.getNewNetworkPeer(""), "");
        client.sendRecord(oversized);
        EXPECT_TRUE(endpoint.peer.requests().empty());
        // The size refusal is reported even while the endpoint is off. The calls before it must
        // log nothing, as this line is the entire log.
        EXPECT_EQ(log.text(), "Relay skipped oversized record: " + error + "\n");
    }
    EXPECT_EQ(keysOf(client.getPeers()), (std::vector<std::string>{kNodeA, kNodeB}));
}

TEST_F(RelayClientTest, LearnsEachLongKeyOnceUpToTheBound) {
    learn({kNodeA, kNodeA});
    EXPECT_EQ(keysOf(client.getPeers()), (std::vector<std::string>{kNodeA}));
    // Ten characters are too short for a key and eleven are enough, so just the second one is
    // added.
    learn({"0123456789", "0123456789A"});
    EXPECT_EQ(keysOf(client.getPeers()), (std::vector<std::string>{kNodeA, "0123456789A"}));
    std::vector<std::string> many;
    // Two keys are already held, so 62 of these 70 fit under the bound of 64: KEY-NUMBER-0 lands
    // at index 2 and KEY-NUMBER-61 at index 63, while 62 to 69 are dropped.
    for (int i = 0; i < 70; ++i) many.push_back("KEY-NUMBER-" + std::to_string(i));
    learn(many);
    const std::vector<std::string> keys = keysOf(client.getPeers());
    ASSERT_EQ(keys.size(), 64u);
    EXPECT_EQ(keys[2], "KEY-NUMBER-0");
    EXPECT_EQ(keys[63], "KEY-NUMBER-61");
    // A value without its closing quote ends the walk.
    learn({kNodeB});
    endpoint.reply("getnodes", "{\"public_key\":\"" + kNodeC);
    client.getNewNetworkPeer("");
    EXPECT_EQ(client.getPeers().size(), 64u);
}

TEST_F(RelayClientTest, QueuesOnlyTheValidlySignedRecordsWithAKeyThatTheLedgerCovers) {
    peertest::storeChain(peertest::validChain(3));  // key 0 holds two rewards
    const Record good = transfer(0, 2, 1);
    Record badSignature = transfer(0, 3, 2);
    // A well-formed signature taken from the transfer with nonce 3, so it does not match this
    // record's content.
    badSignature.sig = transfer(0, 3, 3).sig;
    // Key 1 received nothing in the stored chain, so its signature is valid but the ledger does
    // not cover the amount.
    const Record unfunded = transfer(1, 2, 1);
    Record noKeys = chaintest::unsignedRecord(CFunctions::VOTE);
    endpoint.reply("getmessages/trans", functions.recordJSON(good) + "\n" + functions.recordJSON(noKeys) +
                                            "\n\x01garbage{}\n" + functions.recordJSON(badSignature) + "\n" +
                                            functions.recordJSON(unfunded) + "\n");
    client.receiveRecords();
    const std::vector<Record> pending = CMempool().peekQueueRecords();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].hash, good.hash);
}

TEST_F(RelayClientTest, StoresFetchedBlocksAndSetsTheFirstBlock) {
    const std::vector<Block> chain = peertest::validChain(2);
    CBlockDB db;
    // -1 means no first block is set, the state in which a fetched block has to set it.
    ASSERT_EQ(db.getFirstBlockId(), -1);
    // The two blocks follow each other with no separator, after a terminal escape sequence that
    // belongs to neither. Both must still be found.
    endpoint.reply("getmessages/block", "\x1b[2J" + functions.blockJSON(chain[0]) + functions.blockJSON(chain[1]));
    chaintest::LogTail log;
    EXPECT_TRUE(client.receiveBlocks());
    EXPECT_EQ(db.getBlock(chain[0].number).hash, chain[0].hash);
    EXPECT_EQ(db.getBlock(chain[1].number).hash, chain[1].hash);
    EXPECT_EQ(db.getFirstBlockId(), chain[0].number);
    // The escape byte is logged as "?", so a reply cannot drive the terminal showing the log. The
    // prefix "receiveBlocks(): " has 17 characters and "?[2J{" has 5, which makes 22.
    EXPECT_EQ(log.text().substr(0, 22), "receiveBlocks(): ?[2J{");

    endpoint.reply("getmessages/block", "");
    EXPECT_FALSE(client.receiveBlocks());
    endpoint.reply("getmessages/block", "{\"number\":\"x\"}");
    EXPECT_FALSE(client.receiveBlocks());
}

TEST_F(RelayClientTest, AnswersBlockRequestsWithTheTwoBlocksAsked) {
    const std::vector<Block> chain = peertest::validChain(4);
    peertest::storeChain(chain);
    const std::string requester = "03REQUESTER";
    auto request = [&](const std::string& message) {
        return "{\"status\":\"ok\",\"message\":\"" + message + "\",\"sender_key\":\"" + requester + "\"}";
    };
    // Both blocks travel in one message, their JSON texts joined without a separator.
    auto answerOf = [&](std::size_t a, std::size_t b) {
        return "action=sendmessage&type=block&sender_key=" + CPeerFetch::urlEncode(ownKey) +
               "&receiver_key=" + requester +
               "&message=" + CPeerFetch::urlEncode(functions.blockJSON(chain[a]) + functions.blockJSON(chain[b]));
    };
    const std::string second = std::to_string(chain[1].number);
    struct Case {
        std::string reply;
        std::string answer;  // empty: none
        bool read;           // the number was read (a "block number to send" line)
    };
    // -1 asks for the start of the chain; any other number asks for the two blocks after it, so
    // the second block's number yields the third and fourth, and the last block's yields none.
    // Reading skips a leading blank and plus sign and stops at the "x". 9223372036854775808 is one
    // above the largest signed 64-bit value and is not read. An empty sender_key leaves nobody to
    // answer, though the number is read.
    const std::vector<Case> cases = {
        {request("-1"), answerOf(0, 1), true},
        {request(second), answerOf(2, 3), true},
        {request(" +" + second + "x"), answerOf(2, 3), true},
        {request(std::to_string(chain[3].number)), "", true},
        {request("12"), "", true},
        {request("abc"), "", false},
        {request("9223372036854775808"), "", false},
        {"{\"sender_key\":\"" + requester + "\"}", "", false},
        {"{\"message\":\"-1\",\"sender_key\":\"\"}", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        endpoint.peer.clearRequests();
        endpoint.reply("getmessages/request", c.reply);
        chaintest::LogTail log;
        client.receiveRequestBlocks();
        const std::vector<std::string> bodies = endpoint.bodies();
        // The first body is the fetch itself; a second one is the answer.
        ASSERT_EQ(bodies.size(), c.answer.empty() ? 1u : 2u);
        if (!c.answer.empty()) {
            EXPECT_EQ(bodies[1], c.answer);
        }
        EXPECT_EQ(log.text().find(" block number to send ") != std::string::npos, c.read) << log.text();
        // A message is logged as received even if no number can be read from it, as with "abc".
        const bool hasMessage = c.reply.find("message") != std::string::npos;
        EXPECT_EQ(log.text().find(" -  Receive request for block: ") != std::string::npos, hasMessage);
    }
}

TEST_F(RelayClientTest, SendsBlocksOnlyWithinTheBlockLimits) {
    learn({kNodeA, kNodeB});
    // An empty record's text is about 200 bytes, so the text bound is
    // reached before the record bound: a block of small records padded (by
    // its creator key) to exactly the text bound is sent, one byte more is
    // not, and neither is any block of 1001 records.
    const Record small = chaintest::unsignedRecord(CFunctions::VOTE, "", "", 0, 0, "", 1);
    ASSERT_TRUE(functions.isRecordSizeValid(small));
    Block block;
    block.number = now - 2;
    block.records.assign(600, small);
    const std::size_t bare = functions.blockJSON(block).size();
    ASSERT_LT(bare, peerlimits::max_block_text_bytes);
    // Measured with an empty creator key, the text grows by one byte for each "K", because that
    // letter needs no JSON escape. The padding therefore lands exactly on the bound.
    block.creator_key = std::string(peerlimits::max_block_text_bytes - bare, 'K');
    ASSERT_EQ(functions.blockJSON(block).size(), 131072u);

    chaintest::LogTail log;
    client.sendBlock(block);
    EXPECT_EQ(endpoint.bodies().size(), 2u);
    EXPECT_EQ(log.text().find("Relay send Block: action=sendmessage&type=block"), 0u);

    Block longer = block;
    longer.creator_key += "K";
    Block more;
    more.number = now - 2;
    more.records.assign(1001, small);
    Block badRecord = smallBlock();
    // One value of 100000 bytes keeps the block's text below 131072, so the block passes its own
    // bound and is refused for its record, with a different log line.
    badRecord.records[0].value = std::string(100000, 'v');
    for (const auto& [b, line] :
         std::vector<std::pair<Block, std::string>>{{longer, "Relay skipped oversized block.\n"},
                                                    {more, "Relay skipped oversized block.\n"},
                                                    {badRecord, "Relay skipped block with oversized record.\n"}}) {
        endpoint.peer.clearRequests();
        chaintest::LogTail tail;
        client.sendBlock(b);
        EXPECT_TRUE(endpoint.peer.requests().empty());
        EXPECT_EQ(tail.text(), line);
    }
}

TEST_F(RelayClientTest, LogsEachBlockRequestWithTheReplyLines) {
    learn({kNodeA});
    endpoint.reply("sendmessage/request", "first line\nsecond\x07line");
    chaintest::LogTail log;
    client.sendRequestBlocks(42);
    const std::string form = "action=sendmessage&type=request&sender_key=" + CPeerFetch::urlEncode(ownKey) +
                             "&receiver_key=" + kNodeA + "&message=42";
    // The form is logged as posted, and every line of the reply gets its own "Response: " prefix.
    // The control byte 0x07 appears as "?".
    EXPECT_EQ(log.text(), "SEND request to receive block data. blockNumber: 42 to: " + kNodeA + "\n   " +
                              endpoint.peer.url() + "/relay.php " + form +
                              "\nResponse: first line\nResponse: second?line\n");
}

TEST_F(RelayClientTest, ExitEndsThePollLoopPromptlyAndIsNotUndone) {
    // Answers are held for a minute, so a loop that waited out its pending request would miss the
    // two-second limit by far.
    endpoint.hold(60000);
    std::string out = chaintest::captureStdout([&] {
        // std::thread has no timed join, so the promise is what lets the test wait for the loop's
        // end with a limit.
        std::promise<void> ended;
        std::future<void> done = ended.get_future();
        std::thread loop([&] {
            client.relayNetworkThread(0, nullptr);
            ended.set_value();
        });
        // The clock starts once the loop has sent a request. EXPECT is used and not ASSERT,
        // because returning early would destroy a joinable thread and terminate the process.
        EXPECT_TRUE(endpoint.peer.waitForRequests(1, 20000));
        const auto stop = Clock::now();
        client.exit();
        // Constructing a client normally sets running. While the old loop is still winding down it
        // must not, or the stop would be undone.
        CRelayClient later;
        EXPECT_FALSE(CRelayClient::running.load());
        EXPECT_EQ(done.wait_for(std::chrono::seconds(2)), std::future_status::ready);
        EXPECT_LT(Clock::now() - stop, std::chrono::seconds(2));
        loop.join();
    });
    EXPECT_NE(out.find("Relay Network Shutdown.\n"), std::string::npos);
    // With no loop running, a construction arms the client again.
    CRelayClient again;
    EXPECT_TRUE(CRelayClient::running.load());
}

TEST_F(RelayClientTest, SendingToSilentNodesIsBounded) {
    learn({kNodeA, kNodeB, kNodeC});
    // Waiting out three nodes in turn would take three minutes. The send must give up far earlier
    // and still have tried every node, which the three bodies show.
    endpoint.hold(60000);
    const auto start = Clock::now();
    client.sendRecord(transfer(1, 2, 1));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(16));
    EXPECT_EQ(endpoint.bodies().size(), 3u);
}

}  // namespace
