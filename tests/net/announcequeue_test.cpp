// The queue of announce fetches: jobs run off the caller's thread, one job
// per server at a time, a bounded number waiting, results the caller gets
// within its wait, and the bound on callers that wait at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/inbound/announcelimits.h"
#include "net/inbound/announcequeue.h"

namespace {

using result = CAnnounceQueue::result;

// A job's result told apart from the others by its label.
result labelled(const std::string& label) {
    result out;
    out.what = result::state::taken;
    out.reason = label;
    return out;
}

using Clock = std::chrono::steady_clock;

// Jobs that hold their fetch thread until released.
class Gate {
public:
    CAnnounceQueue::job_function job(const std::string& label) {
        return [this, label] {
            std::unique_lock<std::mutex> lock(mutex_);
            ++entered_;
            changed_.notify_all();
            changed_.wait(lock, [this] { return open_; });
            return labelled(label);
        };
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool waitEntered(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int entered_ = 0;
    bool open_ = false;
};

TEST(AnnounceQueue, OneJobPerServerAndABoundedQueue) {
    CAnnounceQueue queue;
    Gate gate;
    auto first = queue.submit("http://a:1", gate.job("a"));
    ASSERT_TRUE(first);
    EXPECT_FALSE(queue.submit("http://a:1", gate.job("again"))) << "the server's job is still waiting or running";
    // Every fetch thread busy, then the waiting room full.
    std::vector<std::shared_ptr<CAnnounceQueue::ticket>> tickets{first};
    for (std::size_t i = 1; i < announcelimits::fetch_threads; ++i)
        tickets.push_back(queue.submit("http://busy" + std::to_string(i), gate.job("b")));
    ASSERT_TRUE(gate.waitEntered(static_cast<int>(announcelimits::fetch_threads)));
    for (std::size_t i = 0; i < announcelimits::max_jobs; ++i) {
        tickets.push_back(queue.submit("http://waiting" + std::to_string(i), gate.job("w")));
        ASSERT_TRUE(tickets.back()) << i;
    }
    EXPECT_FALSE(queue.submit("http://one-more", gate.job("x"))) << "full";
    gate.open();
    ASSERT_TRUE(queue.waitIdle(10000));
    result answer;
    for (const auto& t : tickets) ASSERT_TRUE(queue.await(t, answer));
    EXPECT_TRUE(queue.await(first, answer));
    EXPECT_EQ(answer.reason, "a");
    // Once its job ended, the server may be asked again.
    EXPECT_TRUE(queue.submit("http://a:1", gate.job("a2")));
    ASSERT_TRUE(queue.waitIdle(10000));
    queue.stop();
    EXPECT_FALSE(queue.submit("http://later", gate.job("x"))) << "stopped";
}

TEST(AnnounceQueue, CallersWaitBoundedAndOnlyAFewAtOnce) {
    CAnnounceQueue queue;
    // A quick job's answer arrives within the wait.
    auto quick = queue.submit("http://quick", [] { return labelled("done"); });
    result answer;
    ASSERT_TRUE(queue.await(quick, answer));
    EXPECT_EQ(answer.what, result::state::taken);
    EXPECT_EQ(answer.reason, "done");

    // Hanging jobs: a caller waits announce_wait_ms and no longer; of more
    // callers at once, those past announce_waiters_max do not wait at all.
    Gate gate;
    std::vector<std::shared_ptr<CAnnounceQueue::ticket>> hanging;
    for (int i = 0; i < 4; ++i) hanging.push_back(queue.submit("http://hang" + std::to_string(i), gate.job("late")));
    std::vector<std::future<std::pair<bool, Clock::duration>>> callers;
    for (std::size_t i = 0; i < announcelimits::waiters_max; ++i)
        callers.push_back(std::async(std::launch::async, [&queue, t = hanging[i]] {
            const auto start = Clock::now();
            result out;
            const bool got = queue.await(t, out);
            return std::make_pair(got, Clock::now() - start);
        }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the callers above are waiting
    const auto start = Clock::now();
    EXPECT_FALSE(queue.await(hanging[3], answer));
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(100)) << "a third caller does not wait";
    for (auto& caller : callers) {
        const auto [got, took] = caller.get();
        EXPECT_FALSE(got);
        EXPECT_GE(took, std::chrono::milliseconds(announcelimits::wait_ms - 50));
        EXPECT_LT(took, std::chrono::milliseconds(announcelimits::wait_ms + 1000));
    }
    // The jobs go on after their callers left, and their answers stay.
    gate.open();
    ASSERT_TRUE(queue.waitIdle(10000));
    EXPECT_TRUE(queue.await(hanging[3], answer));
    EXPECT_EQ(answer.reason, "late");
}

TEST(AnnounceQueue, AJobThatThrowsIsAnAnswer) {
    CAnnounceQueue queue;
    auto t = queue.submit("http://x", []() -> result { throw std::runtime_error("boom"); });
    // Waited for apart from the caller's bounded wait, which a loaded
    // machine may outlast before the job's thread runs.
    ASSERT_TRUE(queue.waitIdle(10000));
    result answer;
    ASSERT_TRUE(queue.await(t, answer));
    EXPECT_EQ(answer.what, result::state::failed);
    EXPECT_TRUE(queue.submit("http://x", [] { return result(); }));
}

}  // namespace
