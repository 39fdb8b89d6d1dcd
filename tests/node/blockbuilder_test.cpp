/*
 * Checks how a block builder picks pending records for a block, stores and announces the result,
 * makes a genesis block, queues heartbeats and hands waiting records to the gossip queue again.
 * Most tests start from a short chain under a pinned clock and call the builder's steps directly;
 * the last ones run its whole thread and read what it prints. The network hooks, the gossip queue
 * and the running flag are shared by the whole process, so a test that changes them must put them
 * back. Hooks and the redirected output have to be in place before a builder thread starts, and
 * the thread must be joined before they go.
 */
#include "node/blockbuilder.h"

#include "chain/store/blockdb.h"
#include "chain/rules/blockrules.h"
#include "chain/chainvalidator.h"
#include "chain/mempool.h"
#include "ledger/networktime.h"
#include "ledger/wallet.h"
#include "net/gossipqueue.h"
#include "net/localpeerclient.h"
#include "net/peerlimits.h"
#include "support/chainfixture.h"
#include "support/gossiprecorder.h"
#include "support/polluntil.h"
#include "support/workdir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <fcntl.h>
#include <filesystem>
#include <algorithm>
#include <limits>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using chaintest::Block;
using chaintest::Record;
using chaintest::testKey;
using chaintest::ValidChain;
using T = CFunctions::transaction_types;

// A builder without peers, and what it hands to the gossip queue; the hooks
// are put back afterwards.
class CountingNetwork {
public:
    // The copy in saved_ is taken before the hooks are replaced. An empty peer list and a sync
    // that does nothing keep the builder away from the network, while the recorder notes what
    // would have been sent.
    CountingNetwork() : saved_(CBlockBuilder::network()) {
        CBlockBuilder::network_hooks& hooks = CBlockBuilder::network();
        hooks.peers = [] { return std::vector<std::string>(); };
        hooks.syncFromPeer = [](const std::string&) {};
    }
    // The hooks outlive the test, so they are restored in a destructor, which also runs when a
    // failed ASSERT leaves the test early.
    ~CountingNetwork() { CBlockBuilder::network() = saved_; }

    std::vector<std::string> records() { return gossip_.recordHashes(); }
    std::vector<std::string> blocks() { return gossip_.blockHashes(); }
    std::vector<std::string> handoffs() { return gossip_.handoffs(); }

private:
    CBlockBuilder::network_hooks saved_;
    gossiptest::GossipRecorder gossip_;
};

std::vector<std::string> hashesOf(const std::vector<Record>& records) {
    std::vector<std::string> out;
    for (const Record& r : records) out.push_back(r.hash);
    return out;
}

// A chain of K (key 0, the builder's key) with 3 units: the genesis and two
// blocks, each with K's reward, just below the current slot.
class BuilderChainTest : public chaintest::PinnedClockTest {
protected:
    // The base goes first, as it provides the pinned slot number used here. Each of the three
    // blocks carries a reward of one unit, which gives K the 3 units the tests count on.
    void SetUp() override {
        PinnedClockTest::SetUp();
        chain_.start(now - 20, {chain_.reward()});
        chain_.extend({chain_.reward()});
        chain_.extend({chain_.reward()});
    }

    // Builds on the tip of chain_ and returns the outcome without storing it. The default of -1
    // for number stands for the current slot.
    CBlockBuilder::assembly assemble(const std::vector<Record>& drained, std::int64_t number = -1) {
        CBlockDB db;
        return CBlockBuilder::assembleBlock(db, drained, chain_.tip().number, chain_.tip().hash,
                                            number < 0 ? now : number, std::to_string(CNetworkTime::getEpoch()), "main",
                                            K().priv, K().pub);
    }

    const chaintest::TestKey& K() const { return testKey(0); }
    ValidChain chain_{0};
};

TEST_F(BuilderChainTest, AdmissionTable) {
    const auto& A = testKey(1);
    const auto& B = testKey(2);
    const auto& C = testKey(3);
    // Fills in the fields that most rows leave empty, so that a row shows only what matters for
    // its verdict.
    auto rec = [&](T typ, const chaintest::TestKey& from, const std::string& to, double amount, double fee,
                   std::int64_t nonce = 0, const std::string& name = "", const std::string& value = "") {
        return chain_.record(typ, from, to, amount, fee, nonce, name, value);
    };
    const Record first = rec(T::TRANSFER_CURRENCY, K(), A.pub, 1.5, 0, 1);
    // The fields and the hash are A's own, but the signature is one B made for a different record.
    Record forged = rec(T::TRANSFER_CURRENCY, A, B.pub, 0.5, 0, 2);
    forged.sig = rec(T::TRANSFER_CURRENCY, B, A.pub, 0.5, 0, 2).sig;
    // The amount is changed after hashing and signing, so the hash no longer belongs to the
    // fields.
    Record altered = rec(T::TRANSFER_CURRENCY, A, B.pub, 0.5, 0, 2);
    altered.amt = 0.25;
    // Comparisons with not-a-number are false, so a plain "amount greater than balance" would let
    // it pass; it has to be refused explicitly.
    const double nan = std::numeric_limits<double>::quiet_NaN();

    // The order of the rows matters, since each record is judged after the ones admitted before
    // it. K has 4 units and pays 1.5, leaving 2.5: 2.5000015 is too much, 2.5000005 is within the
    // tolerance. The refused record does not use up nonce 2, so the next row can. K is then at
    // about zero, where a self-transfer of 50 without a fee passes but one with a fee of 0.5 does
    // not.
    struct Row {
        const char* what;
        Record record;
        bool admitted;
    };
    // K holds 3 units, and 4 with this block's reward.
    const std::vector<Row> rows = {
        {"first transfer, nonce 1", first, true},
        {"nonce gap: 3 after 1", rec(T::TRANSFER_CURRENCY, K(), A.pub, 0.1, 0, 3), false},
        {"overspends by more than 0.000001", rec(T::TRANSFER_CURRENCY, K(), A.pub, 2.5000015, 0, 2), false},
        {"overspends by less than 0.000001", rec(T::TRANSFER_CURRENCY, K(), A.pub, 2.5000005, 0, 2), true},
        {"self-transfer beyond the balance costs only its fee", rec(T::TRANSFER_CURRENCY, K(), K().pub, 50, 0, 3),
         true},
        {"self-transfer whose fee is not covered", rec(T::TRANSFER_CURRENCY, K(), K().pub, 1, 0.5, 4), false},
        {"spending what arrived earlier in the block", rec(T::TRANSFER_CURRENCY, A, B.pub, 1, 0, 1), true},
        {"the same record twice", first, false},
        {"a record already in the chain", chain_.tip().records.front(), false},
        {"not-a-number amount", rec(T::TRANSFER_CURRENCY, A, B.pub, nan, 0, 2), false},
        {"forged signature", forged, false},
        {"hash of other fields", altered, false},
        {"second join of a member", rec(T::JOIN_NETWORK, K(), "", 0, 0), false},
        {"join claiming a taken name", rec(T::JOIN_NETWORK, C, "", 0, 0, 0, "kay"), false},
        {"join of a new member", rec(T::JOIN_NETWORK, C, "", 0, 0), true},
        {"heartbeat of a non-member", rec(T::HEART_BEAT, B, "", 0, 0), false},
        {"heartbeat of a member", rec(T::HEART_BEAT, K(), "", 0, 0), true},
        {"name update by a non-member", rec(T::UPDATE_NAME, B, "", 0, 0, 0, "bee"), false},
        {"vote fee beyond the balance", rec(T::VOTE, B, "", 0, 100, 0, "q", "yes"), false},
        {"issue paying someone else", rec(T::ISSUE_CURRENCY, A, A.pub, 1, 0), false},
        {"issue above 1 unit", rec(T::ISSUE_CURRENCY, K(), K().pub, 2, 0), false},
        {"carry-forward from a checkpoint not before the block",
         rec(T::CARRY_FORWARD, K(), K().pub, 1, 0, 0, "carry-forward",
             "checkpoint=" + std::to_string(now) + ";period=0;reward=1"),
         false},
        {"period summary", rec(T::PERIOD_SUMMARY, K(), "", 0, 0), false},
        {"unknown type", rec(static_cast<T>(9), K(), "", 0, 0), false},
    };
    std::vector<Record> drained;
    std::vector<std::string> admitted, dropped;
    for (const Row& row : rows) {
        drained.push_back(row.record);
        (row.admitted ? admitted : dropped).push_back(row.record.hash);
    }

    // The assembly splits the input three ways: records in the block, records dropped for good,
    // and records deferred to a later block.
    const CBlockBuilder::assembly made = assemble(drained);
    const Block& b = made.built;
    ASSERT_GE(b.records.size(), 1u);
    const Record& reward = b.records.front();
    EXPECT_EQ(reward.typ, T::ISSUE_CURRENCY);
    EXPECT_EQ(reward.amt, 1.0);
    EXPECT_EQ(reward.sndkey, K().pub);
    EXPECT_EQ(reward.rcvkey, K().pub);
    std::vector<std::string> inBlock = hashesOf(b.records);
    // The reward is the builder's own addition and not one of the rows, so it is removed before
    // the comparison. What remains must match in order as well as in content.
    inBlock.erase(inBlock.begin());
    EXPECT_EQ(inBlock, admitted);
    // Row by row, for a readable failure (the repeated record is in the
    // block as its first copy).
    for (const Row& row : rows) {
        const bool isIn = std::find(inBlock.begin(), inBlock.end(), row.record.hash) != inBlock.end();
        EXPECT_EQ(isIn, row.admitted || row.record.hash == first.hash) << row.what;
    }
    // The second copy of the first transfer is listed as dropped although its hash is in the
    // block, because each drained entry gets its own verdict.
    EXPECT_EQ(hashesOf(made.dropped), dropped);
    // Deferral is for records that found no room; a refused record must not come back by that way.
    EXPECT_TRUE(made.deferred.empty());

    EXPECT_EQ(b.number, now);
    EXPECT_EQ(b.previous_block_id, chain_.tip().number);
    EXPECT_EQ(b.previous_block_hash, chain_.tip().hash);
    EXPECT_EQ(b.network, "") << "a built block's network field stays empty";
    std::string reason;
    EXPECT_TRUE(CBlockRules::checkBlockIntegrity(b, reason)) << reason;
    // The block the store gets is one the store takes whole.
    CBlockDB db;
    EXPECT_TRUE(db.AddBlock(b));
    EXPECT_EQ(db.getLatestBlockId(), now);
}

TEST_F(BuilderChainTest, FullBlockLeavesTheRestForLater) {
    // Votes with the longest value the record limits allow: a block holds
    // fewer of them than the store's text limit would take.
    std::vector<Record> drained;
    // The votes cost nothing and each has its own name, so neither the balance nor the check for
    // repeats refuses one. Room in the block is the only limit left.
    for (int i = 0; i < 220; ++i)
        drained.push_back(chain_.record(T::VOTE, K(), "", 0, 0, 0, "q" + std::to_string(i), std::string(256, 'v')));
    const CBlockBuilder::assembly made = assemble(drained);
    EXPECT_TRUE(made.dropped.empty());
    ASSERT_FALSE(made.deferred.empty());
    // The reward takes one place in the block and is not among the drained records, hence the 1
    // taken off. Every vote must be either in the block or deferred, with none lost.
    EXPECT_EQ(made.built.records.size() - 1 + made.deferred.size(), drained.size());
    // If the block held the reward and 100 votes, it would have 101 records, with drained[0] to
    // drained[99] inside, and drained[100] would be the first one deferred.
    EXPECT_EQ(made.deferred.front().hash, drained[made.built.records.size() - 1].hash) << "in drain order";
    EXPECT_LE(CFunctions().blockJSON(made.built).size(), peerlimits::max_block_text_bytes);
    EXPECT_TRUE(CBlockDB().AddBlock(made.built)) << "the store takes it";
}

TEST_F(BuilderChainTest, LastBuiltSlotGuardAndRefusedBlocksKeepTheirRecords) {
    CountingNetwork network;
    CMempool mempool;
    CBlockDB db;
    // Nothing has been built yet. storeAndAnnounce takes this by reference, compares the block's
    // number with it and moves it forward.
    std::int64_t lastBuilt = -1;

    const Record pay = chain_.transfer(K(), testKey(1).pub, 0.5, 0);
    const Block built = assemble({pay}).built;
    EXPECT_TRUE(CBlockBuilder::storeAndAnnounce(built, K().priv, lastBuilt));
    EXPECT_EQ(lastBuilt, now);
    EXPECT_EQ(db.getLatestBlockId(), now);
    EXPECT_EQ(network.blocks(), std::vector<std::string>{built.hash});
    EXPECT_EQ(network.handoffs(), std::vector<std::string>{CLocalPeerClient::handoffJson(built, K().priv)})
        << "the block's handoff, signed with the key that signed the block";

    // A second block of the same number (another parent, other records) is
    // neither stored nor announced; its records wait in the mempool.
    const Record other = chain_.transfer(K(), testKey(2).pub, 0.25, 0);
    const Block again = assemble({other}).built;
    // The two blocks share a number but not their records. With equal hashes the checks below
    // could not tell which of them was stored.
    ASSERT_NE(again.hash, built.hash);
    // lastBuilt already equals this number, so the call stops before the store and the gossip
    // queue.
    EXPECT_FALSE(CBlockBuilder::storeAndAnnounce(again, K().priv, lastBuilt));
    EXPECT_EQ(db.getBlock(now).hash, built.hash);
    EXPECT_EQ(network.blocks().size(), 1u);
    EXPECT_EQ(hashesOf(mempool.peekQueueRecords()), std::vector<std::string>{other.hash});

    // A block the store refuses (not this slot's creator) is announced all
    // the same, and its records go back as well.
    mempool.parseQueueRecords();
    const Block parent = db.getBlock(now);
    // K is the chain's only member, so key 5 has no right to this slot. The number is one higher
    // than the last, which gets the block past the guard and lets the store be the one to refuse
    // it.
    Block refused = chaintest::makeBlock(now + 1, &parent, testKey(5),
                                         {chain_.record(T::ISSUE_CURRENCY, testKey(5), testKey(5).pub, 1, 0), other});
    EXPECT_FALSE(CBlockBuilder::storeAndAnnounce(refused, testKey(5).priv, lastBuilt));
    // The slot counts as used although the store said no, because the block has been announced; a
    // second one for the same slot would contradict it.
    EXPECT_EQ(lastBuilt, now + 1);
    EXPECT_EQ(db.getLatestBlockId(), now);
    EXPECT_EQ(network.blocks().size(), 2u);
    EXPECT_EQ(hashesOf(mempool.peekQueueRecords()), std::vector<std::string>{other.hash}) << "the reward is not kept";
}

TEST_F(BuilderChainTest, OneCreatorAndTheGenesisBlock) {
    CBlockDB db;
    EXPECT_EQ(CChainValidator::authorizedCreator(db, now, chain_.tip()), K().pub) << "the only member";

    const std::string time = std::to_string(CNetworkTime::getEpoch());
    // The key pair signs both the two records and the block, and the given time is written to each
    // record.
    const Block g = CBlockBuilder::makeGenesisBlock("devnet", K().priv, K().pub, now, time);
    std::string reason;
    EXPECT_TRUE(CBlockRules::checkBlockIntegrity(g, reason)) << reason;
    ASSERT_EQ(g.records.size(), 2u);
    EXPECT_EQ(g.records[0].typ, T::JOIN_NETWORK);
    EXPECT_EQ(g.records[0].rcvkey, "");
    EXPECT_EQ(g.records[1].typ, T::ISSUE_CURRENCY);
    EXPECT_EQ(g.records[1].amt, 1.0);
    for (const Record& r : g.records) {
        EXPECT_EQ(r.network, "devnet");
        EXPECT_EQ(r.time, time);
        EXPECT_EQ(r.sndkey, K().pub);
        // An empty string means that the mempool's own rules have no objection to the record.
        EXPECT_EQ(CMempool::recordRefusal(r), "");
    }
    // A genesis block carries its network name, unlike the blocks from assembleBlock, whose field
    // stays empty.
    EXPECT_EQ(g.network, "devnet");
    // There is no parent, which is written as -1 with an empty hash.
    EXPECT_EQ(g.previous_block_id, -1);
    EXPECT_EQ(g.previous_block_hash, "");

    struct Case {
        std::string name;
        bool keys;
        bool refused;
    };
    // The columns are the name, whether a key pair is given, and whether a refusal is expected. A
    // missing key pair is refused even with a good name; a good pair does not help a name that is
    // empty, starts with a blank, holds a quote or line break, or is 33 characters long.
    const Case cases[] = {
        {"devnet", true, false}, {"a-b_c.9", true, false}, {"devnet", false, true},  {"", true, true},
        {" devnet", true, true}, {"dev\"net", true, true}, {"dev\nnet", true, true}, {std::string(33, 'n'), true, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CBlockBuilder::genesisRefusal(c.name, c.keys ? K().priv : "", c.keys ? K().pub : "").empty(),
                  !c.refused)
            << '"' << c.name << '"';
}

TEST_F(BuilderChainTest, HeartbeatQueuedWhenDueAndOnlyOnce) {
    CountingNetwork network;
    CFunctions status;
    // These flags stand for what a look at the chain found out about the key. The next calls
    // switch off one condition at a time, so each is shown to be enough to prevent a heartbeat.
    status.queriedJoined = true;
    status.queriedNeedsHeartbeat = true;
    EXPECT_FALSE(CBlockBuilder::queueHeartbeatIfDue(status, K().priv, K().pub, false)) << "creator mode off";
    CFunctions notJoined = status;
    notJoined.queriedJoined = false;
    EXPECT_FALSE(CBlockBuilder::queueHeartbeatIfDue(notJoined, K().priv, K().pub, true));
    CFunctions notDue = status;
    notDue.queriedNeedsHeartbeat = false;
    EXPECT_FALSE(CBlockBuilder::queueHeartbeatIfDue(notDue, K().priv, K().pub, true));
    // The refused calls must not have left anything in the queue.
    EXPECT_FALSE(CBlockBuilder::hasPendingHeartbeat(K().pub));

    EXPECT_TRUE(CBlockBuilder::queueHeartbeatIfDue(status, K().priv, K().pub, true));
    EXPECT_TRUE(CBlockBuilder::hasPendingHeartbeat(K().pub));
    EXPECT_FALSE(CBlockBuilder::hasPendingHeartbeat(testKey(1).pub));
    // The status still says a heartbeat is due, since no block has taken it in yet. Only the look
    // into the mempool for one from this key stops a second.
    EXPECT_FALSE(CBlockBuilder::queueHeartbeatIfDue(status, K().priv, K().pub, true)) << "one is pending";

    const std::vector<Record> pending = CMempool().peekQueueRecords();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].typ, T::HEART_BEAT);
    EXPECT_EQ(pending[0].network, "main");
    EXPECT_EQ(CMempool::recordRefusal(pending[0]), "");
    // Queueing also hands the record to gossip, and exactly once in spite of the repeated call.
    EXPECT_EQ(network.records(), std::vector<std::string>{pending[0].hash});
}

TEST_F(BuilderChainTest, RebroadcastPrunesWhatTheChainHolds) {
    CountingNetwork network;
    // The legacy queue file, which every read still merges in, holds a
    // record that is already in the chain, next to one that is pending.
    const Record inChain = chain_.tip().records.front();
    const Record pending = chain_.transfer(K(), testKey(1).pub, 0.5, 0);
    // The two records are written one straight after the other, without a separator between them.
    testsupport::spit(CMempool::LEGACY_QUEUE_FILE, CFunctions().recordJSON(inChain) + CFunctions().recordJSON(pending));
    ASSERT_EQ(CMempool().peekQueueRecords().size(), 2u);

    CBlockBuilder::rebroadcastPendingQueueRecords();
    // The record found in the chain is taken out of the queue and is not sent again; the pending
    // one stays queued and goes out.
    EXPECT_EQ(hashesOf(CMempool().peekQueueRecords()), std::vector<std::string>{pending.hash});
    EXPECT_EQ(network.records(), std::vector<std::string>{pending.hash});
}

TEST_F(BuilderChainTest, RebroadcastHandsOnABoundedTurnEachRound) {
    CountingNetwork network;
    std::vector<std::string> pending;
    for (int i = 0; i < 40; ++i) {
        // Key 3 owns nothing on this chain, yet the queue takes its transfers: balances are judged
        // when a block is assembled, not here. The rising nonces keep the 40 records distinct.
        const Record r = chaintest::makeRecord(T::TRANSFER_CURRENCY, testKey(3), testKey(1).pub, 0.5, 0, i + 1,
                                               CNetworkTime::getEpoch());
        ASSERT_TRUE(CMempool().addToQueue(r));
        pending.push_back(r.hash);
    }
    const std::size_t batch = CBlockBuilder::rebroadcast_batch;
    // Two rounds: the first 32, then the 8 left and, from the start again, 24.
    CBlockBuilder::rebroadcastPendingQueueRecords();
    ASSERT_EQ(network.records().size(), batch);
    // records() returns a copy. It lives until the end of this full expression, which is long
    // enough for std::equal.
    EXPECT_TRUE(std::equal(pending.begin(), pending.begin() + batch, network.records().begin()));
    CBlockBuilder::rebroadcastPendingQueueRecords();
    ASSERT_EQ(network.records().size(), 2 * batch);
    EXPECT_TRUE(std::equal(pending.begin() + batch, pending.end(), network.records().begin() + batch));
    // The second round starts where the first stopped: positions 32 to 39 of the result are
    // pending[32] to pending[39], and position 40 is pending[0] again.
    EXPECT_EQ(network.records()[batch + 8], pending[0]);
    EXPECT_EQ(CMempool().pendingCount(), pending.size()) << "rebroadcasting takes nothing out";
}

// The records go to the gossip thread: the round
// returns while that thread is still stuck on a peer, so a block is never
// held up by the peers of the records.
TEST_F(BuilderChainTest, RebroadcastNeverWaitsForThePeers) {
    // More records than one round hands on, so the count at the end shows that the batch limit
    // holds here too.
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(CMempool().addToQueue(chaintest::makeRecord(T::TRANSFER_CURRENCY, testKey(3), testKey(1).pub, 0.5,
                                                                0, i + 1, CNetworkTime::getEpoch())));
    // Guards release and sent, which both this thread and the gossip thread use.
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    int sent = 0;
    CGossipQueue& queue = CGossipQueue::shared();
    // The sender refers to local variables of this test, so it has to be taken out of the shared
    // queue before they go out of scope.
    queue.setSender([&](const CGossipQueue::job&) {
        std::unique_lock<std::mutex> lock(mutex);
        ++sent;
        changed.notify_all();
        // Waiting gives up the mutex, so this thread can lock it and look at sent. Once release is
        // true, the jobs that follow pass through without stopping.
        changed.wait(lock, [&] { return release; });
    });
    CBlockBuilder::rebroadcastPendingQueueRecords();
    {
        // The lock must be released at the end of this scope. If it were still held during
        // waitIdle, the sender could not get the mutex back and the queue would not become idle.
        std::unique_lock<std::mutex> lock(mutex);
        // The sender took the first job and is stuck in it; the round is over.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return sent == 1; }));
        release = true;
        changed.notify_all();
    }
    ASSERT_TRUE(queue.waitIdle(20000));
    queue.setSender(nullptr);
    EXPECT_EQ(sent, static_cast<int>(CBlockBuilder::rebroadcast_batch));
}

// Standard output written to a file for the time of a test, so that the
// thread's lines can be waited for.
class StdoutToFile {
public:
    explicit StdoutToFile(const std::string& path) : path_(path) {
        // Text buffered so far belongs to the old output and has to leave before the descriptor
        // changes.
        std::fflush(stdout);
        saved_ = dup(1);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Descriptor 1 now refers to the file, so stdio and iostream output from any thread lands
        // there. The extra descriptor can then be closed, as 1 keeps the file open.
        dup2(fd, 1);
        close(fd);
    }
    ~StdoutToFile() {
        // Both buffers are emptied while 1 still refers to the file; later their text would end up
        // in the real output. Only then is the saved descriptor put back.
        std::cout << std::flush;
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
    }
    // Sees only what the writer has already flushed, and returns false if the text has not
    // appeared after 10 seconds.
    bool waitFor(const std::string& text) const {
        return testsupport::pollUntil([&] { return testsupport::slurp(path_).find(text) != std::string::npos; },
                                      std::chrono::seconds(10));
    }

private:
    std::string path_;
    int saved_ = -1;
};

// Runs the whole builder function on a real store. The running flag is shared by all builders in
// the process, so it is set to true again after each test; otherwise a stop in one test would
// carry over to the next.
class BuilderThreadTest : public chaintest::ChainStoreTest {
protected:
    void TearDown() override {
        CBlockBuilder::isBuildingBlocks.store(true);
        ChainStoreTest::TearDown();
    }
};

TEST_F(BuilderThreadTest, StopDuringTheInitialSyncJoinsPromptly) {
    CountingNetwork network;
    StdoutToFile out(dir() + "/out.txt");
    // The thread function takes arguments in the manner of main, so it needs writable characters
    // and a closing null pointer. With only the program name there is no command word.
    char program[] = "varnel";
    char* argv[] = {program, nullptr};
    CBlockBuilder builder;
    std::thread thread(&CBlockBuilder::blockBuilderThread, &builder, 1, argv);
    // Stopping before this text appears would test a thread that has not reached its wait yet. The
    // result is kept and checked later.
    const bool waiting = out.waitFor("\rSynchronizing: | -1-waiting for genesis");
    const auto start = std::chrono::steady_clock::now();
    builder.stop();
    thread.join();
    const auto took = std::chrono::steady_clock::now() - start;
    // Asserted only after the join: leaving the test with a joinable std::thread would end the
    // whole process.
    ASSERT_TRUE(waiting);
    EXPECT_LT(took, std::chrono::milliseconds(1500));
    const std::string expected =
        "Synchronizing blockchain.\n Latest local block: -1\n\rSynchronizing: | -1-waiting for genesis";
    EXPECT_EQ(testsupport::slurp(dir() + "/out.txt").substr(0, expected.size()), expected);
}

// The wait for a first block ends with the frame of the tip it reached, not
// with the frame drawn before the pull that brought it.
TEST_F(BuilderThreadTest, TheInitialSyncEndsWithTheFrameOfTheTipReached) {
    CountingNetwork network;
    ValidChain chain;
    const std::int64_t start = CNetworkTime::currentSlot() - 5;
    // The hooks run on the builder's thread. The exchange lets only the first pull create the
    // chain, and later pulls find it done and return.
    std::atomic<bool> pulled{false};
    CBlockBuilder::network_hooks& hooks = CBlockBuilder::network();
    // Replaces some of the hooks that CountingNetwork has just set; its destructor still restores
    // the ones from before the test.
    hooks.peers = [] { return std::vector<std::string>{"http://127.0.0.1:1"}; };
    hooks.bestPeerLatestBlockId = [&] { return start + 1; };
    hooks.peerAnswers = [] { return true; };
    // Plays the part of a download: the two blocks are put straight into the local store, which
    // brings the local tip to the number the peer reports.
    hooks.syncFromPeer = [&](const std::string&) {
        if (pulled.exchange(true)) return;
        chain.start(start);
        chain.extend({chain.reward()});
    };
    StdoutToFile out(dir() + "/out.txt");
    char program[] = "varnel";
    char* argv[] = {program, nullptr};
    CBlockBuilder builder;
    std::thread thread(&CBlockBuilder::blockBuilderThread, &builder, 1, argv);
    const std::string tip = std::to_string(start + 1);
    // The line break after the frame is part of the text waited for, as it marks the end of the
    // wait.
    const bool ended = out.waitFor(" " + tip + "-" + tip + "\n");
    builder.stop();
    thread.join();
    const std::string printed = testsupport::slurp(dir() + "/out.txt");
    EXPECT_TRUE(ended) << printed;
    // Exactly two frames are expected, the first drawn with the local tip at -1 and the second
    // after the pull. Each starts with "\r" and so overwrites the one before it on a terminal.
    const std::string expected = "Synchronizing blockchain.\n Latest local block: -1 peer latest block: " + tip +
                                 "\n\rSynchronizing: | -1-" + tip + "\rSynchronizing: / " + tip + "-" + tip + "\n";
    EXPECT_EQ(printed.substr(0, expected.size()), expected);
}

TEST_F(BuilderThreadTest, RefusedGenesisErasesNothing) {
    ValidChain chain;
    chain.start(CNetworkTime::currentSlot() - 5);
    char program[] = "varnel", word[] = "genesis", bad[] = "dev\"net";
    char* argv[] = {program, word, bad, nullptr};
    CBlockBuilder builder;
    std::string printed;
    {
        StdoutToFile out(dir() + "/out.txt");
        // Called directly and not on a thread, since a refused genesis makes the function return.
        // The name is already bad in this run, so the message about the keys shows that they are
        // checked first.
        builder.blockBuilderThread(3, argv);  // no wallet
        // With a key pair in place the second run gets as far as the check of the name.
        ASSERT_TRUE(CWallet::write(testKey(0).priv, testKey(0).pub));
        builder.blockBuilderThread(3, argv);  // a name that breaks the text forms
    }
    // Read after the redirection has ended, so that everything buffered has reached the file.
    printed = testsupport::slurp(dir() + "/out.txt");
    EXPECT_EQ(printed,
              " Genesis block not created: no wallet key pair to sign it with. The block builder stops.\n"
              " Genesis block not created: the network name does not fit a record (record field holds a reserved "
              "character). The block builder stops.\n");
    // The chain has one block only, so its tip is also its first block. Finding it there shows
    // that the refusal came before anything was erased.
    EXPECT_EQ(CBlockDB().getFirstBlockId(), chain.tip().number);
    EXPECT_FALSE(std::filesystem::exists("varnel.conf"));
}

}  // namespace
