// Block-creation readiness with real node programs over loopback. A
// creator keeps creating blocks after a peer that announced itself goes
// silent (it accepts connections and never answers) and after a follower
// that announced itself stops; the only creator misses no slot while three
// silent peers are announced to it; a creator whose operator-named peer goes
// down pauses, as it should; a creator misses no slot while a follower is
// flooded with twice as many records as its mempool holds, from 400 client
// addresses. The nodes wait for real 15-second slots.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chain/mempool.h"
#include "ledger/filelogger.h"
#include "ledger/functions.h"
#include "support/chainfixture.h"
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

// The canonical block numbered number on the node on port; number -1 when
// it has none.
CFunctions::block_structure blockAt(unsigned short port, std::int64_t number) {
    const std::vector<CFunctions::block_structure> found =
        CFunctions().parseBlockJson(testsupport::nodeApi(port, "GET", "/api/blocks/" + std::to_string(number)));
    CFunctions::block_structure none;
    none.number = -1;
    return found.size() == 1 && found[0].number == number ? found[0] : none;
}

// Three peers announced to the only creator answer "/api/status" once, as
// the creator's own chain, then accept every connection and never answer:
// every request to them lasts its whole time-out. The builder hands its
// blocks and handoffs to the gossip thread and goes on, so for two minutes
// every slot holds the creator's block.
TEST(CreatorReadiness, ThreeSilentAnnouncedPeersCostTheOnlyCreatorNoSlot) {
    Node a("silent-three");
    a.args = {"genesis", "silent", "--node-port", std::to_string(a.port), "--public-url", a.url, "--headless"};
    a.env = {{"HOME", a.dir.path()}, {"VARNEL_NETWORK_TIME_OFFSET", leaderOffset()}};
    a.start();
    ASSERT_TRUE(a.process->waitForOutput(" Headless mode.          [on] \n")) << a.log();
    ASSERT_TRUE(testsupport::pollUntil(Clock::now() + std::chrono::seconds(40), [&] { return latestOf(a.port) > 0; }))
        << a.log();

    const std::string statusOfA = testsupport::nodeApi(a.port, "GET", "/api/status");
    std::atomic<int> answered{0};
    auto silentAfterStatus = [&statusOfA, &answered](std::shared_ptr<std::atomic<bool>> spoke) {
        return [&statusOfA, &answered, spoke](const peertest::PeerRequest&) {
            peertest::PeerAnswer answer = peertest::answer(statusOfA);
            if (spoke->exchange(true))
                answer.delayMs = 600000;
            else
                ++answered;
            return answer;
        };
    };
    std::vector<std::unique_ptr<peertest::ScriptedPeer>> strangers;
    for (int i = 0; i < 3; ++i) {
        strangers.push_back(
            std::make_unique<peertest::ScriptedPeer>(silentAfterStatus(std::make_shared<std::atomic<bool>>(false))));
        ASSERT_EQ(testsupport::nodeApi(a.port, "POST", "/api/peers/announce",
                                       "{\"url\":\"" + strangers.back()->url() + "\"}"),
                  R"({"status":"ok","message":"Peer announced and verified."})");
    }
    ASSERT_EQ(answered.load(), 3);

    // Two minutes of slots, from the one after the tip at the last announce.
    const std::int64_t from = latestOf(a.port) + 1;
    const std::int64_t to = from + 7;
    const auto start = Clock::now();
    ASSERT_TRUE(
        testsupport::pollUntil(start + std::chrono::seconds(8 * 15 + 20), [&] { return latestOf(a.port) >= to; }))
        << "tip " << latestOf(a.port) << ", slots " << from << ".." << to << "\n"
        << tail(a.logFile());
    for (std::int64_t slot = from; slot <= to; ++slot) {
        const CFunctions::block_structure made = blockAt(a.port, slot);
        ASSERT_EQ(made.number, slot) << "the creator missed slot " << slot << "\n" << tail(a.logFile());
        EXPECT_EQ(made.previous_block_id, slot - 1);
        EXPECT_EQ(made.creator_key, a.publicKey());
    }
    // Meanwhile the gossip thread offered what the node made (its heartbeat,
    // its blocks) to the silent peers, one request time-out after another.
    std::size_t gossiped = 0;
    std::string seen;
    for (const auto& stranger : strangers) {
        std::size_t offers = 0;
        for (const std::string& line : stranger->lines())
            if (line.find("/api/records/") != std::string::npos || line.find("/api/blocks/") != std::string::npos ||
                line.find("/api/handoff/") != std::string::npos)
                ++offers;
        gossiped += offers;
        seen += " " + std::to_string(stranger->requests().size()) + "/" + std::to_string(offers);
    }
    EXPECT_GT(gossiped, 0u) << "nothing was offered to the silent peers";
    std::printf("[ figures ] slots %lld..%lld all built in %lld s; requests/gossip offers per silent peer:%s\n",
                static_cast<long long>(from), static_cast<long long>(to),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count()),
                seen.c_str());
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

// Submits a record to the node on port from the loopback address source: 1
// when accepted, 0 when refused because the mempool has no room for it
// (its share for records from outside is full), -1 for any other answer,
// which is then kept in `other`.
int submitRecord(const std::string& source, unsigned short port, const CFunctions::record_structure& record,
                 std::string& other) {
    const std::string body = CFunctions().recordJSON(record);
    testsupport::LoopbackClient client;
    if (!client.connectFrom(source, port) || !client.send("POST /api/records/submit HTTP/1.0\r\nContent-Length: " +
                                                          std::to_string(body.size()) + "\r\n\r\n" + body)) {
        other = "<no connection>";
        return -1;
    }
    const std::string answer = client.readAll();
    if (answer.rfind("HTTP/1.0 202", 0) == 0) return 1;
    if (answer.rfind("HTTP/1.0 503", 0) == 0 && answer.find(CMempool::MEMPOOL_OUTSIDE_FULL) != std::string::npos)
        return 0;
    other = answer.empty() ? "<no answer>" : answer;
    return -1;
}

TEST(CreatorReadiness, ACreatorMissesNoSlotWhileAFollowerIsFlooded) {
    Node a("flooded-creator"), b("flooded-follower");
    a.args = {"genesis", "flood", "--node-port", std::to_string(a.port), "--public-url", a.url, "--headless"};
    a.env = {{"HOME", a.dir.path()}, {"VARNEL_NETWORK_TIME_OFFSET", leaderOffset()}};
    a.start();
    ASSERT_TRUE(testsupport::pollUntil(Clock::now() + std::chrono::seconds(40), [&] { return latestOf(a.port) > 0; }))
        << a.log();
    b.args = {"--node-port", std::to_string(b.port), "--public-url", b.url, "--peer", a.url, "--headless"};
    b.env = {{"HOME", b.dir.path()}, {"VARNEL_NETWORK_TIME_OFFSET", ""}};
    b.start();
    ASSERT_TRUE(testsupport::pollUntil(Clock::now() + std::chrono::seconds(40),
                                       [&] {
                                           const std::int64_t tip = latestOf(b.port);
                                           return tip > 0 && tip >= latestOf(a.port) - 1;
                                       }))
        << a.log() << b.log();

    // Twice the mempool's bound of records that cost nothing and that a
    // block may hold (votes with no fee, from fresh keys), from four threads
    // and 400 client addresses, each within its source's budget; the
    // follower passes what it holds on to the creator, whose own limits
    // hold the follower to one source's budget. Each thread sends a run of
    // records that goes round all 400 keys: however the threads are
    // scheduled, every key has about as many records pending as another,
    // so the pool's share for records from outside (22.5 a key) is full
    // long before any key's own 32. (A thread that sent only some keys'
    // records and ran ahead of the others would fill those keys first, and
    // they would be refused for their own share instead, as they should.)
    constexpr int kRecords = 2 * static_cast<int>(CMempool::MEMPOOL_MAX_RECORDS);
    constexpr int kSenders = 400;
    constexpr int kThreads = 4;
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    std::vector<CFunctions::record_structure> records;
    records.reserve(kRecords);
    for (int i = 0; i < kRecords; ++i)
        records.push_back(chaintest::makeRecord(CFunctions::VOTE, chaintest::testKey(100 + i % kSenders), "", 0, 0, 0,
                                                now + i / kSenders));
    auto sourceOf = [](int i) {
        const int s = i % kSenders;
        return "127.0." + std::to_string(1 + s / 200) + "." + std::to_string(2 + s % 200);
    };

    const std::int64_t firstSlot = latestOf(a.port);
    const auto floodStart = Clock::now();
    std::atomic<int> accepted{0}, refused{0}, failed{0};
    std::atomic<long long> floodMs{0};
    std::mutex otherMutex;
    std::map<std::string, int> others;  // every other answer, with its count
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t)
        senders.emplace_back([&, t] {
            for (int i = t * kRecords / kThreads; i < (t + 1) * kRecords / kThreads; ++i) {
                std::string other;
                const int answer = submitRecord(sourceOf(i), b.port, records[static_cast<std::size_t>(i)], other);
                (answer == 1 ? accepted : answer == 0 ? refused : failed)++;
                if (answer < 0) {
                    // The body tells the answers apart; the head only repeats them.
                    const std::size_t body = other.find("\r\n\r\n");
                    std::lock_guard<std::mutex> lock(otherMutex);
                    ++others[body == std::string::npos ? other : other.substr(body + 4)];
                }
            }
            const long long took =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - floodStart).count();
            if (took > floodMs.load()) floodMs = took;
        });
    for (std::thread& s : senders) s.join();
    // A block stored while the flood lasts takes records out of the
    // follower's mempool and so makes room for as many more.
    const std::int64_t tipAfterFlood = latestOf(b.port);
    int taken = 0;
    for (std::int64_t slot = firstSlot + 1; slot <= tipAfterFlood; ++slot)
        taken += static_cast<int>(blockAt(b.port, slot).records.size());

    // The follower took what its mempool holds for records from outside
    // (less the few records of the network it may hold already, such as the
    // creator's heartbeat, plus the room the blocks of the flood made) and
    // refused every other one for want of room.
    const int bound = static_cast<int>(CMempool::MEMPOOL_OUTSIDE_MAX_RECORDS);
    EXPECT_LE(accepted.load(), bound + taken);
    EXPECT_GE(accepted.load(), bound - 10);
    EXPECT_EQ(refused.load(), kRecords - accepted.load());
    std::string otherAnswers;
    for (const auto& [answer, count] : others) otherAnswers += std::to_string(count) + " x " + answer + "\n";
    EXPECT_EQ(failed.load(), 0) << otherAnswers;

    // Six slots or more after the flood began, every slot holds a block of
    // the creator's, whose parent is the block of the slot before, and the
    // follower holds the same blocks.
    const std::int64_t lastSlot = firstSlot + 7;
    ASSERT_TRUE(testsupport::pollUntil(floodStart + std::chrono::seconds(7 * 15 + 20),
                                       [&] { return latestOf(a.port) >= lastSlot && latestOf(b.port) >= lastSlot; }))
        << "tips " << latestOf(a.port) << " " << latestOf(b.port) << " after slot " << firstSlot << "\n"
        << tail(a.logFile());
    std::string sizes;
    for (std::int64_t slot = firstSlot + 1; slot <= lastSlot; ++slot) {
        const CFunctions::block_structure made = blockAt(a.port, slot);
        ASSERT_EQ(made.number, slot) << "the creator missed slot " << slot << "\n" << tail(a.logFile());
        EXPECT_EQ(made.previous_block_id, slot - 1);
        EXPECT_EQ(made.creator_key, a.publicKey());
        EXPECT_EQ(blockAt(b.port, slot).hash, made.hash) << "slot " << slot;
        sizes += " " + std::to_string(made.records.size()) + "/" + std::to_string(CFunctions().blockJSON(made).size());
    }
    EXPECT_EQ(testsupport::jsonField(testsupport::nodeApi(b.port, "GET", "/api/status"), "latest_block_hash"),
              blockAt(b.port, latestOf(b.port)).hash);
    std::printf(
        "[ figures ] flood %lld ms: %d accepted, %d refused, %d failed; slots %lld..%lld all built in %lld s;"
        " records/bytes per block:%s\n",
        floodMs.load(), accepted.load(), refused.load(), failed.load(), static_cast<long long>(firstSlot + 1),
        static_cast<long long>(lastSlot),
        static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - floodStart).count()),
        sizes.c_str());
    b.stop();
    a.stop();
}

}  // namespace
