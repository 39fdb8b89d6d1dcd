// Block routes against a real store filled from the chain fixture: the
// announce with fetch-back from a second node, submits of a block extending
// the tip, of a fork block, of old blocks and of garbage, the hand-over to
// the gossip queue, and concurrent submits of one block over HTTP.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "chain/store/blockdb.h"
#include "http/api/json_text.h"
#include "support/chainnode.h"
#include "support/loopbackclient.h"
#include "support/routefixture.h"

using namespace http::server3;
using namespace routetest;
using chaintest::Block;

namespace {

// Body of the second process that ChainNodeProcess starts under the name "PeerNode.Serve", so
// renaming the suite or the test means changing that string too. In an ordinary run
// serveChainNodeWhenAsked() returns false and the test skips itself.
TEST(PeerNode, Serve) {
    if (!peertest::serveChainNodeWhenAsked()) GTEST_SKIP() << "run by ChainNodeProcess";
}

// Answers are compared as whole strings, so the order of the members is part of what is tested. A
// refused submit is expected with block -1 and an empty hash, while "latest_block_id" still names
// the tip.
std::string submitAnswer(const std::string& status, bool stored, bool canonical, bool rebroadcast, std::int64_t block,
                         const std::string& hash, std::int64_t latest, const std::string& message) {
    return json_object()
        .stored("status", status)
        .flag("stored", stored)
        .flag("canonical", canonical)
        .flag("rebroadcast", rebroadcast)
        .number("block", block)
        .stored("hash", hash)
        .number("latest_block_id", latest)
        .stored("message", message)
        .str();
}

std::string announceAnswer(const std::string& status, bool stored, bool canonical, bool rebroadcast, std::int64_t block,
                           const std::string& hash, const std::string& message) {
    return json_object()
        .stored("status", status)
        .flag("stored", stored)
        .flag("canonical", canonical)
        .flag("rebroadcast", rebroadcast)
        .number("block", block)
        .stored("hash", hash)
        .stored("message", message)
        .str();
}

// The block number travels as a JSON string. Hash and announcer are pasted in unescaped, so
// neither may hold a quote or a backslash.
std::string announceBody(std::int64_t number, const std::string& hash, const std::string& from) {
    return R"({"block":")" + std::to_string(number) + R"(","hash":")" + hash + R"(","from":")" + from + R"("})";
}

// Keeps the order and any repeats of the recorded jobs, so comparing the result with a one-element
// vector also proves that nothing else was queued.
std::vector<std::string> gossipedHashes(GossipRecorder& gossip) {
    std::vector<std::string> hashes;
    for (const CGossipQueue::job& job : gossip.jobs()) {
        EXPECT_EQ(job.kind, CGossipQueue::job::block);
        hashes.push_back(job.block_data.hash);
    }
    return hashes;
}

class BlockRoutesTest : public RouteTest {
protected:
    // Starting 40 slots back keeps the new blocks well inside the 120 slots within which a block
    // is announced on (see OnlyRecentBlocksAreAnnouncedOn). A much older start would turn the
    // expected rebroadcast flags to false.
    void SetUp() override {
        RouteTest::SetUp();
        chain.start(now - 40);
        chain.extend({chain.reward()});
        chain.extend({chain.reward()});
    }
    std::string text(const Block& b) { return CFunctions().blockJSON(b); }
    // A block of the tip's number, child of the tip's parent, with one more
    // record than the tip: a same-number variant.
    Block forkOfTip() {
        // Needs at least two blocks in the chain, which SetUp() provides. The extra reward makes
        // the hash differ from the tip's, although number and parent are the same.
        const Block& parent = chain.blocks[chain.blocks.size() - 2];
        return chain.child(parent, chain.tip().number, {chain.reward(), chain.reward()});
    }

    CBlockDB db;
    chaintest::ValidChain chain;
};

TEST_F(BlockRoutesTest, AnnounceFetchesTheBlockFromThePeerAndAnnouncesItOn) {
    const Block b3 = chain.next({chain.reward()});
    // next() leaves chain.blocks as it was, so the peer's copy gets b3 appended by hand while this
    // node stays one block behind and has something to fetch.
    std::vector<Block> peerChain = chain.blocks;
    peerChain.push_back(b3);
    peertest::ChainNodeProcess peer("PeerNode.Serve", peerChain);
    ASSERT_FALSE(peer.url().empty()) << "peer did not start";
    GossipRecorder gossip;

    // The peer holds the hash under another number: nothing is taken.
    reply rep = call("POST", "/api/blocks/announce", announceBody(b3.number + 1, b3.hash, peer.url()));
    EXPECT_EQ(rep.status, reply::not_found);
    EXPECT_EQ(rep.content,
              announceAnswer("missing", false, false, false, b3.number + 1, b3.hash, "announced block not fetched"));
    // The peer does not hold the hash.
    const std::string unknown(64, 'c');
    rep = call("POST", "/api/blocks/announce", announceBody(b3.number, unknown, peer.url()));
    EXPECT_EQ(rep.content,
              announceAnswer("missing", false, false, false, b3.number, unknown, "announced block not fetched"));
    // The tip has not moved after the two misses, so the change to b3 below can come from the GET
    // alone.
    EXPECT_EQ(db.getLatestBlockId(), chain.tip().number);

    // A GET with the announcer as "url" and a trailing slash.
    rep = call("GET", "/api/blocks/announce?block=" + std::to_string(b3.number) + "&hash=" + b3.hash +
                          "&url=" + peer.url() + "/");
    EXPECT_EQ(rep.status, reply::accepted);
    EXPECT_TRUE(hasExactHeaders(rep, "application/json"));
    EXPECT_EQ(rep.content, announceAnswer("accepted", true, true, true, b3.number, b3.hash,
                                          "announced block accepted into canonical chain"));
    EXPECT_EQ(db.getLatestBlockId(), b3.number);
    EXPECT_EQ(db.getLatestBlockHash(), b3.hash);
    EXPECT_EQ(gossipedHashes(gossip), std::vector<std::string>{b3.hash});

    // Announced again, it is known.
    rep = call("POST", "/api/blocks/announce", announceBody(b3.number, b3.hash, peer.url()));
    EXPECT_EQ(rep.status, reply::ok);
    EXPECT_EQ(rep.content,
              json_object().stored("status", "known").number("block", b3.number).stored("hash", b3.hash).str());
    EXPECT_EQ(gossip.jobs().size(), 1u);
    EXPECT_TRUE(chaintest::checkStoreInvariants().empty());
}

TEST_F(BlockRoutesTest, AnnounceOfAForkBlockAnswersWhatTheStoreDid) {
    const Block fork = forkOfTip();
    // Drops the tip from the copy and puts the fork in its place: the peer's chain equals this one
    // up to the parent and ends in a variant of the same number.
    std::vector<Block> peerChain(chain.blocks.begin(), chain.blocks.end() - 1);
    peerChain.push_back(fork);
    peertest::ChainNodeProcess peer("PeerNode.Serve", peerChain);
    ASSERT_FALSE(peer.url().empty()) << "peer did not start";
    GossipRecorder gossip;

    const reply rep = call("POST", "/api/blocks/announce", announceBody(fork.number, fork.hash, peer.url()));
    // The store decides whether the variant is kept. The test looks it up by hash, where a number
    // above 0 means found, and then demands the matching answer: 202 with "stored", or 404 with
    // "missing".
    if (db.getBlockByHash(fork.hash).number > 0) {
        EXPECT_EQ(rep.status, reply::accepted);
        EXPECT_EQ(rep.content, announceAnswer("stored", true, false, false, fork.number, fork.hash,
                                              "announced block stored but not connected"));
    } else {
        EXPECT_EQ(rep.status, reply::not_found);
        EXPECT_EQ(rep.content, announceAnswer("missing", false, false, false, fork.number, fork.hash,
                                              "announced block not fetched"));
    }
    EXPECT_EQ(db.getLatestBlockHash(), chain.tip().hash);
    EXPECT_TRUE(gossip.jobs().empty());
}

TEST_F(BlockRoutesTest, AnnounceFromAnUnreachablePeerIsMissing) {
    // A port that was free a moment ago: nothing listens there.
    unsigned short port = 0;
    {
        // The node takes a port and gives it up at the closing brace, so the fetch below meets a
        // port without a listener.
        ServedNode probe;
        port = probe.port();
    }
    const Block b3 = chain.next({chain.reward()});
    const reply rep = call("POST", "/api/blocks/announce",
                           announceBody(b3.number, b3.hash, "http://127.0.0.1:" + std::to_string(port)));
    EXPECT_EQ(rep.status, reply::not_found);
    EXPECT_EQ(rep.content,
              announceAnswer("missing", false, false, false, b3.number, b3.hash, "announced block not fetched"));
    // A scheme other than http or https is no fetch peer at all.
    const reply ftp = call("POST", "/api/blocks/announce", announceBody(b3.number, b3.hash, "ftp://127.0.0.1"));
    // The answer is "missing_source", not the "missing" of the unreachable peer: the announce is
    // treated as if it named no announcer.
    EXPECT_EQ(ftp.content, R"({"status":"missing_source","message":"block unknown and no fetch peer supplied"})");
}

TEST_F(BlockRoutesTest, AnnouncesOfOneSourceAreRateLimited) {
    // No announcer is named, so there is nothing to fetch from, and the answer is still 202.
    // Hashes h0 to h79 use up the 80 allowed announces; h80 is the 81st and is refused.
    for (int i = 0; i < 80; ++i) {
        const reply rep = call("GET", "/api/blocks/announce?block=9&hash=h" + std::to_string(i));
        ASSERT_EQ(rep.status, reply::accepted) << i;
    }
    const reply rep = call("GET", "/api/blocks/announce?block=9&hash=h80");
    EXPECT_EQ(rep.status, reply::service_unavailable);
    EXPECT_EQ(rep.content, R"({"status":"rate_limited","message":"Too many block announce requests."})");
    EXPECT_TRUE(hasExactHeaders(rep, "application/json"));
    // A malformed announce is refused before it is counted.
    EXPECT_EQ(call("GET", "/api/blocks/announce?block=0&hash=x").status, reply::bad_request);
}

TEST_F(BlockRoutesTest, SubmitOfABlockExtendingTheTip) {
    GossipRecorder gossip;
    const Block b3 = chain.next({chain.reward()});
    const reply rep = call("POST", "/api/blocks/submit", text(b3));
    EXPECT_EQ(rep.status, reply::accepted);
    EXPECT_TRUE(hasExactHeaders(rep, "application/json"));
    EXPECT_EQ(rep.content, submitAnswer("accepted", true, true, true, b3.number, b3.hash, b3.number,
                                        "block accepted into canonical chain"));
    EXPECT_EQ(gossipedHashes(gossip), std::vector<std::string>{b3.hash});
    // The same block again: stored already, so not announced on again.
    const reply again = call("POST", "/api/blocks/submit", "block=" + CFunctions().blockJSON(b3));
    // "stored" says that the store holds the block, not that this request added it, so it stays
    // true while "rebroadcast" turns false. The body is a form field this time, which the route
    // must read like the bare text.
    EXPECT_EQ(again.content, submitAnswer("accepted", true, true, false, b3.number, b3.hash, b3.number,
                                          "block accepted into canonical chain"));
    EXPECT_EQ(gossip.jobs().size(), 1u);
}

TEST_F(BlockRoutesTest, SubmitOfAForkBlock) {
    GossipRecorder gossip;
    const Block fork = forkOfTip();
    const reply rep = call("POST", "/api/blocks/submit", text(fork));
    // Whether a same-number variant is kept is the store's decision; the
    // answer must say what the store did, and the tip stays.
    const bool kept = db.getBlockByHash(fork.hash).number > 0;
    if (kept) {
        EXPECT_EQ(rep.status, reply::accepted);
        EXPECT_EQ(rep.content, submitAnswer("stored", true, false, false, fork.number, fork.hash, chain.tip().number,
                                            "block stored but not connected"));
    } else {
        EXPECT_EQ(rep.status, reply::bad_request);
        EXPECT_EQ(rep.content,
                  submitAnswer("invalid", false, false, false, -1, "", chain.tip().number, "invalid block"));
    }
    EXPECT_EQ(db.getLatestBlockHash(), chain.tip().hash);
    EXPECT_TRUE(gossip.jobs().empty());
    EXPECT_TRUE(chaintest::checkStoreInvariants().empty());
}

TEST_F(BlockRoutesTest, SubmitOfTwoBlocksAnswersForTheLastOneStored) {
    GossipRecorder gossip;
    const Block b3 = chain.next({chain.reward()});
    const Block fork = forkOfTip();
    const reply rep = call("POST", "/api/blocks/submit", text(b3) + text(fork));
    const bool forkKept = db.getBlockByHash(fork.hash).number > 0;
    const Block& last = forkKept ? fork : b3;
    // When the fork is kept, the members come from different blocks: block, hash and message
    // follow the fork as the last one stored, while status, flags and latest_block_id reflect b3,
    // which became the tip.
    EXPECT_EQ(rep.content,
              submitAnswer("accepted", true, true, true, last.number, last.hash, b3.number,
                           forkKept ? "block stored but not connected" : "block accepted into canonical chain"));
    EXPECT_EQ(gossipedHashes(gossip), std::vector<std::string>{b3.hash});
}

TEST_F(BlockRoutesTest, SubmitOfGarbageAndOfRefusedBlocksLeavesTheStoreAsItWas) {
    const auto before = chaintest::storeDump();
    Block forged = chain.next({chain.reward()});
    forged.signature = std::string(128, 'A');
    // The bodies are wrong in different ways: no JSON, JSON lacking nearly all members, a whole
    // block with a false signature, and nothing at all. The answer is the same for each, and the
    // dump compared at the end would show any write, not just a moved tip.
    for (const std::string& body :
         {std::string("garbage"), std::string("{\"block\":{\"number\":\"5\"}}"), text(forged), std::string()}) {
        const reply rep = call("POST", "/api/blocks/submit", body);
        EXPECT_EQ(rep.status, reply::bad_request) << body;
        EXPECT_EQ(rep.content,
                  submitAnswer("invalid", false, false, false, -1, "", chain.tip().number, "invalid block"));
    }
    EXPECT_EQ(chaintest::storeDump(), before);
}

TEST_F(BlockRoutesTest, OnlyRecentBlocksAreAnnouncedOn) {
    // The fixture's chain starts 40 slots back, too late for a block 121 slots old, so this test
    // needs an older chain in a store of its own. The open store is closed before the directory
    // changes.
    CBlockDB::closeDatabase();
    chaintest::ScopedStoreDir fresh("varnel-old-chain");
    chaintest::ValidChain old;
    old.start(now - 300);
    GossipRecorder gossip;
    // 121 slots old: stored and canonical, not announced on.
    const Block stale = old.next({old.reward()}, 179);
    // 300 slots back plus a step of 179 gives 121 slots back, one past the limit; the next block,
    // at 120, lies just within it. Without this check a changed step could leave the boundary
    // untested.
    ASSERT_EQ(stale.number, now - 121);
    EXPECT_EQ(call("POST", "/api/blocks/submit", text(stale)).content,
              submitAnswer("accepted", true, true, false, stale.number, stale.hash, stale.number,
                           "block accepted into canonical chain"));
    // 120 slots old: announced on.
    const Block recent = old.child(stale, now - 120, {old.reward()});
    EXPECT_EQ(call("POST", "/api/blocks/submit", text(recent)).content,
              submitAnswer("accepted", true, true, true, recent.number, recent.hash, recent.number,
                           "block accepted into canonical chain"));
    EXPECT_EQ(gossipedHashes(gossip), std::vector<std::string>{recent.hash});
}

// Raw exchange with the served node; the status code and the body.
std::pair<int, std::string> post(unsigned short port, const std::string& target, const std::string& body) {
    const std::string raw = testsupport::exchange(
        port, "POST " + target + " HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
        20000);
    const std::size_t headEnd = raw.find("\r\n\r\n");
    // "HTTP/1.0 " is nine characters and the code three, so a usable answer has at least 12.
    // Anything shorter, or without an end of headers, gives code 0 and the raw text, which then
    // shows in the failure message.
    if (raw.size() < 12 || headEnd == std::string::npos) return {0, raw};
    return {std::atoi(raw.substr(9, 3).c_str()), raw.substr(headEnd + 4)};
}

TEST_F(BlockRoutesTest, ConcurrentSubmitsOfOneBlockStoreItOnce) {
    GossipRecorder gossip;
    ServedNode node;
    const Block b3 = chain.next({chain.reward()});
    const std::string body = text(b3);
    constexpr int kClients = 24;
    // Sized before the threads start, so each client writes its own element and needs no lock. The
    // answers are read after all threads are joined.
    std::vector<std::pair<int, std::string>> answers(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back([&, i] { answers[i] = post(node.port(), "/api/blocks/submit", body); });
    for (std::thread& t : clients) t.join();

    int announcedOn = 0;
    for (const auto& [status, content] : answers) {
        EXPECT_EQ(status, 202) << content;
        // Which of the 24 clients comes first is not fixed, so the flag is taken from the answer
        // and put into the expected text; the sum below then requires exactly one "yes".
        const bool rebroadcast = json_field(content, "rebroadcast") == "yes";
        announcedOn += rebroadcast ? 1 : 0;
        EXPECT_EQ(content, submitAnswer("accepted", true, true, rebroadcast, b3.number, b3.hash, b3.number,
                                        "block accepted into canonical chain"));
    }
    EXPECT_EQ(announcedOn, 1);
    EXPECT_EQ(gossipedHashes(gossip), std::vector<std::string>{b3.hash});
    // The copies that came later must be recognised as the same block and not be filed as fork
    // variants.
    EXPECT_EQ(db.getForkVariantCount(), 0);
    EXPECT_TRUE(chaintest::checkStoreInvariants().empty());
}

}  // namespace
