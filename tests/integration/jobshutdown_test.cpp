// A real node stopped while an API job runs: its only peer holds every
// answer, so a sync started over the API is still asking it when SIGTERM
// arrives. The stop must end with status 0 and "Done " within 20 s (the peer
// client's stop makes the job's requests give up; the runtime waits for the
// job before tearing anything down).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>

#include "support/nodeprocess.h"
#include "support/scriptedpeer.h"

namespace {

int exitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - status; }

TEST(JobShutdown, SigtermDuringASyncJobEndsCleanly) {
    // Once the node is up, every answer waits a minute (cut short when the
    // peer object stops); until then the peer answers 404 at once.
    std::atomic<bool> holding{false};
    peertest::ScriptedPeer peer([&holding](const peertest::PeerRequest&) {
        peertest::PeerAnswer a = peertest::notFound();
        if (holding) a.delayMs = 60000;
        return a;
    });
    testsupport::TestNode node("varnel-jobstop-", "a");
    node.args = {"--node-port", std::to_string(node.port), "--peer", peer.url(), "--headless"};
    node.env = {{"HOME", node.dir.path()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
    node.start();
    ASSERT_TRUE(node.process->waitForOutput(" Headless mode.          [on] \n")) << node.log();
    holding = true;
    peer.clearRequests();
    const std::string started = testsupport::nodeApi(node.port, "POST", "/api/sync");
    ASSERT_EQ(started, R"({"status":"ok","sync_started":"yes","sync_running":"yes","message":"Peer sync started."})")
        << node.log();
    ASSERT_TRUE(peer.waitForRequests(1, 10000));
    EXPECT_EQ(testsupport::nodeApi(node.port, "POST", "/api/sync"),
              R"({"status":"ok","sync_running":"yes","message":"Peer sync is already running."})");

    const auto start = std::chrono::steady_clock::now();
    node.process->signal(SIGTERM);
    const int status = node.process->waitExit(20000);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(exitCode(status), 0) << node.log();
    EXPECT_LT(took, std::chrono::seconds(20));
    const std::string out = node.process->output();
    ASSERT_GE(out.size(), 6u);
    EXPECT_EQ(out.substr(out.size() - 6), "Done \n") << node.log();
}

}  // namespace
