// The queue of announce fetches: jobs run off the caller's thread, one job
// per server at a time, a bounded number waiting, answers the caller gets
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

#include "net/inbound/announcequeue.h"
#include "http/api/route_config.h"
#include "net/peerfetch.h"
#include "support/loopbackclient.h"
#include "support/routefixture.h"
#include "support/scriptedpeer.h"

namespace {

using namespace http::server3;
using Clock = std::chrono::steady_clock;

// Jobs that hold their fetch thread until released.
class Gate {
public:
    announce_queue::job_function job(const std::string& json) {
        return [this, json] {
            std::unique_lock<std::mutex> lock(mutex_);
            ++entered_;
            changed_.notify_all();
            changed_.wait(lock, [this] { return open_; });
            return announce_answer{reply::accepted, json};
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
    announce_queue queue;
    Gate gate;
    auto first = queue.submit("http://a:1", gate.job("a"));
    ASSERT_TRUE(first);
    EXPECT_FALSE(queue.submit("http://a:1", gate.job("again"))) << "the server's job is still waiting or running";
    // Every fetch thread busy, then the waiting room full.
    std::vector<std::shared_ptr<announce_queue::ticket>> tickets{first};
    for (std::size_t i = 1; i < route_config::announce_fetch_threads; ++i)
        tickets.push_back(queue.submit("http://busy" + std::to_string(i), gate.job("b")));
    ASSERT_TRUE(gate.waitEntered(static_cast<int>(route_config::announce_fetch_threads)));
    for (std::size_t i = 0; i < route_config::announce_fetch_max_jobs; ++i) {
        tickets.push_back(queue.submit("http://waiting" + std::to_string(i), gate.job("w")));
        ASSERT_TRUE(tickets.back()) << i;
    }
    EXPECT_FALSE(queue.submit("http://one-more", gate.job("x"))) << "full";
    gate.open();
    ASSERT_TRUE(queue.wait_idle(10000));
    announce_answer answer;
    for (const auto& t : tickets) ASSERT_TRUE(queue.await(t, answer));
    EXPECT_TRUE(queue.await(first, answer));
    EXPECT_EQ(answer.json, "a");
    // Once its job ended, the server may be asked again.
    EXPECT_TRUE(queue.submit("http://a:1", gate.job("a2")));
    ASSERT_TRUE(queue.wait_idle(10000));
    queue.stop();
    EXPECT_FALSE(queue.submit("http://later", gate.job("x"))) << "stopped";
}

TEST(AnnounceQueue, CallersWaitBoundedAndOnlyAFewAtOnce) {
    announce_queue queue;
    // A quick job's answer arrives within the wait.
    auto quick = queue.submit("http://quick", [] { return announce_answer{reply::ok, "done"}; });
    announce_answer answer;
    ASSERT_TRUE(queue.await(quick, answer));
    EXPECT_EQ(answer.status, reply::ok);
    EXPECT_EQ(answer.json, "done");

    // Hanging jobs: a caller waits announce_wait_ms and no longer; of more
    // callers at once, those past announce_waiters_max do not wait at all.
    Gate gate;
    std::vector<std::shared_ptr<announce_queue::ticket>> hanging;
    for (int i = 0; i < 4; ++i) hanging.push_back(queue.submit("http://hang" + std::to_string(i), gate.job("late")));
    std::vector<std::future<std::pair<bool, Clock::duration>>> callers;
    for (std::size_t i = 0; i < route_config::announce_waiters_max; ++i)
        callers.push_back(std::async(std::launch::async, [&queue, t = hanging[i]] {
            const auto start = Clock::now();
            announce_answer out;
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
        EXPECT_GE(took, std::chrono::milliseconds(route_config::announce_wait_ms - 50));
        EXPECT_LT(took, std::chrono::milliseconds(route_config::announce_wait_ms + 1000));
    }
    // The jobs go on after their callers left, and their answers stay.
    gate.open();
    ASSERT_TRUE(queue.wait_idle(10000));
    EXPECT_TRUE(queue.await(hanging[3], answer));
    EXPECT_EQ(answer.json, "late");
}

TEST(AnnounceQueue, AJobThatThrowsIsAnAnswer) {
    announce_queue queue;
    auto t = queue.submit("http://x", []() -> announce_answer { throw std::runtime_error("boom"); });
    // Waited for apart from the caller's bounded wait, which a loaded
    // machine may outlast before the job's thread runs.
    ASSERT_TRUE(queue.wait_idle(10000));
    announce_answer answer;
    ASSERT_TRUE(queue.await(t, answer));
    EXPECT_EQ(answer.status, reply::internal_server_error);
    EXPECT_TRUE(queue.submit("http://x", [] { return announce_answer(); }));
}

// ---- Over HTTP: the routes hand their fetches to the queue -----------------

using routetest::ServedNode;

// The status line and body of one request to the node.
struct http_answer {
    std::string status;
    std::string body;
};

http_answer ask(unsigned short port, const std::string& method, const std::string& target,
                const std::string& body = std::string(), int timeoutMs = 15000) {
    std::string request = method + " " + target + " HTTP/1.0\r\n";
    if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;
    const std::string raw = testsupport::exchange(port, request, timeoutMs);
    const std::size_t head = raw.find("\r\n\r\n");
    const std::size_t line = raw.find("\r\n");
    if (head == std::string::npos || line == std::string::npos) return {};
    return {raw.substr(0, line), raw.substr(head + 4)};
}

class AnnounceOverHttpTest : public routetest::RouteTest {};

// Ten announces naming announcers that accept and never answer: "/api/time"
// from another client is answered within a second throughout, every
// announce within the wait, and the answers say the fetch is under way.
TEST_F(AnnounceOverHttpTest, HangingAnnouncersDoNotHoldTheApi) {
    std::vector<std::unique_ptr<peertest::ScriptedPeer>> hanging;
    for (int i = 0; i < 10; ++i)
        hanging.push_back(std::make_unique<peertest::ScriptedPeer>([](const peertest::PeerRequest&) {
            peertest::PeerAnswer a = peertest::answer("");
            a.delayMs = 30000;
            return a;
        }));
    ServedNode node;
    const std::string hash(64, 'a');
    std::vector<std::string> bodies, targets;
    for (int i = 0; i < 10; ++i) {
        const std::string from = hanging[static_cast<std::size_t>(i)]->url();
        if (i < 4) {
            targets.push_back("/api/peers/announce");
            bodies.push_back(R"({"url":")" + from + R"("})");
        } else if (i < 7) {
            targets.push_back("/api/blocks/announce");
            bodies.push_back(R"({"block":"5","hash":")" + hash + R"(","from":")" + from + R"("})");
        } else {
            targets.push_back("/api/records/announce");
            bodies.push_back(R"({"hash":")" + hash + R"(","from":")" + from + R"("})");
        }
    }
    std::vector<std::future<std::pair<http_answer, Clock::duration>>> announces;
    const auto begin = Clock::now();
    for (std::size_t i = 0; i < bodies.size(); ++i)
        announces.push_back(std::async(std::launch::async, [&, i] {
            const auto start = Clock::now();
            http_answer a = ask(node.port(), "POST", targets[i], bodies[i]);
            return std::make_pair(a, Clock::now() - start);
        }));
    // "/api/time" while the announces are under way, each within 1 s.
    Clock::duration slowest{};
    int asked = 0;
    while (Clock::now() - begin < std::chrono::milliseconds(3000)) {
        const auto start = Clock::now();
        const http_answer time = ask(node.port(), "GET", "/api/time", "", 5000);
        const auto took = Clock::now() - start;
        slowest = std::max(slowest, took);
        ++asked;
        EXPECT_EQ(time.status, "HTTP/1.0 200 OK");
        EXPECT_LT(took, std::chrono::seconds(1)) << "request " << asked;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_GE(asked, 10);
    std::printf("[ figures ] /api/time during 10 hanging announces: %d requests, slowest %lld ms\n", asked,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
    Clock::duration slowestAnnounce{};
    for (std::size_t i = 0; i < announces.size(); ++i) {
        const auto [answer, took] = announces[i].get();
        slowestAnnounce = std::max(slowestAnnounce, took);
        EXPECT_LT(took, std::chrono::milliseconds(route_config::announce_wait_ms + 1000)) << i;
        EXPECT_EQ(answer.status, "HTTP/1.0 202 Accepted") << i << " " << answer.body;
        EXPECT_NE(answer.body.find(R"("status":"pending")"), std::string::npos) << i << " " << answer.body;
    }
    std::printf("[ figures ] slowest of the 10 announces: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(slowestAnnounce).count()));
    // A second announce naming a server whose fetch is under way is not
    // queued again.
    const http_answer again = ask(node.port(), "POST", targets[0], bodies[0]);
    EXPECT_EQ(again.status, "HTTP/1.0 503 Service Unavailable") << again.body;
    EXPECT_NE(again.body.find(R"("status":"busy")"), std::string::npos) << again.body;
    hanging.clear();  // the fetches end when their announcers close
    EXPECT_TRUE(announce_queue::shared().wait_idle(15000));
}

// URLs with a query, a fragment or a user part, in every announce: all are
// refused before any request, so the named server never hears of them.
TEST_F(AnnounceOverHttpTest, UrlsThatAreNoOriginBringNoRequest) {
    peertest::ScriptedPeer target([](const peertest::PeerRequest&) { return peertest::answer("{}"); });
    ServedNode node;
    const std::string base = target.url();
    const std::string hostPort = base.substr(std::string("http://").size());
    const std::string hostile[] = {
        base + "/internal/admin?delete=1#", base + "/internal/admin?delete=1", base + "#",  base + "/x#y",
        "http://user:pw@" + hostPort + "/", "http://user@" + hostPort,         base + "/?", base + "/a/../internal",
    };
    const std::string hash(64, 'b');
    for (const std::string& url : hostile) {
        const std::string escaped = CPeerFetch::urlEncode(url);
        const http_answer peer = ask(node.port(), "GET", "/api/peers/announce?url=" + escaped);
        EXPECT_EQ(peer.status, "HTTP/1.0 400 Bad Request") << url;
        EXPECT_EQ(peer.body, R"({"status":"error","message":"Peer could not be verified."})") << url;
        const http_answer block = ask(node.port(), "POST", "/api/blocks/announce",
                                      R"({"block":"5","hash":")" + hash + R"(","from":")" + url + R"("})");
        EXPECT_EQ(block.body, R"({"status":"missing_source","message":"block unknown and no fetch peer supplied"})")
            << url;
        const http_answer record =
            ask(node.port(), "POST", "/api/records/announce", R"({"hash":")" + hash + R"(","from":")" + url + R"("})");
        EXPECT_EQ(record.body, R"({"status":"missing_source","message":"record unknown and no fetch peer supplied"})")
            << url;
    }
    EXPECT_TRUE(announce_queue::shared().wait_idle(10000));
    EXPECT_TRUE(target.requests().empty()) << target.lines().front();
    // The origin itself is fetched from, with the node's own paths only.
    ask(node.port(), "POST", "/api/records/announce", R"({"hash":")" + hash + R"(","from":")" + base + R"(/p"})");
    ASSERT_TRUE(announce_queue::shared().wait_idle(10000));
    ASSERT_EQ(target.lines(), std::vector<std::string>{"GET /p/api/records/hash/" + hash});
    for (const peertest::PeerRequest& r : target.requests()) {
        EXPECT_EQ(r.target.find_first_of("?#@"), std::string::npos) << r.target;
        EXPECT_EQ(r.header("Authorization"), "");
    }
}

}  // namespace
