// The gossip queue: jobs reach the sender in order on one background thread,
// the queue is bounded, no sender means jobs are dropped, and stop ends the
// thread; records marked for the relay reach the relay sender first.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "net/gossipqueue.h"
#include "net/peerlimits.h"

using namespace http::server3;

namespace {

gossip_job blockJob(std::int64_t number) {
    gossip_job job;
    job.kind = gossip_job::block;
    job.block_data.number = number;
    return job;
}

TEST(GossipQueue, JobsReachTheSenderInOrderOnOneThread) {
    gossip_queue queue;
    std::mutex mutex;
    std::vector<std::int64_t> seen;
    std::set<std::thread::id> threads;
    queue.set_sender([&](const gossip_job& job) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(job.block_data.number);
        threads.insert(std::this_thread::get_id());
    });
    for (int i = 1; i <= 50; ++i) ASSERT_TRUE(queue.push(blockJob(i)));
    ASSERT_TRUE(queue.wait_idle(10000));
    std::vector<std::int64_t> expected;
    for (int i = 1; i <= 50; ++i) expected.push_back(i);
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(GossipQueue, APushDoesNotWaitForASlowSenderAndTheQueueIsBounded) {
    gossip_queue queue;
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false, release = false;
    int sent = 0;
    queue.set_sender([&](const gossip_job&) {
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
    ASSERT_TRUE(queue.wait_idle(10000));
    EXPECT_EQ(sent, static_cast<int>(peerlimits::gossip_queue_max_jobs) + 1);
}

TEST(GossipQueue, WithoutASenderJobsAreDropped) {
    gossip_queue queue;
    ASSERT_TRUE(queue.push(blockJob(1)));
    EXPECT_TRUE(queue.wait_idle(10000));
    int sent = 0;
    queue.set_sender([&](const gossip_job&) { ++sent; });
    ASSERT_TRUE(queue.push(blockJob(2)));
    ASSERT_TRUE(queue.wait_idle(10000));
    EXPECT_EQ(sent, 1);
}

TEST(GossipQueue, StopEndsTheThreadAndRefusesLaterJobs) {
    gossip_queue queue;
    queue.set_sender([](const gossip_job&) {});
    ASSERT_TRUE(queue.push(blockJob(1)));
    queue.stop();
    EXPECT_FALSE(queue.push(blockJob(2)));
    EXPECT_TRUE(queue.wait_idle(0));
}

// A record job marked for the relay goes to the relay sender, then to the
// peers; unmarked records and blocks only to the peers; without a relay
// sender the marked job still reaches the peers.
TEST(GossipQueue, RecordsMarkedForTheRelayReachItBeforeThePeers) {
    gossip_queue queue;
    std::vector<std::string> order;  // filled on the gossip thread only
    queue.set_sender([&](const gossip_job& job) {
        order.push_back("peers " + (job.kind == gossip_job::block ? std::string("block") : job.record_data.hash));
    });
    auto recordJob = [](const std::string& hash, bool relay) {
        gossip_job job;
        job.kind = gossip_job::record;
        job.record_data.hash = hash;
        job.relay = relay;
        return job;
    };
    ASSERT_TRUE(queue.push(recordJob("a", true)));  // no relay sender yet
    ASSERT_TRUE(queue.wait_idle(10000));
    queue.set_relay_sender([&](const CFunctions::record_structure& r) { order.push_back("relay " + r.hash); });
    ASSERT_TRUE(queue.push(recordJob("b", true)));
    ASSERT_TRUE(queue.push(recordJob("c", false)));
    gossip_job block = blockJob(3);
    block.relay = true;  // only records are relayed
    ASSERT_TRUE(queue.push(block));
    ASSERT_TRUE(queue.wait_idle(10000));
    EXPECT_EQ(order, (std::vector<std::string>{"peers a", "relay b", "peers b", "peers c", "peers block"}));
}

}  // namespace
