// The peer client's request function against a scripted peer on 127.0.0.1:
// the exact requests it sends, bodies judged whatever the status, the reply
// cap against endless bodies, the budget that large replies share, replies
// just under and over the time-out,
// no redirects, transfers given up when the running flag is cleared, and
// the form post's one difference. Every form carries the node's marker.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "net/peerfetch.h"
#include "net/peerhttp.h"
#include "net/peerlimits.h"
#include "net/replybudget.h"
#include "support/scriptedpeer.h"

namespace {

using peertest::answer;
using peertest::PeerAnswer;
using peertest::PeerRequest;
using peertest::ScriptedPeer;
using Clock = std::chrono::steady_clock;

class PeerHttpTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { CPeerFetch::initialize(); }
    void TearDown() override { CPeerHttp::resetLimits(); }

    static void shortenTimeouts(long totalMs) {
        CPeerHttp::limits limits = CPeerHttp::currentLimits();
        limits.total_timeout_ms = totalMs;
        CPeerHttp::setLimits(limits);
    }
    static long elapsedMs(Clock::time_point start) {
        return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    }
};

TEST_F(PeerHttpTest, DefaultLimits) {
    const CPeerHttp::limits limits = CPeerHttp::currentLimits();
    EXPECT_EQ(limits.connect_timeout_ms, 3000);
    EXPECT_EQ(limits.total_timeout_ms, 12000);
    EXPECT_EQ(limits.max_body, 40u << 20);
}

TEST_F(PeerHttpTest, TheExactRequests) {
    ScriptedPeer peer([](const PeerRequest&) { return answer("reply"); });
    EXPECT_EQ(CPeerHttp::get(peer.url("/api/status")), "reply");
    // A body with a NUL, a quote and bytes above 0x7F, longer than the size
    // at which libcurl would wait for "100 Continue".
    std::string body = std::string("{\"a\":\"\0\xff\"}", 10) + std::string(200000, 'b');
    EXPECT_EQ(CPeerHttp::post(peer.url("/api/blocks/submit"), body), "reply");
    EXPECT_EQ(CPeerHttp::postForm(peer.url("/relay.php"), "a=1", CPeerHttp::currentLimits()), "reply");
    EXPECT_EQ(
        CPeerHttp::localExchange(peer.url("/desc.xml"), nullptr, {"Accept: text/xml"}, CPeerHttp::currentLimits()).body,
        "reply");

    const std::vector<PeerRequest> requests = peer.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].line(), "GET /api/status");
    EXPECT_EQ(requests[0].body, "");
    EXPECT_EQ(requests[0].header("Content-Type"), "");
    EXPECT_EQ(requests[1].line(), "POST /api/blocks/submit");
    EXPECT_EQ(requests[1].body, body);
    EXPECT_EQ(requests[1].header("Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(requests[1].header("Expect"), "");
    int contentTypes = 0;
    for (const auto& [name, value] : requests[1].headers)
        if (name == "Content-Type") {
            ++contentTypes;
            EXPECT_EQ(value, "application/json");
        }
    EXPECT_EQ(contentTypes, 1);
    // Every request, whatever its form, carries the node's marker once, so
    // that a node's API can tell its own requests; none adds anything else.
    for (const PeerRequest& r : requests) {
        SCOPED_TRACE(r.line());
        EXPECT_EQ(std::count_if(r.headers.begin(), r.headers.end(),
                                [](const auto& h) { return h.first == CPeerHttp::node_header_name; }),
                  1);
        EXPECT_EQ(r.header(CPeerHttp::node_header_name), "1");
        for (const auto& [name, value] : r.headers)
            EXPECT_TRUE(name == "Host" || name == "Accept" || name == "Content-Type" || name == "Content-Length" ||
                        name == CPeerHttp::node_header_name)
                << name << ": " << value;
    }
}

TEST_F(PeerHttpTest, TheBodyDecidesNotTheStatus) {
    ScriptedPeer peer([](const PeerRequest& r) {
        if (r.target == "/empty404") return answer("", 404);
        if (r.target == "/json500") return answer("{\"status\":\"ok\"}", 500);
        if (r.target == "/nolength") {
            PeerAnswer a = answer("unframed body");
            a.declareLength = false;
            return a;
        }
        if (r.target == "/silent") {
            PeerAnswer a;
            a.noAnswer = true;
            return a;
        }
        return peertest::notFound();
    });
    EXPECT_EQ(CPeerHttp::get(peer.url("/empty404")), "");
    EXPECT_EQ(CPeerHttp::get(peer.url("/json500")), "{\"status\":\"ok\"}");
    EXPECT_EQ(CPeerHttp::get(peer.url("/nolength")), "unframed body");
    EXPECT_EQ(CPeerHttp::get(peer.url("/silent")), "");
    EXPECT_EQ(CPeerHttp::post(peer.url("/json500"), "x"), "{\"status\":\"ok\"}");
}

TEST_F(PeerHttpTest, RedirectsAndOtherSchemesAreNotFollowed) {
    ScriptedPeer peer([](const PeerRequest& r) {
        if (r.target == "/elsewhere") return answer("followed");
        PeerAnswer a = answer("moved", 302);
        a.headers.emplace_back("Location", "/elsewhere");
        return a;
    });
    EXPECT_EQ(CPeerHttp::get(peer.url("/start")), "moved");
    const std::string hostPort = peer.url().substr(7);
    EXPECT_EQ(CPeerHttp::get("ftp://" + hostPort + "/"), "");
    EXPECT_EQ(CPeerHttp::get("HTTP://" + hostPort + "/"), "");
    EXPECT_EQ(CPeerHttp::post("file:///etc/hostname", "x"), "");
    EXPECT_EQ(peer.lines(), std::vector<std::string>{"GET /start"});
}

TEST_F(PeerHttpTest, EndlessAndOversizedBodiesAreNoAnswer) {
    ScriptedPeer peer([](const PeerRequest& r) {
        PeerAnswer a;
        if (r.target == "/endless") {
            a.body = "{\"status\":\"accepted\"}";
            a.endless = true;
        } else {
            a.body = std::string(std::atol(r.target.c_str() + 1), 'y');
            a.declareLength = r.method == "GET";
        }
        return a;
    });
    // The real cap: 40 MiB, then the transfer is aborted. Without it the
    // time-out would end the transfer and leave what had arrived.
    EXPECT_EQ(CPeerHttp::get(peer.url("/endless")), "");
    // The cap at its boundary, with limits of the caller's own.
    const CPeerHttp::limits small{1000, 5000, 100000};
    EXPECT_EQ(CPeerHttp::post(peer.url("/endless"), "x", small), "");
    EXPECT_EQ(CPeerHttp::get(peer.url("/100000"), small).size(), 100000u);
    EXPECT_EQ(CPeerHttp::get(peer.url("/100001"), small), "");
    // Without a declared length the body is counted as it comes.
    EXPECT_EQ(CPeerHttp::post(peer.url("/100000"), "x", small).size(), 100000u);
    EXPECT_EQ(CPeerHttp::post(peer.url("/100001"), "x", small), "");
    // The limits hold for that request alone.
    EXPECT_EQ(CPeerHttp::get(peer.url("/100001")).size(), 100001u);
}

// Replies past the floor draw on the process-wide budget: while other
// transfers hold it, a large reply waits, and gets through once they give
// it back or fails cleanly at its deadline; small replies never wait; every
// byte taken is given back.
TEST_F(PeerHttpTest, LargeRepliesShareOneBudget) {
    ScriptedPeer peer([](const PeerRequest& r) {
        PeerAnswer a;
        a.body = std::string(std::atol(r.target.c_str() + 2), 'z');
        a.declareLength = r.target[1] == 'd';
        return a;
    });
    const std::size_t large = peerlimits::reply_floor_bytes + 300000;
    const std::string declared = "/d" + std::to_string(large), undeclared = "/u" + std::to_string(large);
    ASSERT_EQ(CReplyBudget::held(), 0u);
    CReplyBudget::setLimit(1 << 20);
    // Alone, both forms fit, and leave nothing taken.
    EXPECT_EQ(CPeerHttp::get(peer.url(declared)).size(), large);
    EXPECT_EQ(CPeerHttp::get(peer.url(undeclared)).size(), large);
    EXPECT_EQ(CReplyBudget::held(), 0u);

    // Another transfer holds the whole budget.
    ASSERT_TRUE(CReplyBudget::take(1 << 20, Clock::now()));
    const CPeerHttp::limits shortLimits{1000, 1500, 40u << 20};
    const auto start = Clock::now();
    EXPECT_EQ(CPeerHttp::get(peer.url(declared), shortLimits), "");
    EXPECT_GE(elapsedMs(start), 1400);
    EXPECT_EQ(CPeerHttp::get(peer.url("/d100000"), shortLimits).size(), 100000u);
    std::thread giver([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        CReplyBudget::give(1 << 20);
    });
    EXPECT_EQ(CPeerHttp::get(peer.url(undeclared)).size(), large);
    giver.join();
    EXPECT_EQ(CReplyBudget::held(), 0u);
    // A declared reply that no budget could hold fails at once, under the
    // cap.
    CReplyBudget::setLimit(100000);
    const auto hopeless = Clock::now();
    EXPECT_EQ(CPeerHttp::get(peer.url(declared)), "");
    EXPECT_LT(elapsedMs(hopeless), 6000);
    EXPECT_EQ(CReplyBudget::held(), 0u);
    CReplyBudget::setLimit(peerlimits::reply_budget_bytes);
}

TEST_F(PeerHttpTest, RepliesJustUnderAndOverTheTimeOut) {
    shortenTimeouts(1500);
    ScriptedPeer peer([](const PeerRequest& r) {
        PeerAnswer a = answer("late but in time");
        a.delayMs = std::atoi(r.target.c_str() + 1);
        return a;
    });
    EXPECT_EQ(CPeerHttp::get(peer.url("/1000")), "late but in time");
    const auto start = Clock::now();
    EXPECT_EQ(CPeerHttp::get(peer.url("/6000")), "");
    const long took = elapsedMs(start);
    EXPECT_GE(took, 1450);
    EXPECT_LT(took, 4000);
}

TEST_F(PeerHttpTest, ClearingTheRunningFlagGivesTheTransferUp) {
    ScriptedPeer peer([](const PeerRequest&) {
        PeerAnswer a = answer("too late");
        a.delayMs = 10000;
        return a;
    });
    std::atomic<bool> keepGoing{true};
    std::thread stopper([&] {
        ASSERT_TRUE(peer.waitForRequests(1, 5000));
        keepGoing = false;
    });
    const auto start = Clock::now();
    EXPECT_EQ(CPeerHttp::get(peer.url("/slow"), &keepGoing), "");
    stopper.join();
    EXPECT_LT(elapsedMs(start), 1500);
    // Once cleared, nothing is sent at all.
    EXPECT_EQ(CPeerHttp::post(peer.url("/again"), "x", &keepGoing), "");
    EXPECT_EQ(peer.lines(), std::vector<std::string>{"GET /slow"});
}

TEST_F(PeerHttpTest, AFormPostDiffersOnlyInItsContentType) {
    ScriptedPeer peer([](const PeerRequest& r) {
        PeerAnswer a = answer(r.target == "/big" ? std::string(70000, 'z') : "reply");
        a.delayMs = r.target == "/slow" ? 10000 : 0;
        return a;
    });
    const CPeerHttp::limits small{1000, 5000, 65536};
    EXPECT_EQ(CPeerHttp::postForm(peer.url("/relay.php"), "a=1&b=%26", small), "reply");
    EXPECT_EQ(CPeerHttp::postForm(peer.url("/big"), "x", small), "");
    EXPECT_EQ(CPeerHttp::postForm("ftp://" + peer.url().substr(7) + "/x", "x", small), "");
    std::atomic<bool> keepGoing{true};
    std::thread stopper([&] {
        ASSERT_TRUE(peer.waitForRequests(3, 5000));
        keepGoing = false;
    });
    const auto start = Clock::now();
    EXPECT_EQ(CPeerHttp::postForm(peer.url("/slow"), "x", small, &keepGoing), "");
    stopper.join();
    EXPECT_LT(elapsedMs(start), 1500);

    const std::vector<PeerRequest> requests = peer.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].line(), "POST /relay.php");
    EXPECT_EQ(requests[0].body, "a=1&b=%26");
    const std::pair<std::string, std::string> form("Content-Type", "application/x-www-form-urlencoded");
    EXPECT_EQ(std::count_if(requests[0].headers.begin(), requests[0].headers.end(),
                            [](const auto& h) { return h.first == "Content-Type"; }),
              1);
    EXPECT_NE(std::find(requests[0].headers.begin(), requests[0].headers.end(), form), requests[0].headers.end());
    EXPECT_EQ(requests[0].header("Expect"), "");
}

}  // namespace
