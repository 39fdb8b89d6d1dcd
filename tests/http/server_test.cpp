// The HTTP server over real sockets on 127.0.0.1: one request per connection,
// body assembly, the bounds on heads, bodies, connections and time, recovery
// of the acceptor, and handlers that throw.
#include "http/server/server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/childtest.h"
#include "support/elapsed.h"
#include "support/loopbackclient.h"
#include "support/polluntil.h"
#include "support/sanitizers.h"

using namespace http::server3;
using testsupport::exchange;
using testsupport::exchangeFrom;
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

// What the echo handler answers to a request from client address source.
std::string echoed(const std::string& method, const std::string& uri, const std::string& body,
                   const std::string& source = "127.0.0.1") {
    return okReply(method + " " + uri + " from " + source + "\n" + body);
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

// A request head of count tiny headers ("h: v"), ended when complete.
std::string headWithHeaders(std::size_t count, bool complete = true) {
    std::string head = "GET /h HTTP/1.0\r\n";
    for (std::size_t i = 0; i < count; ++i) head += "h: v\r\n";
    return complete ? head + "\r\n" : head;
}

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

TEST(ServerTest, AtTheBoundTheBusiestAddressGivesWay) {
    server_limits limits;
    limits.max_connections = 40;
    Echo echo;
    RunningServer s(echo.handler(), 1, limits);
    auto closed = [](std::vector<std::unique_ptr<LoopbackClient>>& clients) {
        std::size_t count = 0;
        for (auto& client : clients) {
            EXPECT_EQ(client->readAll(0), "");
            count += client->closedByPeer();
        }
        return count;
    };
    // Ten idle connections from 127.0.0.3, then 40 from 127.0.0.1: past the
    // bound, 127.0.0.1 holds the most, so its own oldest make room.
    std::vector<std::unique_ptr<LoopbackClient>> busy, other;
    for (int i = 0; i < 10; ++i) {
        other.push_back(std::make_unique<LoopbackClient>());
        ASSERT_TRUE(other.back()->connectFrom("127.0.0.3", s.port())) << i;
    }
    for (int i = 0; i < 40; ++i) {
        busy.push_back(std::make_unique<LoopbackClient>());
        ASSERT_TRUE(busy.back()->connect(s.port())) << i;
    }
    ASSERT_TRUE(eventually([&] { return closed(busy) == 10; }));

    // A newcomer from another address takes the place of the oldest waiting
    // connection of 127.0.0.1, never one of 127.0.0.3's; once served it
    // leaves its place free for the next, so only the first evicts.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(exchangeFrom("127.0.0.2", s.port(), "GET /n HTTP/1.0\r\n\r\n"), echoed("GET", "/n", "", "127.0.0.2"))
            << i;
    ASSERT_TRUE(eventually([&] { return closed(busy) == 11; }));
    EXPECT_EQ(closed(other), 0u);
    for (std::size_t i = 0; i < busy.size(); ++i)
        EXPECT_EQ(busy[i]->closedByPeer(), i < 11) << "the oldest go first: " << i;

    // The ones still open are served as ever.
    ASSERT_TRUE(other.front()->send("GET /first HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(other.front()->readAll(), echoed("GET", "/first", "", "127.0.0.3"));
    ASSERT_TRUE(busy.back()->send("GET /last HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(busy.back()->readAll(), echoed("GET", "/last", ""));
}

TEST(ServerTest, ConnectionsPastTheirRequestAreNeverEvicted) {
    server_limits limits;
    limits.max_connections = 3;
    Echo echo;
    RunningServer s(echo.handler(), 1, limits);
    // Three clients whose requests are complete and whose big replies they
    // do not read: none of them waits for its request any more.
    std::vector<std::unique_ptr<LoopbackClient>> readers;
    for (int i = 0; i < 3; ++i) {
        readers.push_back(std::make_unique<LoopbackClient>(4096));
        ASSERT_TRUE(readers.back()->connect(s.port()));
        ASSERT_TRUE(readers.back()->send("GET /big HTTP/1.0\r\n\r\n"));
    }
    ASSERT_TRUE(eventually([&] { return echo.calls == 3; }));
    // No room can be made: the newcomer is the one closed.
    EXPECT_EQ(exchangeFrom("127.0.0.2", s.port(), "GET /a HTTP/1.0\r\n\r\n"), "");
    EXPECT_EQ(echo.calls, 3);
}

// One address opens 1,000 slow connections (a byte now and then, never a
// whole head) while clients of another address keep asking: each of them is
// answered within 1 s, at every stage of the attack.
TEST(ServerTest, ThousandSlowConnectionsOfOneAddressLeaveOthersServed) {
    Echo echo;
    RunningServer s(echo.handler(), default_thread_pool_size);
    std::vector<std::unique_ptr<LoopbackClient>> slow;
    std::vector<bool> open;
    long slowest = 0;
    int probes = 0, answeredInTime = 0;
    for (int i = 1; i <= 1000; ++i) {
        slow.push_back(std::make_unique<LoopbackClient>());
        ASSERT_TRUE(slow.back()->connect(s.port())) << i;
        open.push_back(slow.back()->send("G", 100));
        if (i % 100 != 0) continue;
        // A byte more on every connection still open, as a slow client does.
        for (std::size_t c = 0; c < slow.size(); ++c)
            if (open[c]) open[c] = slow[c]->send("E", 100);
        const auto start = Clock::now();
        const std::string got = exchangeFrom("127.0.0.2", s.port(), "GET /time HTTP/1.0\r\n\r\n", 5000);
        const long took = msSince(start);
        ++probes;
        slowest = std::max(slowest, took);
        if (got == echoed("GET", "/time", "", "127.0.0.2") && took < 1000) ++answeredInTime;
    }
    std::cout << "  probes answered within 1 s: " << answeredInTime << " of " << probes << ", slowest " << slowest
              << " ms, with 1000 slow connections opened\n";
    EXPECT_EQ(answeredInTime, probes);
    // The slow address itself is served too: its newest request is the last
    // to be evicted.
    EXPECT_EQ(exchange(s.port(), "GET /mine HTTP/1.0\r\n\r\n"), echoed("GET", "/mine", ""));
}

TEST(ServerTest, TwoHundredIdleConnectionsLeaveTheirAddressServed) {
    Echo echo;
    RunningServer s(echo.handler(), 1);
    std::vector<std::unique_ptr<LoopbackClient>> idle;
    for (int i = 0; i < 200; ++i) {
        idle.push_back(std::make_unique<LoopbackClient>());
        ASSERT_TRUE(idle.back()->connect(s.port())) << i;
    }
    for (int i = 0; i < 5; ++i) {
        const auto start = Clock::now();
        EXPECT_EQ(exchange(s.port(), "GET /again HTTP/1.0\r\n\r\n"), echoed("GET", "/again", ""));
        EXPECT_LT(msSince(start), 1000);
    }
    // None of the idle ones was closed to make room.
    std::size_t closed = 0;
    for (auto& client : idle) {
        client->readAll(0);
        closed += client->closedByPeer();
    }
    EXPECT_EQ(closed, 0u);
}

TEST(ServerTest, AHundredHeadersAtMost) {
    Echo echo;
    RunningServer s(echo.handler(), 1);
    EXPECT_EQ(exchange(s.port(), headWithHeaders(max_header_count)), echoed("GET", "/h", ""));
    // Refused at the one too many, before the head is complete.
    EXPECT_EQ(exchange(s.port(), headWithHeaders(max_header_count + 1, false)), stock400);
    // Continuation lines add to a header and are no header of their own.
    std::string folded = headWithHeaders(max_header_count, false) + "  more\r\n\r\n";
    EXPECT_EQ(exchange(s.port(), folded), echoed("GET", "/h", ""));
    EXPECT_EQ(echo.calls, 2);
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

namespace {

const char kMemoryChildVariable[] = "VARNEL_SERVER_MEMORY_CHILD";
const char kMemoryChildFdVariable[] = "VARNEL_SERVER_MEMORY_FD";

// Resident memory of a process in MiB, from /proc; -1 when unreadable.
long residentMiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6) / 1024;
    return -1;
}

}  // namespace

// The server of the memory test, in a process of its own so that its
// resident memory is what is measured: the default bounds and pool, a port
// written to the progress pipe, then serving until killed.
TEST(ServerMemoryChild, Serve) {
    const char* fdText = std::getenv(kMemoryChildFdVariable);
    if (std::getenv(kMemoryChildVariable) == nullptr || fdText == nullptr)
        GTEST_SKIP() << "run by ServerMemory.LargeHeadsAreBoundedAndGivenBack";
    server s("127.0.0.1", "0", [](const request&, reply& rep) { answer(rep, "ok"); });
    const std::string line = std::to_string(s.port()) + "\n";
    const int fd = std::atoi(fdText);
    if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
    s.run();
}

// 250 connections each send a head of 510 KB (just under the head bound):
// once as 104,000 tiny headers, refused at the 101st, and once as 100
// headers of 5 KB held open. The server's resident memory stays under
// 300 MiB while they are open and falls back once they closed.
TEST(ServerMemory, LargeHeadsAreBoundedAndGivenBack) {
#if defined(VARNEL_UNDER_ASAN)
    // AddressSanitizer's allocator keeps freed memory in quarantine and pads
    // every block, so resident figures say nothing about the server's own.
    GTEST_SKIP() << "resident memory is not measured under AddressSanitizer";
#endif
    const testsupport::ChildTest child =
        testsupport::startChildTest("ServerMemoryChild.Serve", {{kMemoryChildVariable, "1"}}, kMemoryChildFdVariable);
    ASSERT_GT(child.pid, 0);
    std::string portText;
    char c = 0;
    while (portText.size() < 8 && testsupport::readChildByte(child, c) && c != '\n') portText += c;
    const unsigned short port = static_cast<unsigned short>(std::atoi(portText.c_str()));
    ASSERT_GT(port, 0) << portText;
    const long idle = residentMiB(child.pid);

    constexpr int kClients = 250;
    constexpr std::size_t kHeadBytes = 510 * 1000;
    std::string tiny = "GET /t HTTP/1.0\r\n";
    while (tiny.size() + 6 <= kHeadBytes) tiny += "h: v\r\n";
    std::string wide = "GET /w HTTP/1.0\r\n";
    const std::string value(kHeadBytes / 100 - 8, 'v');
    for (std::size_t i = 0; i < 100; ++i) wide += "h: " + value + "\r\n";

    long peak = idle;
    std::vector<long> after;
    for (const std::string* head : {&tiny, &wide}) {
        std::vector<std::unique_ptr<LoopbackClient>> clients;
        for (int i = 0; i < kClients; ++i) {
            clients.push_back(std::make_unique<LoopbackClient>());
            ASSERT_TRUE(clients.back()->connect(port)) << i;
            // The tiny head is refused part way, so its send may fail.
            clients.back()->send(*head, 5000);
            peak = std::max(peak, residentMiB(child.pid));
        }
        // Every head has arrived (or been refused) once a request on a new
        // connection is answered after them.
        for (int i = 0; i < 3; ++i) peak = std::max(peak, residentMiB(child.pid));
        clients.clear();
        // Given back after the short pause that follows the last release.
        long now = residentMiB(child.pid);
        eventually([&] {
            now = residentMiB(child.pid);
            return now < idle + 20;
        });
        after.push_back(now);
    }
    testsupport::killChildTest(child);
    close(child.readyFd);
    std::cout << "  resident MiB: idle " << idle << ", peak " << peak << ", after tiny headers " << after[0]
              << ", after wide headers " << after[1] << "\n";
    EXPECT_LT(peak, 300);
    EXPECT_LT(after[0], 100);
    EXPECT_LT(after[1], 100);
}
