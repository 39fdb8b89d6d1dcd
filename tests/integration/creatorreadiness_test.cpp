// Block-creation readiness with real node programs over loopback. A
// creator keeps creating blocks after a peer that announced itself goes
// silent (it accepts connections and never answers) and after a follower
// that announced itself stops; a creator whose operator-named peer goes
// down pauses, as it should. The nodes wait for real 15-second slots.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ledger/filelogger.h"
#include "ledger/functions.h"
#include "support/loopbackclient.h"
#include "support/nodeprocess.h"
#include "support/polluntil.h"
#include "support/scriptedpeer.h"
#include "support/workdir.h"

namespace {

using testsupport::NodeProcess;
using Clock = std::chrono::steady_clock;

std::int64_t latestOf(unsigned short port) {
    const std::string id = testsupport::jsonField(testsupport::nodeApi(port, "GET", "/api/status"), "latest_block_id");
    return id.empty() ? -1 : std::stoll(id);
}

// The last 4000 bytes of a text, for failure messages.
std::string tail(const std::string& text) { return text.size() > 4000 ? text.substr(text.size() - 4000) : text; }

// Network time 13 s into a slot at start-up, so the first slot begins soon.
std::string leaderOffset() {
    const long now = static_cast<long>(std::time(nullptr));
    return std::to_string(13 - now % 15);
}

struct Node : testsupport::TestNode {
    explicit Node(const std::string& tag) : TestNode("varnel-readiness-", tag) {}
    std::size_t pausedLines(const std::string& reason) const {
        const std::string line = "Block builder paused: " + reason + "\n";
        const std::string log = logFile();
        std::size_t count = 0;
        for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
        return count;
    }
};

TEST(CreatorReadiness, SilentAnnouncedPeersAndStoppedFollowersNeverStopTheCreator) {
    Node a("creator"), b("follower");
    a.args = {"genesis", "ready", "--node-port", std::to_string(a.port), "--public-url", a.url, "--headless"};
    a.env = {{"HOME", a.dir.path()}, {"VARNEL_NETWORK_TIME_OFFSET", leaderOffset()}};
    a.start();
    ASSERT_TRUE(a.process->waitForOutput(" Headless mode.          [on] \n")) << a.log();
    ASSERT_TRUE(testsupport::pollUntil(Clock::now() + std::chrono::seconds(40), [&] { return latestOf(a.port) > 0; }))
        << a.log();

    // A follower that names the creator and announces itself to it.
    b.args = {"--node-port", std::to_string(b.port), "--public-url", b.url, "--peer", a.url, "--headless"};
    b.env = {{"HOME", b.dir.path()}, {"VARNEL_NETWORK_TIME_OFFSET", ""}};
    b.start();
    // Its first announce comes before it holds a block, so the creator's
    // probe of it fails; the next one, a minute later, is verified.
    ASSERT_TRUE(testsupport::pollUntil(
        Clock::now() + std::chrono::seconds(110),
        [&] {
            return testsupport::nodeApi(a.port, "GET", "/api/peers").find("\"url\":\"" + b.url + "\"") !=
                   std::string::npos;
        }))
        << "the follower announced itself\n"
        << a.log() << b.log();

    // A peer that answers "/api/status" as the creator's own chain once,
    // then accepts every connection and never answers.
    std::atomic<bool> silent{false};
    const std::string statusOfA = testsupport::nodeApi(a.port, "GET", "/api/status");
    peertest::ScriptedPeer stranger([&](const peertest::PeerRequest&) {
        peertest::PeerAnswer answer = peertest::answer(statusOfA);
        if (silent.exchange(true)) answer.delayMs = 600000;
        return answer;
    });
    const std::string announced =
        testsupport::nodeApi(a.port, "POST", "/api/peers/announce", "{\"url\":\"" + stranger.url() + "\"}");
    ASSERT_EQ(announced, R"({"status":"ok","message":"Peer announced and verified."})");
    ASSERT_TRUE(silent.load());

    // The follower stops for good.
    b.process->signal(SIGKILL);
    ASSERT_NE(b.process->waitExit(10000), -1);

    // The creator keeps creating: three more blocks, and no pause for want
    // of a peer tip.
    const std::int64_t before = latestOf(a.port);
    const auto silentSince = Clock::now();
    std::vector<std::int64_t> tips{before};
    ASSERT_TRUE(testsupport::pollUntil(Clock::now() + std::chrono::seconds(150),
                                       [&] {
                                           const std::int64_t now = latestOf(a.port);
                                           if (now != tips.back()) tips.push_back(now);
                                           return tips.size() >= 4;
                                       }))
        << "tips " << tips.size() << "\n"
        << a.log() << tail(a.logFile());
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - silentSince).count();
    std::printf("[ figures ] 3 blocks in %lld s after the silent peer and the stopped follower; slots %lld..%lld\n",
                static_cast<long long>(took), static_cast<long long>(tips[1]), static_cast<long long>(tips.back()));
    EXPECT_EQ(a.pausedLines("no compatible peer tip"), 0u) << tail(a.logFile());
    a.stop();
}

TEST(CreatorReadiness, ACreatorWhoseConfiguredPeerIsDownPauses) {
    Node a("named");
    const std::string offset = leaderOffset();
    a.env = {{"HOME", a.dir.path()}, {"VARNEL_NETWORK_TIME_OFFSET", offset}};
    // A new network first, on its own.
    a.args = {"genesis", "named", "--node-port", std::to_string(a.port), "--headless"};
    a.start();
    ASSERT_TRUE(testsupport::pollUntil(Clock::now() + std::chrono::seconds(40), [&] { return latestOf(a.port) > 0; }))
        << a.log();
    a.stop();

    // A fake peer process: it mirrors the creator's own answers, so it is a
    // peer on the same chain at the same tip, until it goes away.
    std::atomic<unsigned short> creatorPort{a.port};
    auto fake = std::make_unique<peertest::ScriptedPeer>([&](const peertest::PeerRequest& request) {
        if (request.method != "GET") return peertest::answer(R"({"status":"known"})");
        return peertest::answer(testsupport::nodeApi(creatorPort.load(), "GET", request.target));
    });
    // The creator again, now with the fake peer named by its operator.
    a.args = {"--node-port", std::to_string(a.port), "--peer", fake->url(), "--creator-mode", "--headless"};
    a.start();
    ASSERT_TRUE(a.process->waitForOutput(" Headless mode.          [on] \n")) << a.log();
    const std::int64_t restart = latestOf(a.port);
    ASSERT_GT(restart, 0) << a.log();
    // With the peer up, blocks follow.
    ASSERT_TRUE(
        testsupport::pollUntil(Clock::now() + std::chrono::seconds(50), [&] { return latestOf(a.port) > restart; }))
        << a.log() << tail(a.logFile());

    // The operator's peer goes down: the creator pauses and makes no block.
    const std::size_t pausesBefore = a.pausedLines("no compatible peer tip");
    fake.reset();
    ASSERT_TRUE(testsupport::pollUntil(Clock::now() + std::chrono::seconds(40), [&] {
        return a.pausedLines("no compatible peer tip") > pausesBefore;
    })) << tail(a.logFile());
    const std::int64_t paused = latestOf(a.port);
    EXPECT_FALSE(testsupport::pollUntil(Clock::now() + std::chrono::seconds(35), [&] {
        return latestOf(a.port) > paused;
    })) << "a block was created while the only configured peer was down";
    a.stop();
}

}  // namespace
