// The sync thread's parts against scripted peers on an injected clock: the
// network time estimate from several peers, discovery, the announcement of
// this node's URL, the order and bound of a cycle's pulls and pushes, the
// announce interval, and a stop that ends the thread in its pause.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "chain/store/blockdb.h"
#include "ledger/networktime.h"
#include "net/peerfetch.h"
#include "support/hostaddress.h"
#include "support/peerfixture.h"
#include "support/polluntil.h"

namespace {

using chaintest::Block;
using peertest::answer;
using peertest::ChainScript;
using peertest::PeerAnswer;
using peertest::PeerRequest;
using peertest::ScriptedPeer;
using peertest::statusJson;
using peertest::StatusPeers;

// A peer whose network time is its local clock's: a peer that others moved
// far from its own clock is no sample.
std::string timeJson(std::int64_t epoch) {
    return "{\"epoch\":\"" + std::to_string(epoch) + "\",\"local_epoch\":\"" + std::to_string(epoch) +
           "\",\"offset\":\"0\",\"slot\":\"1\","
           "\"block_interval\":\"15\"}";
}

// The prefix of a peer URL's requests: "/p3" of ".../p3/api/status".
std::string prefixOf(const std::string& target) { return target.substr(0, target.find("/api/")); }

class PeerSyncTest : public peertest::PeerClientTest {
protected:
    static constexpr std::int64_t kLocal = 1700000000;  // the injected local clock
};

TEST_F(PeerSyncTest, NetworkTimeIsTheMedianOfTheSamples) {
    using Samples = std::vector<std::string>;  // one "/api/time" body per peer
    const struct {
        Samples bodies;
        bool set;
        std::int64_t offset;
    } cases[] = {
        {{timeJson(kLocal + 3), timeJson(kLocal - 1), timeJson(kLocal + 7)}, true, 3},
        {{timeJson(kLocal + 3), timeJson(kLocal + 7)}, true, 7},  // the upper middle one
        {{timeJson(kLocal + 40), "{\"local_epoch\":\"5\"}", timeJson(0), ""}, true, 40},
        {{"{\"epoch\":\"-5\"}", "{\"epoch\":\"x\"}", "", "{\"epoch\":\"12"}, false, 0},
        // No answer may overflow the clock.
        {{timeJson(std::int64_t(1) << 62), timeJson(INT64_MAX), timeJson(kLocal + (std::int64_t(1) << 40) + 1)},
         false,
         0},
        // And none moves it beyond the window around the local clock.
        {{timeJson(kLocal - (std::int64_t(1) << 40)), timeJson(kLocal + (std::int64_t(1) << 40))}, true, 150},
    };
    for (const auto& c : cases) {
        CNetworkTime::setOffset(0);
        StatusPeers peers;
        std::vector<std::string> urls;
        std::map<std::string, std::string> bodies;
        for (std::size_t i = 0; i < c.bodies.size(); ++i) {
            urls.push_back(peers.url("/t" + std::to_string(i)));
            bodies["/t" + std::to_string(i) + "/api/time"] = c.bodies[i];
        }
        peers.setOther([bodies](const PeerRequest& r) {
            const auto it = bodies.find(r.target);
            return it == bodies.end() ? peertest::notFound() : answer(it->second);
        });
        CLocalPeerClient::setPeers(urls);
        chaintest::LogTail log;
        EXPECT_EQ(CLocalPeerClient::syncNetworkTime(), c.set) << c.offset;
        EXPECT_EQ(CLocalPeerClient::getNetworkTimeOffset(), c.offset);
        EXPECT_EQ(log.text().find("Network time offset set to") != std::string::npos, c.offset >= 30) << log.text();
    }
    CNetworkTime::setOffset(0);
    CLocalPeerClient::setPeers({});
    EXPECT_FALSE(CLocalPeerClient::syncNetworkTime());
}

TEST_F(PeerSyncTest, ASlowTimeAnswerIsMeasuredAgainstTheMiddleOfTheRequestOrDropped) {
    const struct {
        std::int64_t roundTrip;  // seconds of the injected clock
        bool set;
        std::int64_t offset;
    } cases[] = {{1, true, 100}, {2, true, 99}, {3, false, 0}, {5, false, 0}};
    for (const auto& c : cases) {
        StatusPeers peers;
        peers.setOther([&c](const PeerRequest&) {
            peertest::setLocalNow(kLocal + c.roundTrip);
            return answer(timeJson(kLocal + 100));
        });
        CNetworkTime::setOffset(0);
        CLocalPeerClient::setPeers({peers.url("/slow")});
        peertest::setLocalNow(kLocal);
        EXPECT_EQ(CLocalPeerClient::syncNetworkTime(), c.set) << c.roundTrip;
        EXPECT_EQ(CLocalPeerClient::getNetworkTimeOffset(), c.offset) << c.roundTrip;  // integer half
    }
    CNetworkTime::setOffset(0);
}

// One configured peer 5 s ahead; a stranger announced its own peer 30 s
// ahead and a slow one (3 s a request) 30 s behind, and a peer list named
// another 30 s ahead. The first estimate follows the configured peer whole;
// the learnt peers never outvote it, sync after sync, not even once a third
// timely one makes them three: while the configured peer answers in time,
// it decides (and the three share one address, so they are one voice).
TEST_F(PeerSyncTest, AStrangersPeersDoNotMoveTheClock) {
    std::atomic<std::int64_t> localNow{kLocal};
    StatusPeers peers;
    peers.setOther([&localNow](const PeerRequest& r) {
        const std::int64_t now = localNow.load();
        if (r.target == "/honest/api/time") return answer(timeJson(now + 5));
        if (r.target == "/slow/api/time") {
            peertest::setLocalNow(now + 3);
            localNow = now + 3;
            return answer(timeJson(now + 3 - 30));
        }
        return answer(timeJson(now + 30));
    });
    CNetworkTime::setOffset(0);
    CLocalPeerClient::setPeers({peers.url("/honest")});
    ASSERT_TRUE(CLocalPeerClient::addPeer(peers.url("/ahead"), false, CLocalPeerClient::peer_origin::announced));
    ASSERT_TRUE(CLocalPeerClient::addPeer(peers.url("/slow"), false, CLocalPeerClient::peer_origin::announced));
    for (int sync = 0; sync < 4; ++sync) {
        peertest::setLocalNow(localNow.load());
        ASSERT_TRUE(CLocalPeerClient::syncNetworkTime());
        EXPECT_EQ(CLocalPeerClient::getNetworkTimeOffset(), 5) << sync;
    }
    ASSERT_TRUE(CLocalPeerClient::addPeer(peers.url("/listed"), false, CLocalPeerClient::peer_origin::peer_list));
    for (int sync = 0; sync < 3; ++sync) {
        peertest::setLocalNow(localNow.load());
        ASSERT_TRUE(CLocalPeerClient::syncNetworkTime());
        EXPECT_EQ(CLocalPeerClient::getNetworkTimeOffset(), 5) << sync;
    }
    CNetworkTime::setOffset(0);
}

// A configured peer 600 s behind: the offset stops at the window's edge, 150
// s, and the log tells the operator once to check the clock, until the
// estimate is within again. "max_time_offset:" widens the window, never
// narrows it. A peer whose own offset lies beyond the window is no sample.
TEST_F(PeerSyncTest, TheOffsetStaysInTheWindowAroundTheLocalClock) {
    std::atomic<std::int64_t> behind{600};
    StatusPeers peers;
    peers.setOther([&behind](const PeerRequest&) { return answer(timeJson(kLocal - behind.load())); });
    CNetworkTime::setOffset(0);
    CLocalPeerClient::setPeers({peers.url("/conf")});
    chaintest::LogTail log;
    for (int sync = 0; sync < 3; ++sync) {
        ASSERT_TRUE(CLocalPeerClient::syncNetworkTime());
        EXPECT_EQ(CLocalPeerClient::getNetworkTimeOffset(), -150);
    }
    const std::string told =
        "Network time: the peers' clock is -600 seconds from the local clock, beyond the 150 seconds the offset may "
        "reach; it is held at -150 seconds. Check the local clock.\n";
    EXPECT_EQ(log.text().find(told), log.text().rfind(told));
    EXPECT_NE(log.text().find(told), std::string::npos) << log.text();
    EXPECT_FALSE(CNetworkTime::isClockHealthy());

    testsupport::spit("settings.dat", "max_time_offset:3600\n");
    EXPECT_EQ(CLocalPeerClient::timeWindowSeconds(), 3600);
    ASSERT_TRUE(CLocalPeerClient::syncNetworkTime());
    EXPECT_EQ(CLocalPeerClient::getNetworkTimeOffset(), -152);
    for (const char* line : {"max_time_offset:60\n", "max_time_offset:x\n", "max_time_offset:-9000\n"}) {
        testsupport::spit("settings.dat", line);
        EXPECT_EQ(CLocalPeerClient::timeWindowSeconds(), 150) << line;
    }
    testsupport::spit("settings.dat", "max_time_offset:999999\n");
    EXPECT_EQ(CLocalPeerClient::timeWindowSeconds(), 86400);
    std::remove("settings.dat");

    // Within the window again, a step at a time; a second time beyond it is
    // told again.
    behind = 145;
    ASSERT_TRUE(CLocalPeerClient::syncNetworkTime());
    EXPECT_EQ(CLocalPeerClient::getNetworkTimeOffset(), -150);
    behind = 600;
    ASSERT_TRUE(CLocalPeerClient::syncNetworkTime());
    EXPECT_EQ(CLocalPeerClient::getNetworkTimeOffset(), -150);
    std::size_t times = 0;
    for (std::size_t at = log.text().find("Check the local clock."); at != std::string::npos;
         at = log.text().find("Check the local clock.", at + 1))
        ++times;
    EXPECT_EQ(times, 2u);

    // A peer that others moved 151 s from its own clock is no sample.
    peers.setOther([](const PeerRequest&) {
        return answer("{\"epoch\":\"" + std::to_string(kLocal + 151) + "\",\"local_epoch\":\"" +
                      std::to_string(kLocal) + "\"}");
    });
    EXPECT_FALSE(CLocalPeerClient::syncNetworkTime());

    CNetworkTime::setOffset(0);
}

// Learnt peers under names that lead to one server are one voice, whatever
// the names: the address an answer came from decides. The names here are
// those the system's hosts file gives loopback, which the registry's own
// rules are told nothing about.
TEST_F(PeerSyncTest, NamesThatLeadToOneServerAreOneVoice) {
    std::vector<std::string> names;
    std::ifstream hosts("/etc/hosts");
    std::string line;
    while (std::getline(hosts, line)) {
        std::istringstream words(line.substr(0, line.find('#')));
        std::string address, name;
        if (!(words >> address) || address.rfind("127.", 0) != 0) continue;
        while (words >> name)
            if (name != "localhost" && name.find("localhost") == std::string::npos) names.push_back(name);
    }
    if (names.size() < 2) GTEST_SKIP() << "the hosts file gives loopback fewer than two names";
    testsupport::ScopedHostsFile none("");
    StatusPeers peers;
    peers.setOther([](const PeerRequest& r) {
        return prefixOf(r.target) == "/conf" ? peertest::notFound() : answer(timeJson(kLocal - 600));
    });
    CNetworkTime::setOffset(0);
    CLocalPeerClient::setPeers({peers.url("/conf")});
    const std::vector<std::string> learnt = {peers.url("/n0"), peers.url("/n1"), peers.url("/n2")};
    for (std::size_t i = 0; i < learnt.size(); ++i) {
        std::string url = learnt[i];
        if (i < 2) url.replace(url.find("127.0.0.1"), 9, names[i]);
        ASSERT_TRUE(CLocalPeerClient::addPeer(url, false, CLocalPeerClient::peer_origin::peer_list)) << url;
    }
    EXPECT_FALSE(CLocalPeerClient::syncNetworkTime());
    EXPECT_EQ(CLocalPeerClient::getNetworkTimeOffset(), 0);
    EXPECT_EQ(peers.peer().lines().size(), 4u);  // every one was asked
}

TEST_F(PeerSyncTest, SkippedPeersAreNotAskedTheTime) {
    StatusPeers peers;
    peers.setOther([](const PeerRequest&) { return answer(timeJson(kLocal + 9)); });
    CLocalPeerClient::setPeers({peers.url("/conf")});
    ASSERT_TRUE(CLocalPeerClient::addPeer(peers.url("/low"), false));
    for (int i = 0; i < 6; ++i) {
        CLocalPeerClient::notePeerFailure(peers.url("/low"), "x");   // -48: skipped
        CLocalPeerClient::notePeerFailure(peers.url("/conf"), "x");  // configured: never skipped
    }
    ASSERT_TRUE(CLocalPeerClient::syncNetworkTime());
    EXPECT_EQ(peers.peer().lines(), std::vector<std::string>{"GET /conf/api/time"});
    CNetworkTime::setOffset(0);
}

TEST_F(PeerSyncTest, Discovery) {
    const std::vector<Block> chain = peertest::validChain(2);
    StatusPeers peers;
    const std::string good = statusJson(chain[0].number, chain[0].hash, chain[1].number, chain[1].hash);
    peers.set("/new1", good);
    peers.set("/new2", good);
    const std::string self = peers.url("/self");
    // The first peer lists itself, a known peer, this node, a new peer twice,
    // one that does not answer twice, a URL with a blank and another scheme.
    std::string list = "{\"self_url\":\"" + peers.url("/a") + "\",\"peers\":[";
    for (const std::string& u : {peers.url("/a"), peers.url("/b/"), self, peers.url("/new1"), peers.url("/new1"),
                                 peers.url("/dead"), peers.url("/dead"), peers.url("/x y"), std::string("ftp://z")})
        list += "{\"url\":\"" + u + "\"},";
    list += "{\"url\":\"" + peers.url("/new2") + "\"}]}";
    peers.setOther([list](const PeerRequest& r) {
        if (r.target == "/a/api/peers") return answer(list);
        return peertest::notFound();
    });
    CLocalPeerClient::setAdvertisedPeer(self);
    CLocalPeerClient::setPeers({peers.url("/a"), peers.url("/b")});
    CLocalPeerClient::discoverPeers();
    EXPECT_EQ(peers.peer().lines(),
              (std::vector<std::string>{"GET /a/api/peers", "GET /new1/api/status", "GET /dead/api/status",
                                        "GET /dead/api/status", "GET /new2/api/status", "GET /b/api/peers"}));
    EXPECT_EQ(CLocalPeerClient::getPeers(),
              (std::vector<std::string>{peers.url("/a"), peers.url("/b"), peers.url("/new1"), peers.url("/new2")}));
    EXPECT_EQ(entry(peers.url("/a")).score, 3);
    EXPECT_EQ(entry(peers.url("/b")).last_error, "empty peers response");
    EXPECT_EQ(entry(peers.url("/new1")).score, 10);
    EXPECT_EQ(entry(peers.url("/new1")).origin, CLocalPeerClient::peer_origin::peer_list);
    EXPECT_EQ(cacheText(), peers.url("/new1") + "\t" + std::to_string(peertest::localNowForTest()) +
                               "\t0\t10\tpeer_list\n" + peers.url("/new2") + "\t" +
                               std::to_string(peertest::localNowForTest()) + "\t0\t10\tpeer_list\n");
}

TEST_F(PeerSyncTest, OneAnswerProbesAtMost32NewPeers) {
    StatusPeers peers;
    std::string list = "{\"peers\":[";
    for (int i = 0; i < 40; ++i) list += "{\"url\":\"" + peers.url("/n" + std::to_string(i)) + "\"},";
    list += "]}";
    peers.setOther(
        [list](const PeerRequest& r) { return r.target == "/a/api/peers" ? answer(list) : peertest::notFound(); });
    CLocalPeerClient::setPeers({peers.url("/a")});
    CLocalPeerClient::discoverPeers();
    EXPECT_EQ(peers.peer().lines().size(), 1u + 32);
    EXPECT_EQ(peers.peer().lines().back(), "GET /n31/api/status");
}

TEST_F(PeerSyncTest, Announce) {
    StatusPeers peers;
    peers.setOther([](const PeerRequest& r) {
        const std::string p = prefixOf(r.target);
        if (p == "/ok" && r.method == "POST")
            return answer("{\"status\":\"ok\",\"message\":\"Peer announced and verified.\"}");
        if (p == "/known" && r.method == "GET")
            return answer("{\"status\":\"known\",\"message\":\"Peer is already known.\"}");
        if (p == "/no") return answer("{\"status\":\"error\",\"message\":\"Peer could not be verified.\"}", 400);
        return peertest::notFound();
    });
    const std::string self = "http://self.example:8080/node";
    CLocalPeerClient::setPeers({peers.url("/ok"), peers.url("/known"), peers.url("/no"), peers.url("/silent")});
    CLocalPeerClient::announceToPeers();  // no advertised URL: nothing
    EXPECT_TRUE(peers.peer().lines().empty());

    CLocalPeerClient::setAdvertisedPeer(self + "/");
    ASSERT_TRUE(CLocalPeerClient::addPeer(peers.url("/low"), false));
    for (int i = 0; i < 6; ++i) CLocalPeerClient::notePeerFailure(peers.url("/low"), "x");
    CLocalPeerClient::announceToPeers();
    const std::vector<PeerRequest> sent = peers.peer().requests();
    const std::string get = "/api/peers/announce?url=" + CPeerFetch::urlEncode(self);
    std::vector<std::string> lines;
    for (const PeerRequest& r : sent) {
        lines.push_back(r.line());
        if (r.method == "POST") {
            EXPECT_EQ(r.body, "{\"url\":\"" + self + "\"}");
        }
    }
    // In the order of the gossip choice (all scores 0: registry order); the
    // skipped peer is left out.
    EXPECT_EQ(lines, (std::vector<std::string>{"POST /ok/api/peers/announce", "POST /known/api/peers/announce",
                                               "GET /known" + get, "POST /no/api/peers/announce", "GET /no" + get,
                                               "POST /silent/api/peers/announce", "GET /silent" + get}));
    EXPECT_EQ(entry(peers.url("/ok")).score, 3);
    EXPECT_EQ(entry(peers.url("/known")).score, 3);
    EXPECT_EQ(entry(peers.url("/no")).last_error, "{\"status\":\"error\",\"message\":\"Peer could not be verified.\"}");
    EXPECT_EQ(entry(peers.url("/silent")).last_error, "peer announce failed");
}

// Twenty peers that all serve one chain; each prefix is one peer.
class CyclePeers {
public:
    explicit CyclePeers(const std::vector<Block>& chain) : peer_([this](const PeerRequest& r) { return serve(r); }) {
        script_.chain = chain;
        script_.submit = [](const std::string&) { return answer("{\"status\":\"accepted\"}", 202); };
    }
    std::string url(int i) const { return peer_.url("/p" + std::to_string(i)); }
    void setKey(int i, const std::string& key) {
        std::lock_guard<std::mutex> lock(mutex_);
        keys_["/p" + std::to_string(i)] = key;
    }
    // The peers that got a block submission, in the order of their first one.
    std::vector<std::string> pushedTo() const {
        std::vector<std::string> out;
        for (const PeerRequest& r : peer_.requests())
            if (r.line().find("/api/blocks/submit") != std::string::npos) {
                const std::string p = prefixOf(r.target);
                if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
            }
        return out;
    }
    std::size_t count(const std::string& part) const {
        std::size_t n = 0;
        for (const std::string& line : peer_.lines()) n += line.find(part) != std::string::npos;
        return n;
    }
    ScriptedPeer& peer() { return peer_; }

private:
    PeerAnswer serve(const PeerRequest& r) {
        const std::string p = prefixOf(r.target);
        const std::string path = r.pathAfter(p);
        if (path == "/api/time") return answer(timeJson(peertest::localNowForTest()));
        if (path == "/api/peers") return answer("{\"peers\":[]}");
        if (path == "/api/peers/announce") return answer("{\"status\":\"ok\"}");
        ChainScript script = script_;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto it = keys_.find(p);
            if (it != keys_.end()) script.publicKey = it->second;
        }
        script.prefix = p;
        return script(r);
    }
    std::mutex mutex_;
    std::map<std::string, std::string> keys_;
    ChainScript script_;
    ScriptedPeer peer_;
};

TEST_F(PeerSyncTest, ACycleVisitsTwelvePeersTheNextCreatorsFirst) {
    const std::vector<Block> chain = peertest::validChain(3);
    peertest::storeChain(chain);
    // One block behind ours, so that the push to each offers our last block.
    CyclePeers peers({chain[0], chain[1]});
    std::vector<std::string> urls;
    for (int i = 0; i < 20; ++i) urls.push_back(peers.url(i));
    CLocalPeerClient::setPeers(urls);
    // Peer 0 is the next creators' node, with a low (but not skipped) score;
    // peer i has 3i points.
    peers.setKey(0, chaintest::testKey(0).pub);
    CLocalPeerClient::getPeerLatestBlockId(peers.url(0));
    for (int f = 0; f < 5; ++f) CLocalPeerClient::notePeerFailure(peers.url(0), "x");
    for (int i = 1; i < 20; ++i)
        for (int k = 0; k < i; ++k) CLocalPeerClient::notePeerSuccess(peers.url(i));
    // A skipped peer that is not configured, a server of its own.
    const std::string low = peertest::ScriptedPeer::urlOn(peers.peer().addPort(), "/low");
    ASSERT_TRUE(CLocalPeerClient::addPeer(low, false));
    for (int f = 0; f < 6; ++f) CLocalPeerClient::notePeerFailure(low, "x");
    peers.peer().clearRequests();

    std::int64_t lastAnnounce = 0;
    CLocalPeerClient::syncCycle(lastAnnounce);
    std::vector<std::string> expected = {"/p0"};
    for (int i = 19; i >= 9; --i) expected.push_back("/p" + std::to_string(i));
    EXPECT_EQ(peers.pushedTo(), expected);
    EXPECT_EQ(peers.count("/low/"), 0u);
    EXPECT_EQ(peers.count("/api/time"), 20u);
    // Discovery asks the best 8 for their lists.
    std::set<std::string> asked;
    for (const std::string& line : peers.peer().lines())
        if (line.size() > 10 && line.compare(line.size() - 10, 10, "/api/peers") == 0) asked.insert(line);
    std::set<std::string> best8;
    for (int i = 19; i >= 12; --i) best8.insert("GET /p" + std::to_string(i) + "/api/peers");
    EXPECT_EQ(asked, best8);
    // No advertised URL: no announce, but the time of this cycle is kept.
    EXPECT_EQ(peers.count("/api/peers/announce"), 0u);
    EXPECT_EQ(lastAnnounce, peertest::localNowForTest());
}

TEST_F(PeerSyncTest, AnnouncesOnceAMinute) {
    CyclePeers peers({});
    CLocalPeerClient::setPeers({peers.url(0)});
    CLocalPeerClient::setAdvertisedPeer("http://self.example");
    std::int64_t lastAnnounce = 0;
    CLocalPeerClient::syncCycle(lastAnnounce);
    EXPECT_EQ(peers.count("/api/peers/announce"), 1u);
    EXPECT_EQ(lastAnnounce, kLocal);
    peertest::setLocalNow(kLocal + 59);
    CLocalPeerClient::syncCycle(lastAnnounce);
    EXPECT_EQ(peers.count("/api/peers/announce"), 1u);
    peertest::setLocalNow(kLocal + 60);
    CLocalPeerClient::syncCycle(lastAnnounce);
    EXPECT_EQ(peers.count("/api/peers/announce"), 2u);
    EXPECT_EQ(lastAnnounce, kLocal + 60);
}

TEST_F(PeerSyncTest, ANodeBehindPullsCallAfterCallOffersNothingBackAndPausesOnceItHoldsTheTip) {
    using std::chrono::milliseconds;
    using testsupport::pollUntil;
    // 12,000 blocks after the genesis: three pull calls of at most 5,000.
    ChainScript script;
    script.chain = peertest::validChain(12001);
    script.submit = [](const std::string&) { return answer("{\"status\":\"accepted\"}", 202); };
    ScriptedPeer peer(script);
    CLocalPeerClient::setPeers({peer.url()});
    auto cycles = [&peer] {  // each cycle asks the time first
        std::size_t n = 0;
        for (const std::string& line : peer.lines()) n += line == "GET /api/time" ? 1 : 0;
        return n;
    };
    const std::uint64_t before = CLocalPeerClient::syncPausesBegun();
    auto pauses = [before] { return CLocalPeerClient::syncPausesBegun() - before; };
    auto thread = std::async(std::launch::async, [] { CLocalPeerClient::syncThread(0, nullptr); });
    const std::int64_t tip = script.chain.back().number;
    ASSERT_TRUE(pollUntil([&] { return CBlockDB().getLatestBlockId() == tip; }, milliseconds(240000)));
    // No pause between the calls, nor after the call that reached the tip:
    // the pause begins after the cycle that follows it and stores nothing.
    EXPECT_LE(pauses(), 1u);
    ASSERT_TRUE(pollUntil([&] { return pauses() >= 1; }, milliseconds(60000)));
    EXPECT_EQ(cycles(), 4u);
    // Holding the tip, every later cycle stores nothing and pauses again.
    ASSERT_TRUE(pollUntil([&] { return pauses() >= 2; }, milliseconds(60000)));
    EXPECT_EQ(cycles(), 5u);
    // Every block came from the peer: none was offered back to it.
    const std::vector<std::string> lines = peer.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.rfind("POST /api/blocks/submit", 0) == 0; }),
              0);
    CLocalPeerClient::stop();
    ASSERT_EQ(thread.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST_F(PeerSyncTest, StopEndsTheThreadInItsPause) {
    CyclePeers peers({});
    CLocalPeerClient::setPeers({peers.url(0)});
    auto thread = std::async(std::launch::async, [] { CLocalPeerClient::syncThread(0, nullptr); });
    // The first cycle asks the time, then the peer list; then the thread pauses.
    ASSERT_TRUE(peers.peer().waitForRequests(2, 5000));
    const auto start = std::chrono::steady_clock::now();
    CLocalPeerClient::stop();
    ASSERT_EQ(thread.wait_for(std::chrono::milliseconds(1500)), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    CNetworkTime::setOffset(0);
}

}  // namespace
