// The network clock of a node program over loopback. Its one honest peer,
// named by its operator, runs 5 s ahead; a stranger announces two peers of
// its own to it, one 30 s ahead and one whose time answers take 6 s. The
// node takes the honest clock at start and keeps it, sync after sync. The
// fake peers answer every other request as the node itself does, so they
// pass its checks as peers on its chain.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

#include "support/nodeprocess.h"
#include "support/polluntil.h"
#include "support/scriptedpeer.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Node : testsupport::TestNode {
    explicit Node(const std::string& tag) : TestNode("varnel-clock-", tag) {}
};

std::string timeJson(std::int64_t ahead) {
    const std::string epoch = std::to_string(static_cast<std::int64_t>(std::time(nullptr)) + ahead);
    return "{\"epoch\":\"" + epoch + "\",\"local_epoch\":\"" + epoch + "\",\"offset\":\"0\"}";
}

// A fake peer on the node's chain: "/api/time" `ahead` seconds ahead of the
// real clock, after delayMs; any other GET as the node answers it, a POST
// as known.
peertest::Script mirrorOf(const unsigned short& port, std::int64_t ahead, int delayMs) {
    return [&port, ahead, delayMs](const peertest::PeerRequest& request) {
        if (request.target == "/api/time") {
            peertest::PeerAnswer a = peertest::answer(timeJson(ahead));
            a.delayMs = delayMs;
            return a;
        }
        if (request.method != "GET") return peertest::answer(R"({"status":"known"})");
        return peertest::answer(testsupport::nodeApi(port, "GET", request.target));
    };
}

std::int64_t offsetOf(unsigned short port) {
    const std::string offset = testsupport::jsonField(testsupport::nodeApi(port, "GET", "/api/time"), "offset");
    return offset.empty() ? INT64_MIN : std::stoll(offset);
}

std::size_t timeRequests(const peertest::ScriptedPeer& peer) {
    std::size_t count = 0;
    for (const std::string& line : peer.lines()) count += line == "GET /api/time" ? 1 : 0;
    return count;
}

TEST(NetworkClock, AStrangersPeersDoNotMoveTheClockOfANodeWithOneHonestPeer) {
    Node a("node");
    // A chain of its own first, so that the peers can be on it.
    a.args = {"genesis", "clock", "--node-port", std::to_string(a.port), "--headless"};
    a.env = {{"HOME", a.dir.path()}, {"VARNEL_NETWORK_TIME_OFFSET", ""}};
    a.start();
    ASSERT_TRUE(a.process->waitForOutput(" Headless mode.          [on] \n")) << a.log();
    a.stop();

    const unsigned short& port = a.port;
    peertest::ScriptedPeer honest(mirrorOf(port, 5, 0)), ahead(mirrorOf(port, 30, 0)), slow(mirrorOf(port, 30, 6000));
    a.args = {"--node-port", std::to_string(a.port), "--peer", honest.url(), "--headless"};
    a.start();
    ASSERT_TRUE(a.process->waitForOutput(" Headless mode.          [on] \n")) << a.log();
    ASSERT_TRUE(testsupport::pollUntil(Clock::now() + std::chrono::seconds(20), [&] { return offsetOf(a.port) == 5; }))
        << "the honest peer's clock at start: " << offsetOf(a.port) << "\n"
        << a.log();

    for (const peertest::ScriptedPeer* stranger : {&ahead, &slow}) {
        const std::string announced =
            testsupport::nodeApi(a.port, "POST", "/api/peers/announce", "{\"url\":\"" + stranger->url() + "\"}");
        ASSERT_EQ(announced, R"({"status":"ok","message":"Peer announced and verified."})") << a.log();
    }
    // Sync after sync, each of them asked, the clock stays the honest one.
    const std::size_t aheadBefore = timeRequests(ahead), slowBefore = timeRequests(slow);
    std::int64_t lowest = 5, highest = 5;
    const auto watchEnd = Clock::now() + std::chrono::seconds(150);
    testsupport::pollUntil(watchEnd, [&] {
        const std::int64_t offset = offsetOf(a.port);
        if (offset != INT64_MIN) {
            lowest = std::min(lowest, offset);
            highest = std::max(highest, offset);
        }
        return timeRequests(ahead) >= aheadBefore + 5 && timeRequests(slow) >= slowBefore + 5;
    });
    EXPECT_GE(timeRequests(ahead), aheadBefore + 5) << a.log();
    EXPECT_GE(timeRequests(slow), slowBefore + 5) << a.log();
    EXPECT_GE(lowest, 4);
    EXPECT_LE(highest, 6) << a.logFile();
    std::printf("[ figures ] offset within %lld..%lld s over %zu time requests to each stranger's peer\n",
                static_cast<long long>(lowest), static_cast<long long>(highest), timeRequests(ahead) - aheadBefore);
    a.stop();
}

}  // namespace
