// The announce routes over HTTP: they hand their fetches to the announce
// queue, so hanging announcers never hold the API, and a URL that is no
// origin brings no request.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/inbound/announcelimits.h"
#include "net/inbound/announcequeue.h"
#include "net/peerfetch.h"
#include "support/loopbackclient.h"
#include "support/routefixture.h"
#include "support/scriptedpeer.h"

namespace {

using namespace http::server3;
using Clock = std::chrono::steady_clock;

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
        EXPECT_LT(took, std::chrono::milliseconds(announcelimits::wait_ms + 1000)) << i;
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
    EXPECT_TRUE(CAnnounceQueue::shared().waitIdle(15000));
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
    EXPECT_TRUE(CAnnounceQueue::shared().waitIdle(10000));
    EXPECT_TRUE(target.requests().empty()) << target.lines().front();
    // The origin itself is fetched from, with the node's own paths only.
    ask(node.port(), "POST", "/api/records/announce", R"({"hash":")" + hash + R"(","from":")" + base + R"(/p"})");
    ASSERT_TRUE(CAnnounceQueue::shared().waitIdle(10000));
    ASSERT_EQ(target.lines(), std::vector<std::string>{"GET /p/api/records/hash/" + hash});
    for (const peertest::PeerRequest& r : target.requests()) {
        EXPECT_EQ(r.target.find_first_of("?#@"), std::string::npos) << r.target;
        EXPECT_EQ(r.header("Authorization"), "");
    }
}

}  // namespace
