// The HTTP server over real sockets on 127.0.0.1: one request per connection,
// body assembly, the bounds on heads, bodies, connections and time, recovery
// of the acceptor, and handlers that throw.
#include "http/server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/elapsed.h"
#include "support/loopbackclient.h"
#include "support/polluntil.h"

using namespace http::server3;
using testsupport::exchange;
using testsupport::LoopbackClient;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const std::string stock400 =
    "HTTP/1.0 400 Bad Request\r\nContent-Length: 89\r\nContent-Type: text/html\r\n\r\n"
    "<html><head><title>Bad Request</title></head><body><h1>400 Bad Request</h1></body></html>";
const std::string stock500 =
    "HTTP/1.0 500 Internal Server Error\r\nContent-Length: 109\r\nContent-Type: text/html\r\n\r\n"
    "<html><head><title>Internal Server Error</title></head><body><h1>500 Internal Server Error</h1></body></html>";

// A reply far larger than the socket buffers, so that a client that does
// not read keeps the write pending.
const std::string& bigContent() {
    static const std::string big(16 << 20, 'x');
    return big;
}

void answer(reply& rep, const std::string& content) {
    rep.status = reply::ok;
    rep.content = content;
    rep.headers = {{"Content-Length", std::to_string(content.size())}, {"Content-Type", "text/plain"}};
}

// What the server writes for answer(content).
std::string okReply(const std::string& content) {
    return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(content.size()) +
           "\r\nContent-Type: text/plain\r\n\r\n" + content;
}

// What the echo handler answers to a request.
std::string echoed(const std::string& method, const std::string& uri, const std::string& body) {
    return okReply(method + " " + uri + " from 127.0.0.1\n" + body);
}

// Echoes method, target, client address and body; "/big" answers
// bigContent(), and "/throw..." targets throw in several ways.
struct Echo {
    std::atomic<int> calls{0};

    request_handler_function handler() {
        return [this](const request& req, reply& rep) {
            ++calls;
            if (req.uri == "/big") return answer(rep, bigContent());
            if (req.uri == "/throw") throw std::runtime_error("handler failed");
            if (req.uri == "/throw-int") throw 42;
            if (req.uri == "/throw-half") {
                answer(rep, "half");
                rep.headers.push_back({"X-Half", "yes"});
                throw std::bad_alloc();
            }
            answer(rep, req.method + " " + req.uri + " from " + req.remote_address + "\n" + req.body);
        };
    }
};

// A server on a free loopback port, run on a thread of its own, stopped and
// joined at the end.
class RunningServer {
public:
    explicit RunningServer(request_handler_function handler, std::size_t pool = 1,
                           const server_limits& limits = server_limits())
        : server_("127.0.0.1", "0", std::move(handler), pool, limits), thread_([this] { server_.run(); }) {}
    ~RunningServer() {
        server_.stop();
        thread_.join();
    }
    unsigned short port() const { return server_.port(); }

private:
    server server_;
    std::thread thread_;
};

// Polls condition every 10 ms until it holds or timeoutMs pass.
bool eventually(const std::function<bool()>& condition, int timeoutMs = 5000) {
    return testsupport::pollUntil(condition, milliseconds(timeoutMs));
}

using testsupport::msSince;

server_limits shortTimeouts() {
    server_limits limits;
    limits.request_timeout = milliseconds(300);
    limits.reply_timeout = milliseconds(300);
    return limits;
}

}  // namespace

TEST(ServerTest, ServesOneRequestPerConnectionAndShutsItDown) {
    Echo echo;
    RunningServer s(echo.handler());
    LoopbackClient client;
    ASSERT_TRUE(client.connect(s.port()));
    // A second request on the same connection is never read.
    ASSERT_TRUE(client.send("GET /a HTTP/1.0\r\n\r\nGET /b HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(client.readAll(), echoed("GET", "/a", ""));
    EXPECT_TRUE(client.closedByPeer());
    EXPECT_EQ(echo.calls, 1);
}

TEST(ServerTest, BodiesAreAssembledAsTheHeadDeclares) {
    const struct {
        std::vector<std::string> pieces;  // sent one after another
        std::string body;                 // what the handler sees
    } cases[] = {
        {{"POST /p HTTP/1.0\r\nContent-Length: 5\r\n\r\nabc", "de"}, "abcde"},
        {{"POST /p HTTP/1.0\r\nConte", "nt-Length: 5\r\n\r", "\nab", "c", "de"}, "abcde"},
        {{"POST /p HTTP/1.0\r\ncontent-length: 3\r\n\r\nabc"}, "abc"},
        {{"POST /p HTTP/1.0\r\nContent-Length:  4 \r\n\r\nabcd"}, "abcd"},
        {{"POST /p HTTP/1.0\r\nContent-Length: 2\r\nContent-Length: 9\r\n\r\nxy"}, "xy"},
        // Bytes beyond the declared length in the completing read stay.
        {{"POST /p HTTP/1.0\r\nContent-Length: 3\r\n\r\nabcdef"}, "abcdef"},
        // Without a recognised length header, bytes after the head are ignored.
        {{"POST /p HTTP/1.0\r\n\r\nignored"}, ""},
        {{"POST /p HTTP/1.0\r\nCONTENT-LENGTH: 3\r\n\r\nabc"}, ""},
        {{"POST /p HTTP/1.0\r\nContent-Length: 0\r\n\r\nabc"}, ""},
    };
    Echo echo;
    RunningServer s(echo.handler());
    int expectedCalls = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pieces.front());
        LoopbackClient client;
        ASSERT_TRUE(client.connect(s.port()));
        for (const std::string& piece : c.pieces) ASSERT_TRUE(client.send(piece));
        EXPECT_EQ(client.readAll(), echoed("POST", "/p", c.body));
        EXPECT_EQ(echo.calls, ++expectedCalls);
    }
}

TEST(ServerTest, MalformedHeadsAndUnusableLengthsGetTheStock400) {
    const char* requests[] = {
        "GET /a HTTP/1.0\r\nX:a\r\n\r\n",
        "GET /a HTTP/1.0\n\n",
        "GET /a HTTP/65536.0\r\n\r\n",
        "POST /p HTTP/1.0\r\nContent-Length: -1\r\n\r\n",
        "POST /p HTTP/1.0\r\nContent-Length: +5\r\n\r\nabcde",
        "POST /p HTTP/1.0\r\nContent-Length: abc\r\n\r\n",
        "POST /p HTTP/1.0\r\nContent-Length: 5x\r\n\r\nabcde",
        "POST /p HTTP/1.0\r\nContent-Length: 5 5\r\n\r\nabcde",
        "POST /p HTTP/1.0\r\nContent-Length: \r\n\r\n",
        "POST /p HTTP/1.0\r\ncontent-length: 99999999999999999999999\r\n\r\n",
        "POST /p HTTP/1.0\r\nContent-Length: 18446744073709551615\r\n\r\n",
        "POST /p HTTP/1.0\r\nContent-Length: 1048577\r\n\r\n",
    };
    Echo echo;
    RunningServer s(echo.handler());
    for (const char* r : requests) EXPECT_EQ(exchange(s.port(), r), stock400) << r;
    EXPECT_EQ(echo.calls, 0);
}

TEST(ServerTest, HeadAndBodyBoundsAreExact) {
    const server_limits limits;
    Echo echo;
    RunningServer s(echo.handler(), 1, limits);
    const std::string tail = " HTTP/1.0\r\n\r\n";

    // A head of exactly the bound is served.
    const std::string uri = "/" + std::string(limits.max_head_size - 5 - tail.size(), 'a');
    const std::string head = "GET " + uri + tail;
    ASSERT_EQ(head.size(), limits.max_head_size);
    EXPECT_EQ(exchange(s.port(), head), echoed("GET", uri, ""));

    // One byte more, complete or still open, is refused.
    EXPECT_EQ(exchange(s.port(), "GET /" + uri + tail), stock400);
    EXPECT_EQ(exchange(s.port(), "GET /" + std::string(limits.max_head_size - 4, 'a')), stock400);

    // A body of exactly the bound arrives over many reads.
    const std::string body(limits.max_body_size, 'b');
    EXPECT_EQ(
        exchange(s.port(), "POST /p HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body),
        echoed("POST", "/p", body));
    EXPECT_EQ(exchange(s.port(), "POST /p HTTP/1.0\r\nContent-Length: " + std::to_string(body.size() + 1) + "\r\n\r\n"),
              stock400);
    EXPECT_EQ(echo.calls, 2);
}

TEST(ServerTest, ClientThatClosesEarlyGetsNoReply) {
    Echo echo;
    RunningServer s(echo.handler());
    for (const char* partial : {"POST /p HTTP/1.0\r\nContent-Length: 10\r\n\r\nabc", "GET /a HTTP/1.0\r\n"}) {
        LoopbackClient client;
        ASSERT_TRUE(client.connect(s.port()));
        ASSERT_TRUE(client.send(partial));
        client.shutdownSend();
        EXPECT_EQ(client.readAll(), "");
        EXPECT_TRUE(client.closedByPeer());
    }
    EXPECT_EQ(echo.calls, 0);
    EXPECT_EQ(exchange(s.port(), "GET /a HTTP/1.0\r\n\r\n"), echoed("GET", "/a", ""));
}

TEST(ServerTest, StalledClientsDoNotDelayOthers) {
    Echo echo;
    RunningServer s(echo.handler(), 1);  // one worker: nothing may block it
    LoopbackClient halfHead;
    ASSERT_TRUE(halfHead.connect(s.port()));
    ASSERT_TRUE(halfHead.send("GET /a HT"));
    LoopbackClient halfBody;
    ASSERT_TRUE(halfBody.connect(s.port()));
    ASSERT_TRUE(halfBody.send("POST /p HTTP/1.0\r\nContent-Length: 10\r\n\r\nabc"));
    LoopbackClient notReading(4096);
    ASSERT_TRUE(notReading.connect(s.port()));
    ASSERT_TRUE(notReading.send("GET /big HTTP/1.0\r\n\r\n"));
    ASSERT_TRUE(eventually([&] { return echo.calls == 1; }));

    // The default request time-out is 30 s: a blocked worker would hold these
    // back that long; unblocked they finish far inside a third of it, even on
    // a loaded machine.
    const auto start = Clock::now();
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(exchange(s.port(), "GET /n HTTP/1.0\r\n\r\n", 10000), echoed("GET", "/n", ""));
    EXPECT_LT(msSince(start), 10000);
}

TEST(ServerTest, RequestTimeoutClosesSilentSlowAndUnfinishedClients) {
    const server_limits limits = shortTimeouts();
    const long timeoutMs = static_cast<long>(limits.request_timeout.count());
    Echo echo;
    RunningServer s(echo.handler(), 1, limits);

    {
        const auto start = Clock::now();
        LoopbackClient silent;
        ASSERT_TRUE(silent.connect(s.port()));
        EXPECT_EQ(silent.readAll(), "");
        EXPECT_TRUE(silent.closedByPeer());
        EXPECT_GE(msSince(start), timeoutMs);
    }
    {
        const auto start = Clock::now();
        LoopbackClient unfinished;
        ASSERT_TRUE(unfinished.connect(s.port()));
        ASSERT_TRUE(unfinished.send("POST /p HTTP/1.0\r\nContent-Length: 10\r\n\r\nabc"));
        EXPECT_EQ(unfinished.readAll(), "");
        EXPECT_TRUE(unfinished.closedByPeer());
        EXPECT_GE(msSince(start), timeoutMs);
    }
    {
        // The time-out bounds the whole request, not the pause between bytes.
        const auto start = Clock::now();
        LoopbackClient dribbling;
        ASSERT_TRUE(dribbling.connect(s.port()));
        const std::string head = "GET /" + std::string(200, 'a');
        std::size_t sent = 0;
        while (sent < head.size() && !dribbling.closedByPeer()) {
            if (!dribbling.send(head.substr(sent++, 1))) break;
            EXPECT_EQ(dribbling.readAll(20), "");
        }
        EXPECT_LT(sent, head.size());
        EXPECT_GE(msSince(start), timeoutMs);
    }
    EXPECT_EQ(echo.calls, 0);
}

TEST(ServerTest, ReplyTimeoutClosesAClientThatDoesNotRead) {
    server_limits limits = shortTimeouts();
    limits.max_connections = 1;  // while the slow reader is open, every other client is closed at once
    Echo echo;
    RunningServer s(echo.handler(), 1, limits);

    const auto start = Clock::now();
    LoopbackClient notReading(4096);
    ASSERT_TRUE(notReading.connect(s.port()));
    ASSERT_TRUE(notReading.send("GET /big HTTP/1.0\r\n\r\n"));
    ASSERT_TRUE(eventually([&] { return echo.calls == 1; }));
    EXPECT_TRUE(eventually([&] { return exchange(s.port(), "GET /a HTTP/1.0\r\n\r\n") == echoed("GET", "/a", ""); }));
    EXPECT_GE(msSince(start), static_cast<long>(limits.reply_timeout.count()));

    // The reader gets what the kernel had buffered, never the whole reply.
    const std::string got = notReading.readAll();
    EXPECT_TRUE(notReading.closedByPeer());
    EXPECT_LT(got.size(), okReply(bigContent()).size());
}

TEST(ServerTest, ConnectionsBeyondTheBoundAreClosedAtOnce) {
    const server_limits limits;
    Echo echo;
    RunningServer s(echo.handler(), 1, limits);
    // One more than the bound. A connect can complete before the server
    // accepts it, so which one the server turns away is not known; exactly
    // one is closed, long before the 30 s request time-out.
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (std::size_t i = 0; i <= limits.max_connections; ++i) {
        clients.push_back(std::make_unique<LoopbackClient>());
        ASSERT_TRUE(clients.back()->connect(s.port())) << i;
    }
    auto closedCount = [&] {
        std::size_t closed = 0;
        for (auto& client : clients) {
            EXPECT_EQ(client->readAll(0), "");
            closed += client->closedByPeer();
        }
        return closed;
    };
    ASSERT_TRUE(eventually([&] { return closedCount() > 0; }));
    EXPECT_EQ(closedCount(), 1u);

    // Every place is taken: a newcomer is turned away at once too.
    EXPECT_EQ(exchange(s.port(), "GET /a HTTP/1.0\r\n\r\n"), "");

    // The open ones are served, and a finished one frees its place.
    LoopbackClient* open = nullptr;
    for (auto& client : clients) {
        if (!client->closedByPeer()) open = client.get();
    }
    ASSERT_NE(open, nullptr);
    ASSERT_TRUE(open->send("GET /first HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(open->readAll(), echoed("GET", "/first", ""));
    EXPECT_TRUE(eventually([&] { return exchange(s.port(), "GET /a HTTP/1.0\r\n\r\n") == echoed("GET", "/a", ""); }));
}

TEST(ServerTest, AcceptingResumesAfterDescriptorsRanOut) {
    server_limits limits;
    limits.accept_retry_pause = milliseconds(20);
    Echo echo;
    RunningServer s(echo.handler(), 1, limits);
    // Served once first, so the server thread is up before descriptors run out.
    ASSERT_EQ(exchange(s.port(), "GET /warm HTTP/1.0\r\n\r\n"), echoed("GET", "/warm", ""));
    LoopbackClient waiting;  // its socket exists before the descriptors run out

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered = saved;
    if (lowered.rlim_cur > 1024) lowered.rlim_cur = 1024;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::vector<int> fillers;
    for (int fd; fillers.size() < 100000 && (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    const int openError = errno;
    auto release = [&] {
        for (int fd : fillers) close(fd);
        fillers.clear();
        setrlimit(RLIMIT_NOFILE, &saved);
    };
    EXPECT_EQ(openError, EMFILE);

    // The connection waits in the backlog: the server cannot accept it.
    const bool connected = waiting.connect(s.port()) && waiting.send("GET /a HTTP/1.0\r\n\r\n");
    const std::string whileExhausted = waiting.readAll(300);
    release();
    ASSERT_TRUE(connected);
    EXPECT_EQ(whileExhausted, "");
    EXPECT_FALSE(waiting.closedByPeer());

    EXPECT_EQ(waiting.readAll(), echoed("GET", "/a", ""));
    EXPECT_EQ(exchange(s.port(), "GET /b HTTP/1.0\r\n\r\n"), echoed("GET", "/b", ""));
}

TEST(ServerTest, BusyPortIsRefusedAtConstruction) {
    Echo echo;
    RunningServer first(echo.handler());
    EXPECT_THROW(server("127.0.0.1", std::to_string(first.port()), echo.handler(), 1), boost::system::system_error);
    EXPECT_EQ(exchange(first.port(), "GET /a HTTP/1.0\r\n\r\n"), echoed("GET", "/a", ""));
}

TEST(ServerTest, StopBeforeRunMakesRunReturn) {
    Echo echo;
    server s("127.0.0.1", "0", echo.handler(), 2);
    s.stop();
    std::future<void> ran = std::async(std::launch::async, [&s] { s.run(); });
    const bool returned = ran.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // A stop while it runs ends it as well, so a failure ends the test
    // instead of hanging it.
    if (!returned) s.stop();
    ran.get();
    EXPECT_TRUE(returned) << "run did not return within 5 s of an earlier stop";
}

TEST(ServerTest, HandlerThatThrowsIsAnswered500AndTheServerGoesOn) {
    Echo echo;
    RunningServer s(echo.handler(), 1);
    for (const char* uri : {"/throw", "/throw-int", "/throw-half"}) {
        EXPECT_EQ(exchange(s.port(), std::string("GET ") + uri + " HTTP/1.0\r\n\r\n"), stock500) << uri;
        EXPECT_EQ(exchange(s.port(), "GET /next HTTP/1.0\r\n\r\n"), echoed("GET", "/next", ""));
    }
}

TEST(ServerTest, ClientThatResetsDuringTheReplyRaisesNoSignal) {
    // Under the default disposition a SIGPIPE would end this test program.
    signal(SIGPIPE, SIG_DFL);
    Echo echo;
    RunningServer s(echo.handler(), 1);
    for (int i = 0; i < 3; ++i) {
        LoopbackClient client(4096);
        ASSERT_TRUE(client.connect(s.port()));
        ASSERT_TRUE(client.send("GET /big HTTP/1.0\r\n\r\n"));
        EXPECT_FALSE(client.readAtLeast(1).empty());
        client.reset();
    }
    EXPECT_EQ(exchange(s.port(), "GET /a HTTP/1.0\r\n\r\n"), echoed("GET", "/a", ""));
}

TEST(ServerTest, DefaultPoolRunsFourHandlersAtOnce) {
    EXPECT_EQ(default_thread_pool_size, 4u);
    std::mutex mutex;
    std::condition_variable arrived;
    int inside = 0;
    // Each handler waits until four are inside at once; with fewer workers
    // they would time out and answer "alone".
    auto handler = [&](const request&, reply& rep) {
        std::unique_lock<std::mutex> lock(mutex);
        ++inside;
        arrived.notify_all();
        const bool together = arrived.wait_for(lock, std::chrono::seconds(5), [&] { return inside >= 4; });
        answer(rep, together ? "together" : "alone");
    };
    RunningServer s(handler, default_thread_pool_size);
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(std::make_unique<LoopbackClient>());
        ASSERT_TRUE(clients.back()->connect(s.port()));
        ASSERT_TRUE(clients.back()->send("GET /a HTTP/1.0\r\n\r\n"));
    }
    for (auto& client : clients) EXPECT_EQ(client->readAll(10000), okReply("together"));
}
