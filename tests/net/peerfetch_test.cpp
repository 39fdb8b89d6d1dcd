// The outgoing request function against a real HTTP server on 127.0.0.1:
// the body whatever the status, the body cap with and without a declared
// length, no redirects, only http and https, the total time-out, and the
// percent-encoding.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "http/server/server.h"
#include "net/peerfetch.h"

using namespace http::server3;

namespace {

// Serves `answer` for every request on a free port, on a thread of its own.
class Peer {
public:
    explicit Peer(request_handler_function answer) {
        server_ = std::make_unique<server>("127.0.0.1", "0", [this, answer](const request& req, reply& rep) {
            ++requests;
            answer(req, rep);
        });
        thread_ = std::thread([this] { server_->run(); });
    }
    ~Peer() {
        server_->stop();
        thread_.join();
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
    }
    std::atomic<int> requests{0};

private:
    std::unique_ptr<server> server_;
    std::thread thread_;
};

void answer(reply& rep, reply::status_type status, const std::string& body, bool declareLength = true) {
    rep.status = status;
    rep.content = body;
    rep.headers.clear();
    if (declareLength) rep.headers.push_back({"Content-Length", std::to_string(body.size())});
    rep.headers.push_back({"Content-Type", "text/plain"});
}

CPeerFetch::limits caps(std::size_t maxBody, long totalMs = 2000) {
    CPeerFetch::limits limits;
    limits.max_body = maxBody;
    limits.total_timeout_ms = totalMs;
    return limits;
}

class PeerFetchTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { CPeerFetch::initialize(); }
};

TEST_F(PeerFetchTest, TheBodyIsTheAnswerWhateverTheStatus) {
    Peer peer([](const request& req, reply& rep) {
        answer(rep, req.uri == "/missing" ? reply::not_found : reply::ok, "body of " + req.uri);
    });
    EXPECT_EQ(CPeerFetch::get(peer.url("/a?b=1"), caps(1024)), "body of /a?b=1");
    EXPECT_EQ(CPeerFetch::get(peer.url("/missing"), caps(1024)), "body of /missing");
}

TEST_F(PeerFetchTest, BodiesOverTheCapAreNoAnswer) {
    Peer peer([](const request& req, reply& rep) {
        const std::size_t size = static_cast<std::size_t>(std::atoi(req.uri.c_str() + 1));
        answer(rep, reply::ok, std::string(size, 'x'), req.method == "GET" && req.uri.back() != 'u');
    });
    const std::size_t cap = 100000;
    EXPECT_EQ(CPeerFetch::get(peer.url("/100000"), caps(cap)).size(), cap);
    EXPECT_EQ(CPeerFetch::get(peer.url("/100001"), caps(cap)), "");
    // Without a declared length the body is counted as it arrives.
    EXPECT_EQ(CPeerFetch::get(peer.url("/100000u"), caps(cap)).size(), cap);
    EXPECT_EQ(CPeerFetch::get(peer.url("/300000u"), caps(cap)), "");
}

TEST_F(PeerFetchTest, RedirectsAreNotFollowed) {
    Peer peer([](const request& req, reply& rep) {
        if (req.uri == "/elsewhere") return answer(rep, reply::ok, "followed");
        answer(rep, reply::moved_temporarily, "moved");
        rep.headers.push_back({"Location", "/elsewhere"});
    });
    EXPECT_EQ(CPeerFetch::get(peer.url("/start"), caps(1024)), "moved");
    EXPECT_EQ(peer.requests.load(), 1);
}

TEST_F(PeerFetchTest, OnlyHttpAndHttpsAreFetched) {
    Peer peer([](const request&, reply& rep) { answer(rep, reply::ok, "x"); });
    const std::string hostPort = peer.url("").substr(7);
    for (const std::string& url :
         {"ftp://" + hostPort + "/", std::string("file:///etc/hostname"), "gopher://" + hostPort + "/",
          "HTTP://" + hostPort + "/", " http://" + hostPort + "/", "//" + hostPort + "/"})
        EXPECT_EQ(CPeerFetch::get(url, caps(1024)), "") << url;
    EXPECT_EQ(peer.requests.load(), 0);
    EXPECT_TRUE(CPeerFetch::isHttpUrl("https://a"));
    EXPECT_FALSE(CPeerFetch::isHttpUrl("http:/a"));
}

TEST_F(PeerFetchTest, ASilentPeerCostsAtMostTheTotalTimeOut) {
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    Peer peer([&](const request&, reply& rep) {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
        answer(rep, reply::ok, "late");
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CPeerFetch::get(peer.url("/slow"), caps(1024, 300)), "");
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_LT(elapsed, std::chrono::milliseconds(1500));
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    cv.notify_all();
}

TEST(PeerFetch, UrlEncode) {
    EXPECT_EQ(CPeerFetch::urlEncode("a b/c"), "a%20b%2Fc");
    EXPECT_EQ(CPeerFetch::urlEncode("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(CPeerFetch::urlEncode("?&=#%+\"\n\xff"), "%3F%26%3D%23%25%2B%22%0A%FF");
    EXPECT_EQ(CPeerFetch::urlEncode(std::string("\0", 1)), "%00");
}

}  // namespace
