// The gossip rate limiter on an injected clock: limits per window, window
// boundaries, the source of a request (socket address, forwarding headers
// only from the trusted proxy of "settings.dat"), the item count after the
// source count, and the bound on the table.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "http/api/json_text.h"
#include "http/api/rate_limiter.h"
#include "support/routefixture.h"
#include "support/workdir.h"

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

    // Writes "settings.dat" with the given lines.
    void settings(const std::string& lines) {
        std::ofstream out("settings.dat", std::ios::trunc);
        out << lines;
    }

    testsupport::ScopedWorkDir dir{"varnel-rate"};  // "settings.dat" lives here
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
                          Case{&record_announce_family, 80, "Too many record announce requests."},
                          Case{&record_submit_family, 80, "Too many record submit requests."}}) {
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

// Who sent a request, for the local-client rule, the rate limits and the
// key failures alike: forwarding headers only from the trusted proxy, read
// from the right, all of them agreeing; a loopback socket with any such
// header is never local.
TEST_F(RateLimiterTest, ClientAddress) {
    struct Case {
        std::string trustedProxyLine;  // the "settings.dat" line, empty for none
        std::string remote;
        Headers headers;
        std::string address;
        bool local;
    };
    const std::string local = "trusted_proxy:127.0.0.1\n";
    const std::string unknown = "unknown client of 127.0.0.1";
    const std::vector<Case> cases = {
        {"", "192.0.2.7", {}, "192.0.2.7", false},
        {"", "127.0.0.1", {}, "127.0.0.1", true},
        {"", "::1", {}, "::1", true},
        {"", "::ffff:127.0.0.3", {}, "::ffff:127.0.0.3", true},
        {local, "127.0.0.1", {}, "127.0.0.1", true},
        // Without a trusted proxy the socket's address is the client, from
        // loopback too, but a proxy stands in front of a loopback socket
        // that sends any forwarding header: no local client.
        {"", "192.0.2.7", {{"X-Forwarded-For", "10.0.0.1"}}, "192.0.2.7", false},
        {"", "127.0.0.1", {{"X-Forwarded-For", "127.0.0.1"}}, "127.0.0.1", false},
        {"", "127.0.0.1", {{"x-forwarded-for", ""}}, "127.0.0.1", false},
        {"", "::1", {{"X-Real-IP", "::1"}}, "::1", false},
        {"", "127.0.0.1", {{"Forwarded", "for=127.0.0.1"}}, "127.0.0.1", false},
        {"trusted_proxy:\n", "127.0.0.1", {{"X-Forwarded-For", "10.0.0.1"}}, "127.0.0.1", false},
        // From any other address, another loopback one too, they are not read.
        {local, "127.0.0.2", {{"X-Forwarded-For", "10.0.0.1"}}, "127.0.0.2", false},
        {local, "192.0.2.7", {{"X-Real-IP", "127.0.0.1"}}, "192.0.2.7", false},
        // From the trusted proxy the client is the rightmost node that is
        // not the proxy: what the proxy appended, not what the client sent.
        {local, "127.0.0.1", {{"X-Forwarded-For", "10.0.0.1, 10.0.0.2"}}, "10.0.0.2", false},
        {local, "127.0.0.1", {{"X-Forwarded-For", "127.0.0.1, 203.0.113.7"}}, "203.0.113.7", false},
        {local, "127.0.0.1", {{"X-Forwarded-For", "203.0.113.7, 127.0.0.1"}}, "203.0.113.7", false},
        {local, "::ffff:127.0.0.1", {{"X-Forwarded-For", "127.0.0.1"}}, "127.0.0.1", false},
        {local, "127.0.0.1", {{"X-Forwarded-For", "10.0.0.1"}, {"X-Forwarded-For", "10.0.0.8"}}, "10.0.0.8", false},
        {local, "127.0.0.1", {{"x-real-ip", " \t10.0.0.3 \r\n"}}, "10.0.0.3", false},
        {local, "127.0.0.1", {{"X-Forwarded-For", "::FFFF:10.0.0.4"}}, "10.0.0.4", false},
        {local, "127.0.0.1", {{"X-Forwarded-For", "[2001:DB8::1]:4711"}}, "2001:db8::1", false},
        {local, "127.0.0.1", {{"X-Forwarded-For", "10.0.0.5:8080"}}, "10.0.0.5", false},
        {local,
         "127.0.0.1",
         {{"Forwarded", "for=10.0.0.1, For=\"[2001:db8::2]:80\";proto=https"}},
         "2001:db8::2",
         false},
        {"trusted_proxy: 192.0.2.50 \r\n", "192.0.2.50", {{"x-forwarded-for", "10.0.0.4"}}, "10.0.0.4", false},
        {"trusted_proxy:2001:db8::7\n", "2001:db8::7", {{"X-Forwarded-For", "10.0.0.6"}}, "10.0.0.6", false},
        // Headers that agree name their client; headers that disagree, or
        // a node that is no address, name none.
        {local, "127.0.0.1", {{"X-Forwarded-For", "1.1.1.1, 10.0.0.5"}, {"X-Real-IP", "10.0.0.5"}}, "10.0.0.5", false},
        {local, "127.0.0.1", {{"X-Forwarded-For", "10.0.0.5"}, {"X-Real-IP", "127.0.0.1"}}, unknown, false},
        {local, "127.0.0.1", {{"X-Forwarded-For", "10.0.0.5"}, {"Forwarded", "for=10.0.0.6"}}, unknown, false},
        {local, "127.0.0.1", {{"X-Forwarded-For", " , 10.0.0.9"}, {"X-Real-IP", "10.0.0.5"}}, unknown, false},
        {local, "127.0.0.1", {{"X-Forwarded-For", "10.0.0.1, unknown"}}, unknown, false},
        {local, "127.0.0.1", {{"X-Forwarded-For", "127.0.0.1.evil"}}, unknown, false},
        {local, "127.0.0.1", {{"Forwarded", "proto=https"}}, unknown, false},
        {local, "127.0.0.1", {{"Forwarded", "for=_hidden"}}, unknown, false},
        {local, "127.0.0.1", {{"X-Forwarded-For", ""}}, unknown, false},
        // No socket address (a handler called directly).
        {"", "", {}, "", false},
        {local, "", {{"X-Forwarded-For", "10.0.0.1"}}, "", false},
    };
    for (const Case& c : cases) {
        settings(c.trustedProxyLine);
        std::string what = c.trustedProxyLine + c.remote;
        for (const auto& [name, value] : c.headers) what += " " + name + ": " + value;
        const request_client client = client_address(makeRequest("GET", "/", "", c.headers, c.remote));
        EXPECT_EQ(client.address, c.address) << what;
        EXPECT_EQ(client.local, c.local) << what;
        EXPECT_EQ(client.forwarded, client.address != c.remote && !c.remote.empty()) << what;
    }
}

// The source of an announce: the client's address; for a handler called
// without a socket address, the announcer URL.
TEST_F(RateLimiterTest, RequestSource) {
    const std::string local = "trusted_proxy:127.0.0.1\n";
    struct Case {
        std::string trustedProxyLine;
        std::string remote;
        Headers headers;
        std::string announcer;
        std::string source;
    };
    const std::vector<Case> cases = {
        {"", "192.0.2.7", {}, "http://peer:8080/", "192.0.2.7"},
        {local, "127.0.0.1", {}, "http://peer:8080/", "127.0.0.1"},
        {local, "127.0.0.1", {{"X-Forwarded-For", "10.0.0.1"}}, "http://peer:8080/", "10.0.0.1"},
        {"", "", {}, "http://peer:8080/", "http://peer:8080"},
        {"", "", {}, "ftp://peer", "unknown"},
        {local, "", {{"X-Forwarded-For", "10.0.0.1"}}, "", "unknown"},
    };
    for (const Case& c : cases) {
        settings(c.trustedProxyLine);
        const request req = makeRequest("GET", "/", "", c.headers, c.remote);
        EXPECT_EQ(gossip_rate_key(req, c.announcer), c.source) << c.trustedProxyLine << c.remote << " " << c.announcer;
    }
}

TEST_F(RateLimiterTest, ForgedForwardedHeadersDoNotChangeTheBucket) {
    // From a remote address and from loopback alike, with no proxy trusted.
    for (const std::string remote : {"192.0.2.8", "127.0.0.1"}) {
        limiter.clear();
        for (int i = 0; i < 20; ++i) {
            const request forged =
                makeRequest("GET", "/", "", {{"X-Forwarded-For", "10.9.0." + std::to_string(i)}}, remote);
            EXPECT_TRUE(admit(peer_announce_family, forged, "u" + std::to_string(i))) << remote;
        }
        const request forged = makeRequest("GET", "/", "", {{"X-Forwarded-For", "10.9.9.9"}}, remote);
        EXPECT_FALSE(admit(peer_announce_family, forged, "u-last")) << remote;
        EXPECT_EQ(limiter.size(), 21u);  // one source bucket and the twenty item buckets
    }
}

TEST_F(RateLimiterTest, AFullTableDropsItsOldestBucketsAndAdmitsNewcomers) {
    // 10,100 forged sources from the trusted proxy fill the table past its
    // bound within one window, as a flood through the proxy would.
    settings("trusted_proxy:127.0.0.1\n");
    const request early = makeRequest("GET", "/", "", {}, "192.0.2.30");
    ASSERT_TRUE(admit(record_announce_family, early, "h-early"));
    clock += 5;
    for (int i = 0; i < 10100; ++i) {
        const std::string forgedAddress = "10.8." + std::to_string(i / 250) + "." + std::to_string(i % 250);
        const request forged = makeRequest("GET", "/", "", {{"X-Forwarded-For", forgedAddress}}, "127.0.0.1");
        ASSERT_TRUE(admit(record_announce_family, forged, "h" + std::to_string(i))) << i;
        ASSERT_LE(limiter.size(), 20000u);
    }
    // A client with no bucket is never refused for the table's size, a
    // remote one neither.
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(admit(record_announce_family, makeRequest("GET", "/", "", {}, "198.51.100." + std::to_string(i)),
                          "fresh" + std::to_string(i)));
    EXPECT_LE(limiter.size(), 20000u);
    // The earliest buckets went first: the early source starts afresh.
    const std::size_t before = limiter.size();
    EXPECT_TRUE(admit(record_announce_family, early, "h-early-2"));
    EXPECT_EQ(limiter.size(), before + 2) << "its source and item buckets were dropped and are new again";

    // A table full of live windows still counts a known key in place.
    limiter.clear();
    for (int i = 0; i < 20000; ++i) ASSERT_FALSE(limiter.limited("key" + std::to_string(i), 5, 60));
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(limiter.limited("key7", 5, 60)) << i;
    EXPECT_TRUE(limiter.limited("key7", 5, 60));  // the sixth in its window
    EXPECT_EQ(limiter.size(), 20000u);
    // A newcomer makes room, dropping a tenth of the table at once.
    EXPECT_FALSE(limiter.limited("new", 5, 60));
    EXPECT_EQ(limiter.size(), 18001u);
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
