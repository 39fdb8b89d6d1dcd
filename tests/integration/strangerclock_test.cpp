// One stranger against the network clock of real node programs over
// loopback. Leader A makes a new network; followers B and C take its clock
// and chain. A stranger's server, which answers every route as an honest
// peer on that chain but gives a time 600 s slow, is announced to all three
// and listed by itself under 24 paths and every spelling of its address.
// Each node holds it once, and no follower's clock moves by more than 2 s
// nor misses a block of A's; the same holds for a follower restarted with
// the aliases in its "peers.dat"; and once the stranger is gone, a node
// started then takes the honest clock from a follower that knew it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "net/selfaddress.h"
#include "support/hostaddress.h"
#include "support/loopbackclient.h"
#include "support/nodeprocess.h"
#include "support/polluntil.h"
#include "support/scriptedpeer.h"
#include "support/workdir.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::contains;
using testsupport::jsonField;
using testsupport::nodeApi;

constexpr std::int64_t kSlow = 600;

struct Node : testsupport::TestNode {
    explicit Node(const std::string& tag) : TestNode("varnel-stranger-clock-", tag) {}
};

std::int64_t offsetOf(unsigned short port) {
    const std::string offset = jsonField(nodeApi(port, "GET", "/api/time"), "offset");
    return offset.empty() ? INT64_MIN : std::stoll(offset);
}

// The names this machine's hosts file gives for its own addresses, besides
// "localhost".
std::vector<std::string> ownHostNames() {
    std::vector<std::string> names;
    std::ifstream hosts("/etc/hosts");
    std::string line;
    while (std::getline(hosts, line)) {
        std::istringstream words(line.substr(0, line.find('#')));
        std::string word;
        words >> word;  // the address
        while (words >> word)
            if (word != "localhost" && !CSelfAddress::hostsFileAddress(word).empty()) names.push_back(word);
    }
    return names;
}

// Every name of the stranger's server: 24 paths, then the spellings of its
// address (numeric forms, case, a trailing dot, IPv4-mapped, this machine's
// other address and host names).
std::vector<std::string> aliasesOf(unsigned short port) {
    const std::string p = ":" + std::to_string(port);
    std::vector<std::string> urls;
    for (int i = 1; i <= 24; ++i) urls.push_back("http://127.0.0.1" + p + "/a" + std::to_string(i));
    for (const char* host : {"127.1", "0x7f000001", "2130706433", "017700000001", "0", "0.0.0.0", "LocalHost",
                             "localhost.", "[::ffff:127.0.0.1]", "[::ffff:7f00:1]"})
        urls.push_back("http://" + std::string(host) + p);
    const std::string other = testsupport::interfaceAddress();
    if (!other.empty()) urls.push_back("http://" + other + p);
    for (const std::string& name : ownHostNames()) urls.push_back("http://" + name + p);
    return urls;
}

// The stranger: every GET as A answers it (its status under a key of its
// own), whatever path comes before "/api/"; "/api/time" kSlow seconds
// behind A's clock, its own local clock agreeing; "/api/peers" its aliases;
// a POST as known.
peertest::Script strangerOf(unsigned short leader, std::int64_t leaderOffset, const std::vector<std::string>& aliases) {
    std::string list = "{\"peers\":[";
    for (std::size_t i = 0; i < aliases.size(); ++i)
        list += (i ? "," : "") + std::string("{\"url\":\"") + aliases[i] + "\"}";
    list += "]}";
    return [leader, leaderOffset, list](const peertest::PeerRequest& r) {
        const std::size_t api = r.target.find("/api/");
        const std::string path = api == std::string::npos ? r.target : r.target.substr(api);
        if (r.method != "GET") return peertest::answer(R"({"status":"known"})");
        if (path == "/api/time") {
            const std::string epoch =
                std::to_string(static_cast<std::int64_t>(std::time(nullptr)) + leaderOffset - kSlow);
            return peertest::answer("{\"epoch\":\"" + epoch + "\",\"local_epoch\":\"" + epoch + "\",\"offset\":\"0\"}");
        }
        if (path == "/api/peers") return peertest::answer(list);
        std::string body = nodeApi(leader, "GET", path);
        const std::string key = jsonField(body, "public_key");
        if (path == "/api/status" && !key.empty())
            body.replace(body.find(key), key.size(), "03" + std::string(64, 'A'));
        return body.empty() ? peertest::notFound() : peertest::answer(body);
    };
}

// An announce of url to the node on port from the loopback address source,
// so that each source stays under the announce limit of its own.
std::string announceFrom(unsigned short port, const std::string& source, const std::string& url) {
    testsupport::LoopbackClient client;
    if (!client.connectFrom(source, port)) return std::string();
    const std::string body = "{\"url\":\"" + url + "\"}";
    if (!client.send("POST /api/peers/announce HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\n\r\n" + body))
        return std::string();
    return client.readAll(10000);
}

std::size_t timeRequests(const peertest::ScriptedPeer& peer) {
    std::size_t count = 0;
    for (const std::string& line : peer.lines())
        count += line.size() > 9 && line.substr(line.size() - 9) == "/api/time";
    return count;
}

// The registry entries of a node's "/api/peers" that reach the port.
std::size_t entriesOn(unsigned short node, unsigned short port) {
    const std::string peers = nodeApi(node, "GET", "/api/peers");
    const std::string needle = ":" + std::to_string(port);
    std::size_t count = 0;
    for (std::size_t at = peers.find("\"url\":\""); at != std::string::npos; at = peers.find("\"url\":\"", at + 1)) {
        const std::string url = peers.substr(at + 7, peers.find('"', at + 7) - at - 7);
        const bool bare =
            url.size() >= needle.size() && url.compare(url.size() - needle.size(), needle.size(), needle) == 0;
        count += bare || url.find(needle + "/") != std::string::npos ? 1 : 0;
    }
    return count;
}

// Watches the followers' offsets until `enough` holds, for at most `within`:
// false (with what moved in why) as soon as one lies more than 2 s from
// honest.
bool offsetsStay(const std::vector<Node*>& followers, std::int64_t honest, std::chrono::seconds within,
                 const std::function<bool()>& enough, std::string& why) {
    bool moved = false;
    testsupport::pollUntil(Clock::now() + within, [&] {
        for (const Node* n : followers) {
            const std::int64_t offset = offsetOf(n->port);
            if (offset == INT64_MIN) continue;
            if (offset > honest + 2 || offset < honest - 2) {
                why = n->name + " offset " + std::to_string(offset) + " s, honest " + std::to_string(honest) + " s";
                moved = true;
            }
        }
        return moved || enough();
    });
    return !moved && enough();
}

// Whether each follower holds A's tip block.
bool holdTipOf(const Node& a, const std::vector<Node*>& followers) {
    const std::string tip = jsonField(nodeApi(a.port, "GET", "/api/status"), "latest_block_hash");
    if (tip.empty()) return false;
    for (const Node* n : followers)
        if (jsonField(nodeApi(n->port, "GET", "/api/status"), "latest_block_hash") != tip) return false;
    return true;
}

TEST(StrangerClock, OneStrangerUnderManyNamesMovesNoClockAndCostsNoBlock) {
    Node a("a"), b("b"), c("c"), d("d");
    std::string why;
    ASSERT_TRUE(testsupport::startLeaderAndFollowers(a, {&b, &c}, "stranger", why)) << why;
    ASSERT_TRUE(testsupport::pollUntil(Clock::now() + std::chrono::seconds(60),
                                       [&] {
                                           return testsupport::latestBlockOf(a.port) > 0 && holdTipOf(a, {&b, &c});
                                       }))
        << a.log() << b.log() << c.log();
    const std::int64_t honest = offsetOf(a.port);
    for (Node* n : {&b, &c}) ASSERT_NEAR(offsetOf(n->port), honest, 1) << n->log();

    auto stranger = std::make_unique<peertest::ScriptedPeer>(peertest::Script());
    const std::vector<std::string> aliases = aliasesOf(stranger->port());
    stranger->setScript(strangerOf(a.port, honest, aliases));

    // Announced to every node under every name, from sources of their own.
    int source = 10;
    for (Node* n : {&a, &b, &c})
        for (std::size_t i = 0; i < aliases.size(); ++i) {
            if (i % 15 == 0) ++source;
            announceFrom(n->port, "127.0.0." + std::to_string(source), aliases[i]);
        }
    for (Node* n : {&a, &b, &c}) EXPECT_EQ(entriesOn(n->port, stranger->port()), 1u) << n->name;

    // Sync after sync, each follower asks the stranger (and reads its list),
    // while A makes at least two blocks: no clock moves, no block is missed.
    const std::size_t asked = timeRequests(*stranger);
    const std::int64_t from = testsupport::latestBlockOf(a.port);
    EXPECT_TRUE(offsetsStay(
        {&b, &c}, honest, std::chrono::seconds(120),
        [&] { return timeRequests(*stranger) >= asked + 20 && testsupport::latestBlockOf(a.port) >= from + 2; }, why))
        << why << "\n"
        << b.logFile();
    EXPECT_TRUE(testsupport::pollUntil(Clock::now() + std::chrono::seconds(20),
                                       [&] {
                                           return holdTipOf(a, {&b, &c});
                                       }))
        << b.log() << c.log();
    for (Node* n : {&b, &c}) EXPECT_EQ(entriesOn(n->port, stranger->port()), 1u) << n->name;
    std::printf("[ figures ] %zu names of the stranger; %zu time answers of it; blocks %lld..%lld followed\n",
                aliases.size(), timeRequests(*stranger) - asked, static_cast<long long>(from),
                static_cast<long long>(testsupport::latestBlockOf(a.port)));

    // B restarted with every alias in its "peers.dat": its first estimate is
    // A's clock, and so is every later one.
    b.stop();
    std::string cache;
    for (const std::string& url : aliases) cache += url + "\t1\t0\t10\tannounced\n";
    testsupport::spit(b.dir.path() + "/peers.dat", cache);
    const std::size_t askedBefore = timeRequests(*stranger);
    const std::int64_t restartTip = testsupport::latestBlockOf(a.port);
    b.start();
    ASSERT_TRUE(b.process->waitForOutput(" Local peer sync.        1 peer(s)\n")) << b.log();
    EXPECT_TRUE(offsetsStay(
        {&b}, honest, std::chrono::seconds(120),
        [&] {
            return timeRequests(*stranger) >= askedBefore + 10 && testsupport::latestBlockOf(a.port) > restartTip &&
                   holdTipOf(a, {&b});
        },
        why))
        << why << "\n"
        << b.logFile();
    EXPECT_EQ(entriesOn(b.port, stranger->port()), 1u);
    EXPECT_FALSE(contains(testsupport::slurp(b.dir.path() + "/peers.dat"), "/a2\t"));

    // The stranger leaves; a node started then, whose peer is a follower
    // that knew the stranger, takes the honest clock, and every node is
    // within 2 s of it.
    stranger.reset();
    d.args = {"--node-port", std::to_string(d.port), "--public-url", d.url, "--peer", b.url, "--headless"};
    d.env = {{"HOME", d.dir.path()}, {"VARNEL_NETWORK_TIME_OFFSET", ""}};
    d.start();
    ASSERT_TRUE(d.process->waitForOutput(" Local peer sync.        1 peer(s)\n")) << d.log();
    EXPECT_TRUE(testsupport::pollUntil(Clock::now() + std::chrono::seconds(120),
                                       [&] {
                                           for (const Node* n : {&b, &c, &d}) {
                                               const std::int64_t offset = offsetOf(n->port);
                                               if (offset == INT64_MIN || offset > honest + 2 || offset < honest - 2)
                                                   return false;
                                           }
                                           return true;
                                       }))
        << "offsets " << offsetOf(b.port) << " " << offsetOf(c.port) << " " << offsetOf(d.port) << ", honest " << honest
        << "\n"
        << d.logFile();
    for (Node* n : {&a, &b, &c, &d}) n->stop();
}

}  // namespace
