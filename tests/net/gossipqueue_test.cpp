// The gossip queue: jobs reach the sender in order on one background thread,
// the queue is bounded, a sender takes only the jobs after it was set, and
// stop ends the thread; records marked for the relay reach the relay sender
// first; without a sender the shared queue sends blocks, their handoffs and
// records to a scripted peer with the peer client's gossip.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "ledger/networktime.h"
#include "net/gossipqueue.h"
#include "net/peerlimits.h"
#include "support/peerfixture.h"

namespace {

CGossipQueue::job blockJob(std::int64_t number) {
    CGossipQueue::job job;
    job.kind = CGossipQueue::job::block;
    job.block_data.number = number;
    return job;
}

TEST(GossipQueue, JobsReachTheSenderInOrderOnOneThread) {
    CGossipQueue queue;
    std::mutex mutex;
    std::vector<std::int64_t> seen;
    std::set<std::thread::id> threads;
    queue.setSender([&](const CGossipQueue::job& job) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(job.block_data.number);
        threads.insert(std::this_thread::get_id());
    });
    for (int i = 1; i <= 50; ++i) ASSERT_TRUE(queue.push(blockJob(i)));
    ASSERT_TRUE(queue.waitIdle(10000));
    std::vector<std::int64_t> expected;
    for (int i = 1; i <= 50; ++i) expected.push_back(i);
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(GossipQueue, APushDoesNotWaitForASlowSenderAndTheQueueIsBounded) {
    CGossipQueue queue;
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false, release = false;
    int sent = 0;
    queue.setSender([&](const CGossipQueue::job&) {
        std::unique_lock<std::mutex> lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        ++sent;
    });
    // The first job is taken by the thread and held in the sender; the
    // queue then fills up, and one more is dropped.
    ASSERT_TRUE(queue.push(blockJob(0)));
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
    }
    for (std::size_t i = 0; i < peerlimits::gossip_queue_max_jobs; ++i) ASSERT_TRUE(queue.push(blockJob(1)));
    EXPECT_FALSE(queue.push(blockJob(2)));
    EXPECT_EQ(queue.dropped(), 1u);
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    changed.notify_all();
    ASSERT_TRUE(queue.waitIdle(10000));
    EXPECT_EQ(sent, static_cast<int>(peerlimits::gossip_queue_max_jobs) + 1);
}

// Before a sender is set, jobs go to the peer client, which has no peers
// here: they end at once, and the sender set later sees none of them.
TEST(GossipQueue, ASenderTakesOnlyTheJobsAfterIt) {
    CGossipQueue queue;
    ASSERT_TRUE(queue.push(blockJob(1)));
    EXPECT_TRUE(queue.waitIdle(10000));
    int sent = 0;
    queue.setSender([&](const CGossipQueue::job&) { ++sent; });
    ASSERT_TRUE(queue.push(blockJob(2)));
    ASSERT_TRUE(queue.waitIdle(10000));
    EXPECT_EQ(sent, 1);
}

TEST(GossipQueue, StopEndsTheThreadAndRefusesLaterJobs) {
    CGossipQueue queue;
    queue.setSender([](const CGossipQueue::job&) {});
    ASSERT_TRUE(queue.push(blockJob(1)));
    queue.stop();
    EXPECT_FALSE(queue.push(blockJob(2)));
    EXPECT_TRUE(queue.waitIdle(0));
}

// A record job marked for the relay goes to the relay sender, then to the
// peers; unmarked records and blocks only to the peers; with the relay
// client (no relay endpoint set) the marked job still reaches the peers.
TEST(GossipQueue, RecordsMarkedForTheRelayReachItBeforeThePeers) {
    CGossipQueue queue;
    std::vector<std::string> order;  // filled on the gossip thread only
    queue.setSender([&](const CGossipQueue::job& job) {
        order.push_back("peers " +
                        (job.kind == CGossipQueue::job::block ? std::string("block") : job.record_data.hash));
    });
    auto recordJob = [](const std::string& hash, bool relay) {
        CGossipQueue::job job;
        job.kind = CGossipQueue::job::record;
        job.record_data.hash = hash;
        job.relay = relay;
        return job;
    };
    ASSERT_TRUE(queue.push(recordJob("a", true)));  // the relay client, which sends nothing
    ASSERT_TRUE(queue.waitIdle(10000));
    queue.setRelaySender([&](const CFunctions::record_structure& r) { order.push_back("relay " + r.hash); });
    ASSERT_TRUE(queue.push(recordJob("b", true)));
    ASSERT_TRUE(queue.push(recordJob("c", false)));
    CGossipQueue::job block = blockJob(3);
    block.relay = true;  // only records are relayed
    ASSERT_TRUE(queue.push(block));
    ASSERT_TRUE(queue.waitIdle(10000));
    EXPECT_EQ(order, (std::vector<std::string>{"peers a", "relay b", "peers b", "peers c", "peers block"}));
}

using GossipQueueDelivery = peertest::PeerClientTest;

// The calls of the outbound path give their jobs to the peer client: the
// block, then its handoff signed with the given key, then the record.
TEST_F(GossipQueueDelivery, BlocksTheirHandoffsAndRecordsReachThePeers) {
    peertest::ScriptedPeer peer(
        [](const peertest::PeerRequest&) { return peertest::answer("{\"status\":\"accepted\"}"); });
    const std::vector<chaintest::Block> chain = peertest::validChain(2);
    peertest::storeChain(chain);
    CLocalPeerClient::setPeers({peer.url("/p")});
    const chaintest::TestKey& key = chaintest::testKey(0);
    const chaintest::Record record = chaintest::makeRecord(
        CFunctions::TRANSFER_CURRENCY, key, chaintest::testKey(1).pub, 0.5, 0, 1, CNetworkTime::getEpoch());

    ASSERT_TRUE(CGossipQueue::announceBlock(chain.back(), key.priv));
    ASSERT_TRUE(CGossipQueue::announceRecord(record, CGossipQueue::reach::peers));
    ASSERT_TRUE(CGossipQueue::shared().waitIdle(30000));
    const std::vector<peertest::PeerRequest> sent = peer.requests();
    ASSERT_EQ(peer.lines(), (std::vector<std::string>{"POST /p/api/blocks/submit", "POST /p/api/handoff/submit",
                                                      "POST /p/api/records/submit"}));
    EXPECT_EQ(sent[0].body, CFunctions().blockJSON(chain.back()));
    EXPECT_EQ(sent[1].body, CLocalPeerClient::handoffJson(chain.back(), key.priv));
    EXPECT_EQ(sent[2].body, CFunctions().recordJSON(record));
}

}  // namespace
