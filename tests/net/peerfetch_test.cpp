// The outgoing request function against a scripted HTTP peer on 127.0.0.1:
// the body whatever the status, the body cap with and without a declared
// length, no redirects, only http and https, the total time-out, and the
// percent-encoding.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "net/peerfetch.h"
#include "support/scriptedpeer.h"

using namespace peertest;

namespace {

// Takes the status first, unlike peertest::answer, which it calls by its qualified name. With
// declareLength false the peer sends the body without stating its size.
PeerAnswer answer(int status, const std::string& body, bool declareLength = true) {
    PeerAnswer a = peertest::answer(body, status);
    a.declareLength = declareLength;
    return a;
}

CPeerFetch::limits caps(std::size_t maxBody, long totalMs = 2000) {
    CPeerFetch::limits limits;
    limits.max_body = maxBody;
    limits.total_timeout_ms = totalMs;
    return limits;
}

class PeerFetchTest : public ::testing::Test {
protected:
    // Runs once, before the first test of this suite, so every transfer below finds CPeerFetch
    // initialized.
    static void SetUpTestSuite() { CPeerFetch::initialize(); }
};

TEST_F(PeerFetchTest, TheBodyIsTheAnswerWhateverTheStatus) {
    ScriptedPeer peer(
        [](const PeerRequest& req) { return answer(req.target == "/missing" ? 404 : 200, "body of " + req.target); });
    EXPECT_EQ(CPeerFetch::get(peer.url("/a?b=1"), caps(1024)), "body of /a?b=1");
    EXPECT_EQ(CPeerFetch::get(peer.url("/missing"), caps(1024)), "body of /missing");
}

TEST_F(PeerFetchTest, BodiesOverTheCapAreNoAnswer) {
    ScriptedPeer peer([](const PeerRequest& req) {
        // The target carries the size: for "/100000u" the slash is skipped and atoi stops at the
        // "u", giving 100000. The trailing "u" then turns the declared length off.
        const std::size_t size = static_cast<std::size_t>(std::atoi(req.target.c_str() + 1));
        return answer(200, std::string(size, 'x'), req.method == "GET" && req.target.back() != 'u');
    });
    const std::size_t cap = 100000;
    EXPECT_EQ(CPeerFetch::get(peer.url("/100000"), caps(cap)).size(), cap);
    // One byte over the cap yields an empty string, not the first 100000 bytes.
    EXPECT_EQ(CPeerFetch::get(peer.url("/100001"), caps(cap)), "");
    // Without a declared length the body is counted as it arrives.
    EXPECT_EQ(CPeerFetch::get(peer.url("/100000u"), caps(cap)).size(), cap);
    EXPECT_EQ(CPeerFetch::get(peer.url("/300000u"), caps(cap)), "");
}

TEST_F(PeerFetchTest, RedirectsAreNotFollowed) {
    // A followed redirect would show twice: as the body "followed" and as a second request.
    ScriptedPeer peer([](const PeerRequest& req) {
        if (req.target == "/elsewhere") return answer(200, "followed");
        PeerAnswer moved = answer(302, "moved");
        moved.headers.push_back({"Location", "/elsewhere"});
        return moved;
    });
    EXPECT_EQ(CPeerFetch::get(peer.url("/start"), caps(1024)), "moved");
    EXPECT_EQ(peer.requests().size(), 1u);
}

TEST_F(PeerFetchTest, OnlyHttpAndHttpsAreFetched) {
    ScriptedPeer peer([](const PeerRequest&) { return answer(200, "x"); });
    const std::string hostPort = peer.url("").substr(7);
    for (const std::string& url :
         {"ftp://" + hostPort + "/", std::string("file:///etc/hostname"), "gopher://" + hostPort + "/",
          "HTTP://" + hostPort + "/", " http://" + hostPort + "/", "//" + hostPort + "/"})
        EXPECT_EQ(CPeerFetch::get(url, caps(1024)), "") << url;
    // An empty result could also come from a failed transfer; the empty request list shows that
    // the peer was never asked.
    EXPECT_TRUE(peer.requests().empty());
    EXPECT_TRUE(CPeerFetch::isHttpUrl("https://a"));
    EXPECT_FALSE(CPeerFetch::isHttpUrl("http:/a"));
}

TEST_F(PeerFetchTest, ASilentPeerCostsAtMostTheTotalTimeOut) {
    // The answer would come after 20 s; the peer drops it when it stops.
    ScriptedPeer peer([](const PeerRequest&) {
        PeerAnswer late = answer(200, "late");
        late.delayMs = 20000;
        return late;
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CPeerFetch::get(peer.url("/slow"), caps(1024, 300)), "");
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The limit is 300 ms; the 1200 ms on top allow for a slow machine, yet the bound stays under
    // the 2000 ms that caps sets by default.
    EXPECT_LT(elapsed, std::chrono::milliseconds(1500));
}

TEST(PeerFetch, UrlEncode) {
    EXPECT_EQ(CPeerFetch::urlEncode("a b/c"), "a%20b%2Fc");
    EXPECT_EQ(CPeerFetch::urlEncode("AZaz09-._~"), "AZaz09-._~");
    // The last byte is above 0x7F, negative where char is signed, and must still give exactly two
    // hex digits.
    EXPECT_EQ(CPeerFetch::urlEncode("?&=#%+\"\n\xff"), "%3F%26%3D%23%25%2B%22%0A%FF");
    // The explicit length keeps the NUL; built from the bare literal, the string would be empty.
    EXPECT_EQ(CPeerFetch::urlEncode(std::string("\0", 1)), "%00");
}

}  // namespace
