// The peer registry: start-up from the configured peers and "peers.dat",
// its bounds, the grading of probes against scripted peers, the merging of
// re-probes, success and failure notes, the purge age, the score skip, the
// refusal of this node's own addresses, and the exact cache bytes, all on an
// injected local clock.
#include <gtest/gtest.h>

#include <algorithm>

#include "ledger/filelogger.h"
#include "ledger/networktime.h"
#include "ledger/wallet.h"
#include "support/hostaddress.h"
#include "support/peerfixture.h"
#include "support/workdir.h"

namespace {

using CLocalPeerClient = ::CLocalPeerClient;
using peertest::Status;
using peertest::statusJson;
using peertest::StatusPeers;
using testsupport::spit;

class PeerRegistryTest : public peertest::PeerClientTest {};

TEST_F(PeerRegistryTest, StartUpRegistersConfiguredPeersAndTheCache) {
    spit("peers.dat",
         "http://cached:1\t1699999000\t0\t25\n"
         "http://a\t5\t5\t5\n"                   // a configured peer: refused from the cache
         "http://stale\t0\t1699000000\t-50\n");  // failing for days: purged at once
    CLocalPeerClient::stop();
    CLocalPeerClient::setPeers({"http://a/", "http://a", " http://b\n", "ftp://c", ""});
    EXPECT_TRUE(CLocalPeerClient::isRunning());
    EXPECT_EQ(CLocalPeerClient::getPeers(), (std::vector<std::string>{"http://a", "http://b", "http://cached:1"}));
    const Status cached = entry("http://cached:1");
    EXPECT_EQ(cached.score, 25);
    EXPECT_EQ(cached.last_success_epoch, 1699999000);
    EXPECT_EQ(cached.last_error, "not checked");
    EXPECT_EQ(entry("http://a").score, 0);
    // The purge rewrote the cache; configured peers are never written.
    EXPECT_EQ(cacheText(), "http://cached:1\t1699999000\t0\t25\tcached\n");

    // Without configured peers the cache is not read at all.
    CLocalPeerClient::setPeers({});
    EXPECT_TRUE(CLocalPeerClient::getPeers().empty());
    EXPECT_EQ(cacheText(), "http://cached:1\t1699999000\t0\t25\tcached\n");
}

TEST_F(PeerRegistryTest, AddPeerBounds) {
    CLocalPeerClient::setAdvertisedPeer(" http://self/ ");
    EXPECT_EQ(CLocalPeerClient::getAdvertisedPeer(), "http://self");
    CLocalPeerClient::setPeers({"http://conf1", "http://conf2"});
    EXPECT_FALSE(CLocalPeerClient::addPeer("http://self", true));
    EXPECT_FALSE(CLocalPeerClient::addPeer("http://conf1/", true));
    EXPECT_FALSE(CLocalPeerClient::addPeer("a.example", true));
    EXPECT_FALSE(CLocalPeerClient::addPeer("http://x\"y", true));
    for (int i = 0; i < 62; ++i) EXPECT_TRUE(CLocalPeerClient::addPeer("http://p" + std::to_string(i), false));
    // Configured peers count toward the 64.
    EXPECT_FALSE(CLocalPeerClient::addPeer("http://p62", true));
    EXPECT_EQ(CLocalPeerClient::getPeers().size(), 64u);
    EXPECT_EQ(cacheText(), "");  // nothing saved yet
    CLocalPeerClient::savePeerCache();
    const std::string text = cacheText();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 62);
}

// This node on any address of the machine is no peer: URLs of its own
// listening port through loopback, the unspecified address or a short
// form are refused without a request, from an announce, a list or the
// cache; the same server counts as a peer once it is not the node's port.
TEST_F(PeerRegistryTest, ThisNodeOnAnyOfItsAddressesIsNoPeer) {
    StatusPeers peers;
    peers.set("/good", statusJson(10, "g", 20, "t"));
    const std::string good = peers.url("/good");
    const std::size_t portAt = std::string("http://127.0.0.1:").size();
    const std::string port = good.substr(portAt, good.find('/', portAt) - portAt);
    const std::vector<std::string> own = {peers.url("/good"), "http://localhost:" + port + "/x", "http://127.1:" + port,
                                          "http://0.0.0.0:" + port, "http://[::1]:" + port};
    std::string cache;
    for (const std::string& url : own) cache += url + "\t1\t0\t10\tannounced\n";
    spit("peers.dat", cache);
    CLocalPeerClient::setListeningPort(std::stoi(port));
    CLocalPeerClient::setPeers({"http://conf"});
    EXPECT_EQ(CLocalPeerClient::getPeers(), std::vector<std::string>{"http://conf"});
    for (const std::string& url : own) {
        EXPECT_TRUE(CLocalPeerClient::isOwnUrl(url)) << url;
        EXPECT_FALSE(CLocalPeerClient::addPeer(url, true)) << url;
        EXPECT_FALSE(CLocalPeerClient::addVerifiedPeer(url, true, CLocalPeerClient::peer_origin::peer_list)) << url;
    }
    EXPECT_TRUE(peers.peer().lines().empty());
    EXPECT_FALSE(CLocalPeerClient::isOwnUrl("http://127.0.0.1:1"));

    CLocalPeerClient::setListeningPort(0);
    EXPECT_TRUE(CLocalPeerClient::addVerifiedPeer(peers.url("/good"), true));
}

// A scripted server that answers "/api/status" under any path as a peer on
// this chain whose node has the key; "/api/peers" with the list.
peertest::Script serverOf(const std::string& key, const std::string& list = "") {
    return [key, list](const peertest::PeerRequest& r) {
        const std::string target = r.target;
        if (!list.empty() && target == "/api/peers") return peertest::answer(list);
        if (target.size() >= 11 && target.compare(target.size() - 11, 11, "/api/status") == 0)
            return peertest::answer(statusJson(10, "g", 20, "t", 1, 2, "yes", key));
        return peertest::notFound();
    };
}

std::string onPort(unsigned short port, const std::string& host, const std::string& path = "") {
    return "http://" + host + ":" + std::to_string(port) + path;
}

// One stranger's server under every spelling of its address and 24 paths,
// this node under its own, a server that answers with this node's key, and
// more servers at one address than one address may hold: from one peer's
// list and from "peers.dat" alike, the registry keeps one entry per server
// (the first spelling), none for this node, four learnt ones per address,
// and the aliases cost no probe. (A server that announces itself under this
// node's key is taken at its word, as one the operator names is.)
TEST_F(PeerRegistryTest, OneEntryPerServerAndNoneForThisNode) {
    const std::string iface = testsupport::interfaceAddress();
    testsupport::ScopedHostsFile hosts("127.0.0.1 localhost\n127.0.1.1 thishost thishost.example\n" +
                                       (iface.empty() ? std::string() : iface + " ifacename\n"));
    const chaintest::TestKey self = chaintest::testKey(3);
    ASSERT_TRUE(CWallet::write(self.priv, self.pub));
    peertest::ScriptedPeer stranger(serverOf("03STRANGER")), mirror(serverOf(self.pub)), node(serverOf(self.pub));
    std::vector<std::unique_ptr<peertest::ScriptedPeer>> others;
    for (int i = 0; i < 5; ++i)
        others.push_back(std::make_unique<peertest::ScriptedPeer>(serverOf("03OTHER" + std::to_string(i))));
    const unsigned short s = stranger.port(), own = node.port();

    std::vector<std::string> spellings;
    for (int i = 1; i <= 24; ++i) spellings.push_back(onPort(s, "127.0.0.1", "/a" + std::to_string(i)));
    for (const char* host :
         {"127.1", "0x7f000001", "2130706433", "017700000001", "0", "0.0.0.0", "LocalHost", "localhost.",
          "[::ffff:127.0.0.1]", "[::ffff:7f00:1]", "[::1]", "thishost", "THISHOST.example."})
        spellings.push_back(onPort(s, host, "/b"));
    if (!iface.empty()) spellings.push_back(onPort(s, iface));
    if (!iface.empty()) spellings.push_back(onPort(s, "ifacename"));
    std::vector<std::string> ownSpellings;
    for (const char* host : {"127.0.0.1", "localhost", "thishost", "127.1", "[::ffff:127.0.0.1]", "0"})
        ownSpellings.push_back(onPort(own, host, "/x"));
    if (!iface.empty()) ownSpellings.push_back(onPort(own, "ifacename"));

    std::vector<std::string> listed = spellings;
    listed.insert(listed.end(), ownSpellings.begin(), ownSpellings.end());
    listed.push_back(mirror.url());
    for (const auto& other : others) listed.push_back(other->url("/p"));
    std::string list = "{\"peers\":[";
    for (std::size_t i = 0; i < listed.size(); ++i)
        list += (i ? "," : "") + std::string("{\"url\":\"") + listed[i] + "\"}";
    list += "]}";
    peertest::ScriptedPeer lister(serverOf("03LISTER", list));

    CLocalPeerClient::setListeningPort(own);
    CLocalPeerClient::setPeers({lister.url()});
    // One answer probes a bounded number of its URLs; a few cycles read it all.
    for (int cycle = 0; cycle < 3; ++cycle) CLocalPeerClient::discoverPeers();
    const std::vector<std::string> expected = {lister.url(), stranger.url("/a1"), others[0]->url("/p"),
                                               others[1]->url("/p"), others[2]->url("/p")};
    EXPECT_EQ(CLocalPeerClient::getPeers(), expected);
    auto probes = [](const peertest::ScriptedPeer& server) {
        std::size_t count = 0;
        for (const std::string& line : server.lines()) count += line.find("/api/status") != std::string::npos;
        return count;
    };
    EXPECT_EQ(probes(stranger), 1u);    // the aliases cost no probe
    EXPECT_GE(probes(mirror), 1u);      // probed, and found to be this node
    EXPECT_TRUE(node.lines().empty());  // this node's port is known without asking
    for (const std::string& url : spellings) EXPECT_FALSE(CLocalPeerClient::addPeer(url, false)) << url;
    for (const std::string& url : ownSpellings) EXPECT_TRUE(CLocalPeerClient::isOwnUrl(url)) << url;

    // "peers.dat" by the same rules; the file is rewritten without what they
    // refuse. An entry cached without a probe that turns out to be this node
    // is dropped at its first probe.
    std::string cache;
    for (const std::string& url : listed) cache += url + "\t1\t0\t10\tpeer_list\n";
    spit("peers.dat", cache);
    CLocalPeerClient::setPeers({lister.url()});
    EXPECT_EQ(CLocalPeerClient::getPeers(), (std::vector<std::string>{lister.url(), stranger.url("/a1"), mirror.url(),
                                                                      others[0]->url("/p"), others[1]->url("/p")}));
    EXPECT_EQ(cacheText(), stranger.url("/a1") + "\t1\t0\t10\tpeer_list\n" + mirror.url() + "\t1\t0\t10\tpeer_list\n" +
                               others[0]->url("/p") + "\t1\t0\t10\tpeer_list\n" + others[1]->url("/p") +
                               "\t1\t0\t10\tpeer_list\n");
    EXPECT_EQ(CLocalPeerClient::getPeerLatestBlockId(mirror.url()), 20);
    EXPECT_EQ(CLocalPeerClient::getPeers(), (std::vector<std::string>{lister.url(), stranger.url("/a1"),
                                                                      others[0]->url("/p"), others[1]->url("/p")}));
    CLocalPeerClient::setListeningPort(0);
}

// A cached URL that is no plain origin (an older node's file may hold an
// escape) is dropped with one log line and written out of the file.
TEST_F(PeerRegistryTest, CachedUrlsThatAreNoPlainOriginAreDropped) {
    spit("peers.dat",
         "http://127.0.0.1:9/api/wallet/send%3Frecipient%3Dx\t1\t0\t10\tannounced\n"
         "http://kept\t1\t0\t10\tannounced\n");
    CLocalPeerClient::setPeers({"http://conf"});
    EXPECT_EQ(CLocalPeerClient::getPeers(), (std::vector<std::string>{"http://conf", "http://kept"}));
    EXPECT_EQ(cacheText(), "http://kept\t1\t0\t10\tannounced\n");
    const std::string log = testsupport::slurp(CFileLogger::currentLogFileName());
    EXPECT_EQ(log,
              "Peer cache: dropped \"http://127.0.0.1:9/api/wallet/send%3Frecipient%3Dx\", which is not a plain peer "
              "URL.\n");
}

TEST_F(PeerRegistryTest, ProbesAreGradedFromTheStatus) {
    StatusPeers peers;
    const std::int64_t slot = now;  // the pinned current slot
    const struct {
        std::string name;
        std::string status;  // empty: no answer
        int score;
        const char* error;
        bool reachable, genesis, rules;
    } cases[] = {
        {"/silent", "", -5, "empty status response", false, false, false},
        {"/good", statusJson(10, "g", 20, "t"), 10, "", true, true, true},
        {"/notip", statusJson(10, "g", -1, "", 9, 9, "no"), -5, "missing latest block", false, false, false},
        {"/nomember", "{\"status\":\"ok\",\"protocol_version\":\"1\",\"consensus_rules_version\":\"2\"}", -5,
         "missing latest block", false, false, true},
        {"/othergenesis", statusJson(10, "g", 20, "t", 1, 2, "no"), -20, "genesis mismatch", true, false, true},
        {"/blankyes",
         "{\"latest_block_id\":\"20\",\"protocol_version\":\"1\",\"consensus_rules_version\":\"2\","
         "\"genesis_match\": \"yes\"}",
         -20, "genesis mismatch", true, false, true},
        {"/rules3", statusJson(10, "g", 20, "t", 1, 3), -100, "consensus rules mismatch", true, true, false},
        {"/atclock", statusJson(10, "g", slot + 2, "t"), 10, "", true, true, true},
        {"/beyondclock", statusJson(10, "g", slot + 3, "t"), -5, "latest block beyond the current slot", false, true,
         true},
        {"/huge", statusJson(10, "g", INT64_MAX, "t"), -5, "latest block beyond the current slot", false, true, true},
    };
    for (const auto& c : cases)
        if (!c.status.empty()) peers.set(c.name, c.status);
    for (const auto& c : cases) {
        const Status s = CLocalPeerClient::statusFromPeer(peers.url(c.name));
        EXPECT_EQ(s.score, c.score) << c.name;
        EXPECT_EQ(s.last_error, c.error) << c.name;
        EXPECT_EQ(s.reachable, c.reachable) << c.name;
        EXPECT_EQ(s.genesis_match, c.genesis) << c.name;
        EXPECT_EQ(s.rules_compatible, c.rules) << c.name;
        const bool answered = !c.status.empty();
        EXPECT_EQ(s.last_checked_epoch, answered ? 1700000000 : 0) << c.name;
        EXPECT_EQ(s.first_failure_epoch, c.score == 10 ? 0 : 1700000000) << c.name;
        EXPECT_EQ(s.last_success_epoch, c.score == 10 ? 1700000000 : 0) << c.name;
        EXPECT_EQ(s.success_count + s.failure_count, 0u) << c.name;
        if (!c.reachable) {
            EXPECT_EQ(s.latest_block_id, -1) << c.name;
        }
    }
    const Status good = CLocalPeerClient::statusFromPeer(peers.url("/good"));
    EXPECT_EQ(good.first_block_id, 10);
    EXPECT_EQ(good.first_block_hash, "g");
    EXPECT_EQ(good.latest_block_id, 20);
    EXPECT_EQ(good.latest_block_hash, "t");
    // A probe never touches the registry.
    EXPECT_TRUE(CLocalPeerClient::getPeers().empty());
    EXPECT_TRUE(CLocalPeerClient::addPeer(peers.url("/good"), false));  // no entry was made

    // With an expected genesis the peer's own verdict is not enough.
    chaintest::writeConfigFile("genesis_block=10\ngenesis_hash=g\n");
    EXPECT_TRUE(CLocalPeerClient::statusFromPeer(peers.url("/good")).genesis_match);
    peers.set("/liar", statusJson(11, "g", 20, "t"));
    const Status liar = CLocalPeerClient::statusFromPeer(peers.url("/liar"));
    EXPECT_FALSE(liar.genesis_match);
    EXPECT_EQ(liar.score, -20);
}

// A network clock that peers moved 90 s back (six slots) does not make an
// honest peer, whose tip lies a slot past the local clock's, unreachable:
// only a tip past both clocks is one that cannot exist.
TEST_F(PeerRegistryTest, TipsAreJudgedByAClockNoPeerCanMoveBack) {
    CNetworkTime::setOffset(CNetworkTime::getOffset() - 90);
    const std::int64_t localSlot = CNetworkTime::getLocalEpoch() / CNetworkTime::SLOT_SECONDS;
    ASSERT_LE(CNetworkTime::currentSlot() + 5, localSlot);
    StatusPeers peers;
    peers.set("/honest", statusJson(10, "g", localSlot + 1, "t"));
    peers.set("/future", statusJson(10, "g", localSlot + 3, "t"));
    const Status honest = CLocalPeerClient::statusFromPeer(peers.url("/honest"));
    EXPECT_TRUE(honest.reachable);
    EXPECT_EQ(honest.latest_block_id, localSlot + 1);
    EXPECT_EQ(honest.score, 10);
    const Status future = CLocalPeerClient::statusFromPeer(peers.url("/future"));
    EXPECT_FALSE(future.reachable);
    EXPECT_EQ(future.last_error, "latest block beyond the current slot");
}

TEST_F(PeerRegistryTest, MergingReProbes) {
    Status good = CLocalPeerClient::emptyPeerStatus("http://p");
    good.reachable = good.genesis_match = good.rules_compatible = true;
    good.latest_block_id = 50;
    good.last_success_epoch = 1700000500;
    good.last_checked_epoch = 1700000500;
    good.answered = true;
    good.last_error.clear();
    // An answer without a tip.
    Status bad = CLocalPeerClient::emptyPeerStatus("http://p");
    bad.first_failure_epoch = 1700000600;
    bad.last_checked_epoch = 1700000600;
    bad.answered = true;
    bad.last_error.clear();

    const struct {
        int oldScore;
        std::int64_t oldFirstFailure;
        const Status* probe;
        int score;
        std::int64_t firstFailure;
        const char* error;
    } cases[] = {
        {95, 1699990000, &good, 100, 0, ""},
        {-90, 1699990000, &bad, -100, 1699990000, "peer check failed"},
        {0, 0, &bad, -15, 1700000600, "peer check failed"},
        {-100, 0, &good, -90, 0, ""},
    };
    for (const auto& c : cases) {
        Status e = CLocalPeerClient::emptyPeerStatus("http://p");
        e.score = c.oldScore;
        e.success_count = 4;
        e.failure_count = 2;
        e.last_success_epoch = 1700000000;
        e.first_failure_epoch = c.oldFirstFailure;
        e.latest_block_id = 7;
        CLocalPeerClient::mergePeerStatus(e, *c.probe);
        EXPECT_EQ(e.score, c.score) << c.oldScore;
        EXPECT_EQ(e.first_failure_epoch, c.firstFailure) << c.oldScore;
        EXPECT_EQ(e.last_error, c.error) << c.oldScore;
        const bool wasGood = c.probe == &good;
        EXPECT_EQ(e.success_count, wasGood ? 5u : 4u);
        EXPECT_EQ(e.failure_count, wasGood ? 2u : 3u);
        EXPECT_EQ(e.last_success_epoch, wasGood ? 1700000500 : 1700000000);
        EXPECT_EQ(e.latest_block_id, c.probe->latest_block_id);  // chain fields come from the probe
    }
    // A probe's own reason is kept.
    Status e = CLocalPeerClient::emptyPeerStatus("http://p");
    bad.last_error = "genesis mismatch";
    CLocalPeerClient::mergePeerStatus(e, bad);
    EXPECT_EQ(e.last_error, "genesis mismatch");
}

// A peer that stops answering is unreachable on the network it was last
// seen on: its key, blocks, versions and genesis match stay as they were.
TEST_F(PeerRegistryTest, AProbeWithoutAnswerKeepsTheLastKnownNetwork) {
    StatusPeers peers;
    peers.set("/up", statusJson(10, "g", 20, "t"));
    peertest::setLocalNow(1700000100);
    const Status seen = CLocalPeerClient::statusFromPeer(peers.url("/up"));
    ASSERT_TRUE(seen.reachable && seen.genesis_match && seen.rules_compatible);
    ASSERT_TRUE(CLocalPeerClient::probeAnswered(seen));
    Status e = CLocalPeerClient::emptyPeerStatus(seen.url);
    CLocalPeerClient::mergePeerStatus(e, seen);

    peertest::setLocalNow(1700000200);
    const Status silent = CLocalPeerClient::statusFromPeer("http://127.0.0.1:1");  // nothing listens
    EXPECT_FALSE(CLocalPeerClient::probeAnswered(silent));
    CLocalPeerClient::mergePeerStatus(e, silent);
    EXPECT_FALSE(e.reachable);
    EXPECT_TRUE(e.genesis_match);
    EXPECT_TRUE(e.rules_compatible);
    EXPECT_EQ(e.protocol_version, seen.protocol_version);
    EXPECT_EQ(e.consensus_rules_version, seen.consensus_rules_version);
    EXPECT_EQ(e.first_block_id, 10);
    EXPECT_EQ(e.latest_block_id, 20);
    EXPECT_EQ(e.latest_block_hash, "t");
    EXPECT_EQ(e.last_checked_epoch, 1700000100) << "the last answer's time";
    EXPECT_EQ(e.last_success_epoch, 1700000100);
    EXPECT_EQ(e.first_failure_epoch, 1700000200);
    EXPECT_EQ(e.failure_count, 1u);
    EXPECT_EQ(e.score, 10 - 15);
    EXPECT_EQ(e.last_error, "empty status response");

    // Its next answer is taken whole again.
    peertest::setLocalNow(1700000300);
    CLocalPeerClient::mergePeerStatus(e, CLocalPeerClient::statusFromPeer(peers.url("/up")));
    EXPECT_TRUE(e.reachable);
    EXPECT_EQ(e.first_failure_epoch, 0);
    EXPECT_EQ(e.last_error, "");
}

TEST_F(PeerRegistryTest, NotesAndTheCacheBytes) {
    CLocalPeerClient::setPeers({"http://conf"});
    ASSERT_TRUE(CLocalPeerClient::addPeer("http://d", false));
    peertest::setLocalNow(1700000100);
    CLocalPeerClient::notePeerSuccess("http://d/");
    Status d = entry("http://d");
    EXPECT_EQ(d.success_count, 1u);
    EXPECT_EQ(d.last_checked_epoch, 1700000100);
    EXPECT_EQ(d.last_success_epoch, 1700000100);
    EXPECT_TRUE(d.reachable);
    EXPECT_EQ(d.score, 3);
    EXPECT_EQ(d.last_error, "");
    EXPECT_EQ(cacheText(), "http://d\t1700000100\t0\t3\tannounced\n");

    peertest::setLocalNow(1700000200);
    CLocalPeerClient::notePeerFailure("http://d", "");
    peertest::setLocalNow(1700000300);
    CLocalPeerClient::notePeerFailure("http://d", "boom");
    d = entry("http://d");
    EXPECT_EQ(d.failure_count, 2u);
    EXPECT_EQ(d.first_failure_epoch, 1700000200);  // the start of the run
    EXPECT_EQ(d.last_checked_epoch, 1700000300);
    EXPECT_EQ(d.score, -13);
    EXPECT_EQ(d.last_error, "boom");
    EXPECT_EQ(cacheText(), "http://d\t1700000100\t1700000200\t-13\tannounced\n");

    // A note about an unlisted URL makes an entry, but lists nothing.
    CLocalPeerClient::notePeerFailure("http://unlisted", std::string(100000, 'r'));
    EXPECT_EQ(CLocalPeerClient::getPeers(), (std::vector<std::string>{"http://conf", "http://d"}));
    EXPECT_FALSE(CLocalPeerClient::addPeer("http://unlisted", false));  // it has an entry
    CLocalPeerClient::notePeerFailure("ftp://d", "ignored");
    EXPECT_EQ(entry("http://d").failure_count, 2u);

    // Scores stay within -100 and 100; a long reason is cut.
    for (int i = 0; i < 40; ++i) CLocalPeerClient::notePeerSuccess("http://conf");
    EXPECT_EQ(entry("http://conf").score, 100);
    for (int i = 0; i < 30; ++i) CLocalPeerClient::notePeerFailure("http://conf", std::string(100000, 'r'));
    EXPECT_EQ(entry("http://conf").score, -100);
    EXPECT_EQ(entry("http://conf").last_error.size(), 512u);
    EXPECT_EQ(cacheText(), "http://d\t1700000100\t1700000200\t-13\tannounced\n");
}

TEST_F(PeerRegistryTest, PurgeAge) {
    const std::int64_t now = 1700300000;
    const struct {
        std::string url;
        std::int64_t failingFor;
        std::int64_t lastSuccess;  // relative to now; 0: never
        bool kept;
    } cases[] = {
        {"http://3d1s", 259201, 0, false},
        {"http://3d", 259200, 0, false},
        {"http://3dless1", 259199, 0, true},
        {"http://2d23h", 255600, 0, true},
        {"http://oldsuccess", 300000, -300100, false},
        {"http://successsince", 300000, -100, true},
        {"http://healthy", 0, -100, true},
    };
    std::string cache;
    for (const auto& c : cases)
        cache += c.url + "\t" + std::to_string(c.lastSuccess == 0 ? 0 : now + c.lastSuccess) + "\t" +
                 std::to_string(c.failingFor == 0 ? 0 : now - c.failingFor) + "\t-50\n";
    spit("peers.dat", cache);
    peertest::setLocalNow(now);
    CLocalPeerClient::setPeers({"http://conf"});
    std::vector<std::string> expected = {"http://conf"};
    for (const auto& c : cases)
        if (c.kept) expected.push_back(c.url);
    EXPECT_EQ(CLocalPeerClient::getPeers(), expected);

    // A configured peer is never purged.
    CLocalPeerClient::notePeerFailure("http://conf", "down");
    peertest::setLocalNow(now + 10 * 86400);
    CLocalPeerClient::purgeUnavailablePeers();
    // Nor is one whose last success came after its first failure.
    EXPECT_EQ(CLocalPeerClient::getPeers(),
              (std::vector<std::string>{"http://conf", "http://successsince", "http://healthy"}));
    EXPECT_EQ(cacheText(), "http://successsince\t" + std::to_string(now - 100) + "\t" + std::to_string(now - 300000) +
                               "\t-50\tcached\nhttp://healthy\t" + std::to_string(now - 100) + "\t0\t-50\tcached\n");
}

TEST_F(PeerRegistryTest, ScoreSkip) {
    CLocalPeerClient::setPeers({"http://conf"});
    Status s = CLocalPeerClient::emptyPeerStatus("http://found");
    s.score = -41;
    EXPECT_TRUE(CLocalPeerClient::shouldSkipPeerForScore(s));
    s.score = -40;
    EXPECT_FALSE(CLocalPeerClient::shouldSkipPeerForScore(s));
    s.url = "http://conf/";
    s.score = -100;
    EXPECT_FALSE(CLocalPeerClient::shouldSkipPeerForScore(s));
}

TEST_F(PeerRegistryTest, VerifiedAddsAndRefreshedStatuses) {
    StatusPeers peers;
    peers.set("/good", statusJson(10, "g", 20, "t"));
    peers.set("/other", statusJson(10, "g", 20, "t", 1, 2, "no"));
    CLocalPeerClient::setAdvertisedPeer(peers.url("/self"));
    CLocalPeerClient::setPeers({peers.url("/conf")});

    EXPECT_TRUE(CLocalPeerClient::addVerifiedPeer(peers.url("/good/"), true));
    const Status good = entry(peers.url("/good"));
    EXPECT_EQ(good.score, 10);
    EXPECT_EQ(good.success_count + good.failure_count, 0u);
    EXPECT_EQ(good.last_success_epoch, 1700000000);
    EXPECT_EQ(cacheText(), peers.url("/good") + "\t1700000000\t0\t10\tannounced\n");
    EXPECT_FALSE(CLocalPeerClient::addVerifiedPeer(peers.url("/other"), true));
    EXPECT_TRUE(entry(peers.url("/other")).url.empty());
    peers.peer().clearRequests();
    // Known and own URLs are refused without a request.
    EXPECT_FALSE(CLocalPeerClient::addVerifiedPeer(peers.url("/good"), true));
    EXPECT_FALSE(CLocalPeerClient::addVerifiedPeer(peers.url("/self"), true));
    EXPECT_FALSE(CLocalPeerClient::addVerifiedPeer("gopher://x", true));
    EXPECT_TRUE(peers.peer().lines().empty());

    // A refresh probes every listed peer and merges what it finds.
    peertest::setLocalNow(1700000050);
    const std::vector<Status> statuses = CLocalPeerClient::getPeerStatuses(true);
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0].url, peers.url("/conf"));
    EXPECT_EQ(statuses[0].score, -15);
    EXPECT_EQ(statuses[0].last_error, "empty status response");
    EXPECT_EQ(statuses[1].score, 20);
    EXPECT_EQ(statuses[1].success_count, 1u);
    EXPECT_EQ(cacheText(), peers.url("/good") + "\t1700000050\t0\t20\tannounced\n");
    EXPECT_EQ(peers.peer().lines(), (std::vector<std::string>{"GET /conf/api/status", "GET /good/api/status"}));
}

}  // namespace
