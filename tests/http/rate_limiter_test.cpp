// The gossip rate limiter on an injected clock: limits per window, window
// boundaries, the source of a request (socket address, forwarding headers
// only behind a loopback proxy), the item count after the source count, and
// the bound on the table.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "http/json_text.h"
#include "http/rate_limiter.h"
#include "support/routefixture.h"

using namespace http::server3;
using routetest::Headers;
using routetest::makeRequest;

namespace {

class RateLimiterTest : public ::testing::Test {
protected:
    void SetUp() override {
        limiter.set_clock([this] { return clock.load(); });
    }
    // One announce of family with the given source and item.
    bool admit(const gossip_family& family, const request& req, const std::string& item, reply* out = nullptr) {
        reply rep;
        const bool admitted = admit_announce(limiter, family, req, "", item, rep);
        if (out != nullptr) *out = rep;
        return admitted;
    }

    std::atomic<std::int64_t> clock{1'700'000'000};
    gossip_rate_limiter limiter;
};

TEST_F(RateLimiterTest, TheTwentyFirstPeerAnnounceOfASourceIsRefusedWithTheExact503) {
    const request req = makeRequest("GET", "/api/peers/announce?url=x");
    for (int i = 1; i <= 20; ++i) EXPECT_TRUE(admit(peer_announce_family, req, "http://p" + std::to_string(i)));
    reply rep;
    EXPECT_FALSE(admit(peer_announce_family, req, "http://p21", &rep));
    EXPECT_EQ(rep.status, reply::service_unavailable);
    EXPECT_EQ(rep.content, R"({"status":"rate_limited","message":"Too many peer announce requests."})");
    EXPECT_TRUE(routetest::hasExactHeaders(rep, "application/json"));
    // Another source is counted apart.
    EXPECT_TRUE(admit(peer_announce_family, makeRequest("GET", "/", "", {}, "192.0.2.99"), "http://p22"));
}

TEST_F(RateLimiterTest, FamiliesHaveTheirLimitsAndMessages) {
    struct Case {
        const gossip_family* family;
        int sourceLimit;
        std::string message;
    };
    for (const Case& c : {Case{&peer_announce_family, 20, "Too many peer announce requests."},
                          Case{&block_announce_family, 80, "Too many block announce requests."},
                          Case{&record_announce_family, 80, "Too many record announce requests."}}) {
        limiter.clear();
        const request req = makeRequest("GET", "/");
        for (int i = 0; i < c.sourceLimit; ++i) ASSERT_TRUE(admit(*c.family, req, "item" + std::to_string(i)));
        reply rep;
        EXPECT_FALSE(admit(*c.family, req, "fresh", &rep));
        EXPECT_EQ(rep.content, status_message_json("rate_limited", c.message));
    }
}

TEST_F(RateLimiterTest, ThirteenSourcesAnnouncingOneHashAreRefusedByTheHashCount) {
    for (int i = 1; i <= 12; ++i)
        EXPECT_TRUE(admit(block_announce_family, makeRequest("GET", "/", "", {}, "192.0.2." + std::to_string(i)), "H"));
    EXPECT_FALSE(admit(block_announce_family, makeRequest("GET", "/", "", {}, "192.0.2.13"), "H"));
    // A request refused by its source count does not count against the item.
    limiter.clear();
    const request busy = makeRequest("GET", "/", "", {}, "192.0.2.50");
    for (int i = 0; i < 80; ++i) admit(block_announce_family, busy, "other" + std::to_string(i));
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(admit(block_announce_family, busy, "K"));
    for (int i = 1; i <= 12; ++i)
        EXPECT_TRUE(admit(block_announce_family, makeRequest("GET", "/", "", {}, "192.0.2." + std::to_string(i)), "K"));
}

TEST_F(RateLimiterTest, WindowsAreFixedAndStartWithTheFirstCount) {
    const std::int64_t start = clock.load();
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(limiter.limited("k", 3, 60));
    clock = start + 59;
    EXPECT_TRUE(limiter.limited("k", 3, 60));  // still the first window; refused ones count too
    clock = start + 60;                        // exactly 60 s later: a new window, counting 1
    EXPECT_FALSE(limiter.limited("k", 3, 60));
    EXPECT_FALSE(limiter.limited("k", 3, 60));
    EXPECT_FALSE(limiter.limited("k", 3, 60));
    EXPECT_TRUE(limiter.limited("k", 3, 60));
    clock = start + 119;
    EXPECT_TRUE(limiter.limited("k", 3, 60));
    clock = start + 120;
    EXPECT_FALSE(limiter.limited("k", 3, 60));
}

TEST_F(RateLimiterTest, RequestSource) {
    struct Case {
        std::string remote;
        Headers headers;
        std::string announcer;
        std::string source;
    };
    const std::vector<Case> cases = {
        {"192.0.2.7", {}, "http://peer:8080/", "192.0.2.7"},
        // Forwarding headers from anywhere but a loopback peer are ignored.
        {"192.0.2.7", {{"X-Forwarded-For", "10.0.0.1"}}, "", "192.0.2.7"},
        {"192.0.2.7", {{"X-Real-IP", "10.0.0.3"}}, "", "192.0.2.7"},
        {"2001:db8::1", {{"X-Forwarded-For", "10.0.0.1"}}, "", "2001:db8::1"},
        // Behind a local proxy they name the client.
        {"127.0.0.1", {{"X-Forwarded-For", "10.0.0.1, 10.0.0.2"}}, "", "10.0.0.1"},
        {"127.0.0.1", {{"x-real-ip", " \t10.0.0.3 \r\n"}}, "", "10.0.0.3"},
        {"::1", {{"x-forwarded-for", "10.0.0.4"}, {"X-Real-IP", "10.0.0.5"}}, "", "10.0.0.4"},
        {"::ffff:127.0.0.2", {{"X-Forwarded-For", " , 10.0.0.9"}, {"X-Real-IP", "10.0.0.5"}}, "", "10.0.0.5"},
        {"127.0.0.1", {}, "http://peer:8080/", "127.0.0.1"},
        // No socket address (a handler called directly): the announcer URL.
        {"", {}, "http://peer:8080/", "http://peer:8080"},
        {"", {}, "ftp://peer", "unknown"},
        {"", {{"X-Forwarded-For", "10.0.0.1"}}, "", "unknown"},
    };
    for (const Case& c : cases) {
        const request req = makeRequest("GET", "/", "", c.headers, c.remote);
        EXPECT_EQ(gossip_rate_key(req, c.announcer), c.source) << c.remote << " " << c.announcer;
    }
    EXPECT_EQ(first_forwarded_address(" 10.0.0.1 , 10.0.0.2"), "10.0.0.1");
    EXPECT_EQ(first_forwarded_address(" \t\r\n"), "");
}

TEST_F(RateLimiterTest, ForgedForwardedHeadersDoNotChangeTheBucket) {
    for (int i = 0; i < 20; ++i) {
        const request forged =
            makeRequest("GET", "/", "", {{"X-Forwarded-For", "10.9.0." + std::to_string(i)}}, "192.0.2.8");
        EXPECT_TRUE(admit(peer_announce_family, forged, "u" + std::to_string(i)));
    }
    const request forged = makeRequest("GET", "/", "", {{"X-Forwarded-For", "10.9.9.9"}}, "192.0.2.8");
    EXPECT_FALSE(admit(peer_announce_family, forged, "u-last"));
    EXPECT_EQ(limiter.size(), 21u);  // one source bucket and the twenty item buckets
}

TEST_F(RateLimiterTest, TheTableIsBounded) {
    for (int i = 0; i <= 20000; ++i) ASSERT_FALSE(limiter.limited("key" + std::to_string(i), 5, 60));
    ASSERT_EQ(limiter.size(), 20001u);
    // Full with live windows: every call is refused, known keys too, and
    // nothing is added.
    EXPECT_TRUE(limiter.limited("new", 5, 60));
    EXPECT_TRUE(limiter.limited("key1", 5, 60));
    EXPECT_EQ(limiter.size(), 20001u);
    // Once the windows have passed, the next call prunes them and counts.
    clock += 60;
    EXPECT_FALSE(limiter.limited("new", 5, 60));
    EXPECT_EQ(limiter.size(), 1u);
}

TEST_F(RateLimiterTest, ConcurrentCountsAreNotLost) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([this] {
            for (int i = 0; i < 500; ++i) limiter.limited("shared", 1000000, 60);
        });
    for (std::thread& t : threads) t.join();
    // 4000 counted: the limit 4000 still admits, the next one not.
    EXPECT_FALSE(limiter.limited("shared", 4001, 60));
    EXPECT_TRUE(limiter.limited("shared", 4001, 60));
}

}  // namespace
