// Record routes against a real store: submit with every answer, lookup in
// chain and mempool, and the announce with fetch-back from a second node,
// its refusals and the hand-over to the gossip queue.
#include <gtest/gtest.h>

#include "chain/store/blockdb.h"
#include "chain/mempool.h"
#include "chain/replay/ledgerstate.h"
#include "chain/replay/recordindex.h"
#include "http/api/record_routes.h"
#include "support/chainnode.h"
#include "support/benchstore.h"
#include "support/chainoracle.h"
#include "support/routefixture.h"

using namespace http::server3;
using namespace routetest;
using chaintest::Block;
using chaintest::Record;

namespace {

// The string "PeerNode.Serve" passed to ChainNodeProcess in the announce tests is the name of this
// test, so the two must be renamed together. In an ordinary run serveChainNodeWhenAsked returns
// false and the test is reported as skipped, not as passed.
TEST(PeerNode, Serve) {
    if (!peertest::serveChainNodeWhenAsked()) GTEST_SKIP() << "run by ChainNodeProcess";
}

// Starts each test on a short stored chain with an empty mempool. Tests reach the confirmed
// transfer as chain.blocks[1].records[1], so adding a block or a record ahead of it in SetUp would
// break them.
class RecordRoutesTest : public RouteTest {
protected:
    void SetUp() override {
        // gtest runs just this override, so the base fixture's own preparation happens only
        // through this call, and it comes first because the chain is built on top of it.
        RouteTest::SetUp();
        chain.start(now - 40);
        // The reward takes index 0 and the transfer index 1. The 0.5 paid here is the whole
        // balance that key 2 spends from in SubmitAnswers.
        chain.extend({chain.reward(), chain.transfer(chain.creator(), chaintest::testKey(2).pub, 0.5, 0.01)});
        // One more block on top, so that the transfer is not in the tip and its confirmations come
        // out above 1.
        chain.extend({chain.reward()});
    }
    Record join(int key) { return chain.record(CFunctions::JOIN_NETWORK, chaintest::testKey(key)); }
    std::string text(const Record& r) { return CFunctions().recordJSON(r); }
    // Lists the pending hashes in mempool order, so comparisons with it check the order too. A new
    // CMempool is made per call, yet it sees what the routes queued: the pending records do not
    // live in the object.
    std::vector<std::string> pendingHashes() {
        std::vector<std::string> hashes;
        for (const Record& r : CMempool().peekQueueRecords()) hashes.push_back(r.hash);
        return hashes;
    }

    CBlockDB db;
    chaintest::ValidChain chain;
};

// The cases run in table order against one mempool, so later answers depend on records accepted
// earlier. Moving the payable case behind the overspent one, for example, would change both.
TEST_F(RecordRoutesTest, SubmitAnswers) {
    const Record fresh = join(4);
    // Key 2 holds 0.5 at the tip: one transfer of 0.4 is covered, a second
    // one is not while the first is pending, nor is one from a key with
    // nothing.
    const chaintest::TestKey& payer = chaintest::testKey(2);
    // Takes nonce 1 and, with its fee, 0.41 of the 0.5, leaving 0.09 while it is pending. The next
    // transfer has the right nonce 2 but needs another 0.41, so the balance is what refuses it.
    const Record payable = chain.record(CFunctions::TRANSFER_CURRENCY, payer, chaintest::testKey(3).pub, 0.4, 0.01, 1);
    const Record overspent =
        chain.record(CFunctions::TRANSFER_CURRENCY, payer, chaintest::testKey(3).pub, 0.4, 0.01, 2);
    const Record unfunded =
        chain.record(CFunctions::TRANSFER_CURRENCY, chaintest::testKey(8), chaintest::testKey(3).pub, 1, 0.01, 1);
    // Needs 0.02 in all, which the remaining 0.09 covers. With nonce 1 pending the next one due is
    // 2, so nonce 3 is the sole ground for refusal.
    const Record skipsANonce =
        chain.record(CFunctions::TRANSFER_CURRENCY, payer, chaintest::testKey(3).pub, 0.01, 0.01, 3);
    const std::string overspends =
        R"({"status":"error","message":"invalid record","reason":"transfer overspends sender balance"})";
    // The signature is replaced after the record was made, so everything but the signature still
    // belongs to a proper join.
    Record forged = join(5);
    forged.sig = std::string(128, 'B');
    Record oversized = join(6);
    oversized.value = std::string(100000, 'v');
    // Signed again after the value changed. Otherwise the old signature would no longer match, and
    // the refusal could name the signature instead of the length.
    chaintest::signRecord(oversized, chaintest::testKey(6));

    struct Case {
        std::string method, target, body;
        int status;
        std::string type, content;
    };
    const std::vector<Case> cases = {
        {"POST", "/api/records/submit", text(fresh), 202, "text/plain", "accepted"},
        {"POST", "/api/records/submit", text(fresh), 202, "text/plain", "accepted"},  // a duplicate
        {"POST", "/api/records/submit", "record=" + text(chain.blocks[1].records[1]), 202, "text/plain", "accepted"},
        {"POST", "/api/records/submit", "", 400, "text/plain", "invalid record"},
        {"POST", "/api/records/submit", "nothing here", 400, "text/plain", "invalid record"},
        // Readable, but the mempool refuses it, and says why.
        {"POST", "/api/records/submit", text(forged), 400, "application/json",
         R"({"status":"error","message":"invalid record","reason":"record signature is invalid"})"},
        {"POST", "/api/records/submit", text(oversized), 400, "application/json",
         R"({"status":"error","message":"invalid record","reason":"value field is too long"})"},
        {"POST", "/api/records/submit", text(payable), 202, "text/plain", "accepted"},
        {"POST", "/api/records/submit", text(overspent), 400, "application/json", overspends},
        {"POST", "/api/records/submit", text(unfunded), 400, "application/json", overspends},
        {"POST", "/api/records/submit", text(skipsANonce), 400, "application/json",
         R"({"status":"error","message":"invalid record","reason":"transfer nonce is invalid"})"},
        // A value holding "record=" makes the body a form: the text after it is no record.
        {"POST", "/api/records/submit",
         text(chain.record(CFunctions::JOIN_NETWORK, chaintest::testKey(7), "", 0, 0, 0, "", "record=1")), 400,
         "text/plain", "invalid record"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 60));
        const reply rep = call(c.method, c.target, c.body);
        EXPECT_EQ(static_cast<int>(rep.status), c.status);
        EXPECT_EQ(rep.content, c.content);
        EXPECT_TRUE(hasExactHeaders(rep, c.type));
    }
    // Four submits were answered with 202, but two records are pending: the duplicate added no
    // second entry, and the transfer already in a block was accepted without being queued.
    EXPECT_EQ(pendingHashes(), (std::vector<std::string>{fresh.hash, payable.hash}));
}

TEST_F(RecordRoutesTest, SubmitsAreCountedPerSource) {
    const std::string invalid = "invalid record";
    // Unreadable bodies count against the source as well, so these 80 use up its window without
    // leaving anything in the mempool.
    for (int i = 0; i < 80; ++i)
        ASSERT_EQ(call(makeRequest("POST", "/api/records/submit", "x", {}, "192.0.2.1")).content, invalid) << i;
    // A valid record this time, so the refusal can only come from the count. The empty mempool at
    // the end shows that the limit is applied before the record is queued.
    const reply rep = call(makeRequest("POST", "/api/records/submit", text(join(4)), {}, "192.0.2.1"));
    EXPECT_EQ(rep.status, reply::service_unavailable);
    EXPECT_EQ(rep.content, R"({"status":"rate_limited","message":"Too many record submit requests."})");
    // Another source still gets the parser's answer instead of the rate limit. It submits by GET,
    // which reads the record from the query.
    EXPECT_EQ(call(makeRequest("GET", "/api/records/submit?record=x", "", {}, "192.0.2.2")).content, invalid);
    EXPECT_TRUE(pendingHashes().empty());
}

// Covers the three outcomes of the lookup: in a block, pending, and not found. The pending records
// are queued in the order A, B, which fixes the index expected for B.
TEST_F(RecordRoutesTest, FindExchangeRecord) {
    const Record pendingA = join(4), pendingB = join(5);
    ASSERT_TRUE(CMempool().addToQueue(pendingA));
    ASSERT_TRUE(CMempool().addToQueue(pendingB));
    const Block& b1 = chain.blocks[1];

    exchange_record_location at = find_exchange_record(db, b1.records[1].hash);
    EXPECT_TRUE(at.found);
    EXPECT_FALSE(at.pending);
    EXPECT_EQ(at.block, b1.number);
    EXPECT_EQ(at.index, 1);
    // Confirmations are the distance between block numbers with the record's own block included: a
    // tip numbered 12 and a block numbered 11 would give 2.
    EXPECT_EQ(at.confirmations, chain.tip().number - b1.number + 1);
    EXPECT_EQ(at.block_data.hash, b1.hash);
    EXPECT_EQ(at.record.hash, b1.records[1].hash);

    at = find_exchange_record(db, pendingB.hash);
    EXPECT_TRUE(at.found);
    EXPECT_TRUE(at.pending);
    // A pending record has no block, so the number is -1 and the confirmations are 0, while index
    // becomes the position in the mempool, counted from 0. Callers must look at pending before
    // reading index as a place in a block.
    EXPECT_EQ(at.block, -1);
    EXPECT_EQ(at.index, 1);
    EXPECT_EQ(at.confirmations, 0);
    EXPECT_EQ(at.block_data.number, -1);
    EXPECT_EQ(at.record.hash, pendingB.hash);

    // An empty hash is treated like an unknown one. Both block and index are -1 here, which tells
    // this answer from a pending one, where index is set.
    for (const std::string& hash : {std::string(), std::string(64, 'f')}) {
        at = find_exchange_record(db, hash);
        EXPECT_FALSE(at.found);
        EXPECT_EQ(at.block, -1);
        EXPECT_EQ(at.index, -1);
        EXPECT_TRUE(at.record.hash.empty());
    }

    const reply rep = call("GET", "/api/records/hash/" + pendingA.hash);
    EXPECT_EQ(rep.status, reply::ok);
    EXPECT_EQ(rep.content, text(pendingA));
    EXPECT_TRUE(hasExactHeaders(rep, "application/json"));
}

// Both values are pasted in without escaping, so neither may hold a quote or a backslash.
std::string announceBody(const std::string& hash, const std::string& from) {
    return R"({"hash":")" + hash + R"(","from":")" + from + R"("})";
}

TEST_F(RecordRoutesTest, AnnounceFetchesTheRecordFromThePeerQueuesItAndAnnouncesItOn) {
    const Record offered = join(4);
    Record forged = join(5);
    forged.sig = std::string(128, 'C');
    peertest::ChainNodeProcess peer("PeerNode.Serve", chain.blocks, {offered, forged});
    ASSERT_FALSE(peer.url().empty()) << "peer did not start";
    // Set up before the first announce, so that it is in place when a route hands a job to the
    // gossip queue.
    GossipRecorder gossip;

    // Unknown to the peer as well.
    const std::string unknown(64, 'd');
    reply rep = call("POST", "/api/records/announce", announceBody(unknown, peer.url()));
    EXPECT_EQ(rep.status, reply::not_found);
    EXPECT_EQ(rep.content, R"({"status":"missing","message":"announced record not fetched"})");

    // The GET form names the peer in "url", where the JSON body uses "from". The slash added at
    // the end must not spoil the address the record is fetched from.
    rep = call("GET", "/api/records/announce?hash=" + offered.hash + "&url=" + peer.url() + "/");
    EXPECT_EQ(rep.status, reply::accepted);
    EXPECT_TRUE(hasExactHeaders(rep, "application/json"));
    EXPECT_EQ(rep.content, R"({"status":"accepted","hash":")" + offered.hash +
                               R"(","rebroadcast":"yes","message":"announced record queued"})");
    EXPECT_EQ(pendingHashes(), std::vector<std::string>{offered.hash});
    const auto jobs = gossip.jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].kind, CGossipQueue::job::record);
    // Compares the whole record as JSON, so a job carrying the right hash with altered fields
    // would fail.
    EXPECT_EQ(text(jobs[0].record_data), text(offered));

    // Now it is known, pending.
    rep = call("POST", "/api/records/announce", announceBody(offered.hash, peer.url()));
    EXPECT_EQ(rep.status, reply::ok);
    EXPECT_EQ(rep.content, R"({"status":"known","hash":")" + offered.hash + R"(","pending":"yes"})");
    // Still the one job from before: a known record is not announced on again, which keeps nodes
    // from passing the same record around without end.
    EXPECT_EQ(gossip.jobs().size(), 1u);
}

TEST_F(RecordRoutesTest, AnnounceOfARecordThePeerCannotProveIsRefused) {
    // The peer did not queue the forged record (its mempool refused it), so
    // serve the forged text from a block of the peer's chain instead.
    Record forged = join(5);
    forged.sig = std::string(128, 'C');
    // The carrier goes into a copy of the chain given to the peer alone. This node's store lacks
    // the block, so the announce has to fetch the record instead of answering that it is known.
    Block carrier = chain.next({chain.reward()});
    carrier.records.push_back(forged);
    // Sealed after the forged record was added, since the block's contents have changed by then.
    chaintest::sealBlock(carrier, chain.creator());
    std::vector<Block> peerChain = chain.blocks;
    peerChain.push_back(carrier);
    peertest::ChainNodeProcess peer("PeerNode.Serve", peerChain);
    ASSERT_FALSE(peer.url().empty()) << "peer did not start";
    GossipRecorder gossip;

    const reply rep = call("POST", "/api/records/announce", announceBody(forged.hash, peer.url()));
    EXPECT_EQ(rep.status, reply::bad_request);
    // The fetch itself succeeds here, unlike the "missing" answer of the test above. It is this
    // node's mempool that refuses the record, and its reason is passed on to the announcer.
    EXPECT_EQ(rep.content, R"({"status":"invalid","message":"announced record could not be queued",)"
                           R"("reason":"record signature is invalid"})");
    EXPECT_TRUE(pendingHashes().empty());
    EXPECT_TRUE(gossip.jobs().empty());
}

TEST_F(RecordRoutesTest, AnnouncesOfOneHashAreRateLimited) {
    const std::string hash(64, 'a');
    // Each request comes from a different address, so every source count stays at 1 and the
    // thirteenth can be refused only by the count kept for the hash. No peer is named, and the
    // answer is still 202.
    for (int i = 1; i <= 12; ++i) {
        const reply rep =
            call(makeRequest("GET", "/api/records/announce?hash=" + hash, "", {}, "192.0.2." + std::to_string(i)));
        ASSERT_EQ(rep.status, reply::accepted);
    }
    const reply rep = call(makeRequest("GET", "/api/records/announce?hash=" + hash, "", {}, "192.0.2.13"));
    EXPECT_EQ(rep.status, reply::service_unavailable);
    EXPECT_EQ(rep.content, R"({"status":"rate_limited","message":"Too many record announce requests."})");
}

// The lookup against the plain walk of the oracle on a store changed at
// random in every way, compared after every change.
class RecordLookupTest : public RouteTest {};

TEST_F(RecordLookupTest, AnswersLikeThePlainWalk) {
    CBlockDB db;
    // The same db handle serves the whole run while the store changes around it, so a lookup that
    // kept stale results from an earlier state would differ from the walk.
    chainoracle::RandomStore::run(4107, 4107, 60, [&db](const chainoracle::RandomStore& store) {
        const std::vector<Block> walk = chainoracle::walk(true);
        const std::int64_t latest = db.getLatestBlockId();
        for (const std::string& hash : store.probeHashes()) {
            const chainoracle::Place want = chainoracle::findRecord(walk, hash);
            const exchange_record_location at = find_exchange_record(db, hash);
            ASSERT_EQ(at.found, want.found) << hash;
            if (!want.found) continue;
            EXPECT_FALSE(at.pending);
            EXPECT_EQ(at.block, want.number);
            EXPECT_EQ(at.index, want.index);
            EXPECT_EQ(at.block_data.hash, want.blockHash);
            EXPECT_EQ(at.record.hash, hash);
            // With the latest block 10, a record in block 8 has 3 confirmations. A record in a
            // block numbered above the latest one gets 0, not a negative count.
            EXPECT_EQ(at.confirmations, latest < want.number ? 0 : latest - want.number + 1);
        }
    });
}

TEST_F(RecordLookupTest, TipRecordOfAChainPast100000Blocks) {
    constexpr std::size_t kBlocks = 100050;
    const chaintest::TestKey& creator = chaintest::testKey(0);
    const chaintest::TestKey& payer = chaintest::testKey(1);
    std::vector<Block> blocks;
    blocks.reserve(kBlocks);
    blocks.push_back(chaintest::makeBlock(1000, nullptr, creator, {}));
    const Record transfer =
        chaintest::makeRecord(CFunctions::TRANSFER_CURRENCY, payer, creator.pub, 1, 0.01, 1, 1000 * 15);
    for (std::size_t i = 1; i < kBlocks; ++i) {
        std::vector<Record> records;
        // True only for the last block, so the transfer sits at the far end of the chain and a
        // lookup that gave up after 100000 blocks would miss it.
        if (i + 1 == kBlocks) records.push_back(transfer);
        blocks.push_back(benchstore::unsignedChild(blocks.back(), creator, std::move(records)));
    }
    chaintest::putBlocks(blocks);
    CBlockDB db;
    ASSERT_EQ(db.getLatestBlockId(), blocks.back().number);
    // The ledger replays it: the transfer counts in the balances.
    EXPECT_NEAR(CLedgerState::build(db, payer.pub, -1).queriedBalance, -1.01, 1e-9);

    const reply rep = call("GET", "/api/records/hash/" + transfer.hash);
    EXPECT_EQ(static_cast<int>(rep.status), 200);
    EXPECT_EQ(rep.content, CFunctions().recordJSON(transfer));
    const exchange_record_location at = find_exchange_record(db, transfer.hash);
    EXPECT_TRUE(at.found);
    EXPECT_FALSE(at.pending);
    EXPECT_EQ(at.block, blocks.back().number);
    EXPECT_EQ(at.confirmations, 1);

    EXPECT_TRUE(CMempool::recordExistsInAcceptedChain(db, transfer.hash));
    // For a record already in the chain addToQueue returns true without queuing it, so true does
    // not mean that the record is now pending.
    EXPECT_TRUE(CMempool().addToQueue(transfer));
    EXPECT_TRUE(CMempool().peekQueueRecords().empty());

    const CRecordIndex::place place = CRecordIndex::find(db, transfer.hash);
    EXPECT_TRUE(place.found);
    EXPECT_EQ(place.block, blocks.back().number);
    EXPECT_EQ(place.block_hash, blocks.back().hash);
    // The index has to cover every block, including those without records, and list the payer's
    // one transfer once.
    EXPECT_EQ(CRecordIndex::blockCount(db), static_cast<std::int64_t>(kBlocks));
    const std::vector<CRecordIndex::entry> sent = CRecordIndex::entriesOf(db, payer.pub);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].block, blocks.back().number);
}

}  // namespace
