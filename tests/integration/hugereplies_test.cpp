// A follower node program whose peers answer with replies far past any
// bound: sixteen peers (on four scripted servers) that claim a chain ahead
// of the follower's and answer every other route (the block routes, the
// peer list, the time) with bodies without end, or with a declared length
// just under the reply cap. For a minute of such replies the follower's
// resident memory (its high-water mark in /proc/<pid>/status) grows by no
// more than the reply budget (64 MiB, the replies while they arrive), one
// reply cap (40 MiB, a reply that has arrived and that its caller reads)
// and 16 MiB (the replies' floors, the node's own growth): 120 MiB, where
// requests that each held up to the cap at once took it up by about
// 240 MB. Its API answers throughout.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/peerlimits.h"
#include "support/nodeprocess.h"
#include "support/polluntil.h"
#include "support/scriptedpeer.h"
#include "support/sanitizers.h"

namespace {

using Clock = std::chrono::steady_clock;

// A "VmRSS:" or "VmHWM:" figure of a process in kB; -1 when unreadable.
long memoryKb(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
    return -1;
}

TEST(HugeReplies, TheFollowersMemoryStaysBounded) {
#if defined(VARNEL_UNDER_TSAN) || defined(VARNEL_UNDER_ASAN)
    GTEST_SKIP() << "a sanitizer's shadow memory and quarantine make the node's resident size no measure of its own";
#endif
    // A declared body just under the cap, sent whole: it is taken and read.
    const std::string nearCap(peerlimits::max_reply_bytes - 4096, 'x');
    const std::string status = peertest::statusJson(1, std::string(64, 'a'), 1000000, std::string(64, 'b'));
    auto script = [&](bool endless) {
        return [&status, &nearCap, endless](const peertest::PeerRequest& r) {
            if (r.target.size() >= 11 && r.target.compare(r.target.size() - 11, 11, "/api/status") == 0)
                return peertest::answer(status);
            peertest::PeerAnswer a;
            if (endless) {
                a.endless = true;
            } else {
                a.body = nearCap;
            }
            return a;
        };
    };
    std::vector<std::unique_ptr<peertest::ScriptedPeer>> servers;
    for (int s = 0; s < 4; ++s) servers.push_back(std::make_unique<peertest::ScriptedPeer>(script(s % 2 == 0)));

    testsupport::TestNode f("varnel-huge-replies-", "follower");
    f.args = {"--node-port", std::to_string(f.port), "--headless"};
    for (const auto& server : servers)
        for (int p = 0; p < 4; ++p) {
            f.args.push_back("--peer");
            f.args.push_back(server->url("/p" + std::to_string(p)));
        }
    f.env = {{"HOME", f.dir.path()}};
    f.start();
    ASSERT_TRUE(f.process->waitForOutput(" Headless mode.          [on] \n", 30000)) << f.log();
    const long baseKb = memoryKb(f.process->pid(), "VmRSS");
    ASSERT_GT(baseKb, 0);

    // A minute of huge replies; the API is asked meanwhile.
    const auto end = Clock::now() + std::chrono::seconds(60);
    long peakKb = 0;
    int answered = 0, asked = 0;
    while (Clock::now() < end) {
        peakKb = std::max(peakKb, memoryKb(f.process->pid(), "VmHWM"));
        ++asked;
        if (!testsupport::nodeApi(f.port, "GET", "/api/status").empty()) ++answered;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    std::size_t requests = 0;
    for (const auto& server : servers) requests += server->requests().size();
    std::printf("[ figures ] base RSS %ld kB, peak RSS %ld kB (+%ld kB) over %zu peer requests; API %d/%d\n", baseKb,
                peakKb, peakKb - baseKb, requests, answered, asked);
    EXPECT_GT(requests, 16u);
    EXPECT_EQ(answered, asked);
    const long boundKb = static_cast<long>(
        (peerlimits::reply_budget_bytes + peerlimits::max_reply_bytes + (std::size_t(16) << 20)) >> 10);
    EXPECT_LE(peakKb - baseKb, boundKb) << f.log();
    f.stop();
}

}  // namespace
