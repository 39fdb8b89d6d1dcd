/*
 * Gives the peer client's tests a known starting state, valid chains and scripted peers.
 * PeerClientTest sets the client's process-wide settings before each test and resets them after
 * it, with a clock that moves only through setLocalNow. validChain and validChild build blocks
 * without storing them, so a test can have a peer serve them or pass them to storeChain.
 * StatusPeers answers requests from bodies and a script that tests may change while it serves, all
 * under one mutex.
 */
#include "support/peerfixture.h"

#include <atomic>

#include "chain/store/blockdb.h"
#include "ledger/networktime.h"
#include "net/peercache.h"
#include "net/peerfetch.h"
#include "net/peerhttp.h"
#include "support/workdir.h"

namespace peertest {

namespace {

// Atomic, so that a test can move the clock while another thread reads it through injectedClock.
std::atomic<std::int64_t> g_localNow{1700000000};

std::int64_t injectedClock() { return g_localNow.load(); }

}  // namespace

void setLocalNow(std::int64_t seconds) { g_localNow = seconds; }

std::int64_t localNowForTest() { return g_localNow.load(); }

void PeerClientTest::SetUp() {
    PinnedClockTest::SetUp();
    CPeerFetch::initialize();
    setLocalNow(1700000000);
    CLocalPeerClient::setLocalClock(injectedClock);
    CLocalPeerClient::setAdvertisedPeer("");
    CLocalPeerClient::setListeningPort(0);
    CLocalPeerClient::setPeers({});
}

void PeerClientTest::TearDown() {
    // The client is stopped before its settings are reset, and the base fixture goes last, the
    // reverse of SetUp.
    CLocalPeerClient::stop();
    CLocalPeerClient::setPeers({});
    CLocalPeerClient::setAdvertisedPeer("");
    CLocalPeerClient::setListeningPort(0);
    CLocalPeerClient::setLocalClock(nullptr);
    CLocalPeerClient::setPullDeadlineMs(0);
    CPeerHttp::resetLimits();
    PinnedClockTest::TearDown();
}

Status PeerClientTest::entry(const std::string& url) {
    for (const Status& s : CLocalPeerClient::getPeerStatuses(false))
        if (s.url == url) return s;
    return CLocalPeerClient::emptyPeerStatus("");
}

std::string PeerClientTest::cacheText() { return testsupport::slurp(CPeerCache::path()); }

std::vector<chaintest::Block> validChain(std::size_t count, std::int64_t below) {
    chaintest::ValidChain maker;
    // With current slot 1000, below 5 and count 3 the start is 993, giving blocks 993, 994 and
    // 995. The genesis is added unconditionally, so a count of 0 still gives one block.
    const std::int64_t start = CNetworkTime::currentSlot() - below - static_cast<std::int64_t>(count) + 1;
    std::vector<chaintest::Block> chain;
    chain.push_back(maker.makeGenesis(start));
    while (chain.size() < count) chain.push_back(validChild(chain.back(), chain.back().number + 1));
    return chain;
}

chaintest::Block validChild(const chaintest::Block& parent, std::int64_t number, int salt) {
    const chaintest::TestKey& creator = chaintest::testKey(0);
    // The last argument sets siblings apart: number 100 gives 1500 with salt 0 and 1501 with salt
    // 1.
    const chaintest::Record reward =
        chaintest::makeRecord(CFunctions::ISSUE_CURRENCY, creator, creator.pub, 1, 0, 0, number * 15 + salt);
    return chaintest::makeBlock(number, &parent, creator, {reward});
}

void storeChain(const std::vector<chaintest::Block>& blocks) {
    CBlockDB db;
    for (const chaintest::Block& b : blocks) {
        EXPECT_TRUE(db.AddBlock(b)) << "block " << b.number << " refused";
        // -1 means no first block is set yet; a later call that extends the store keeps the one it
        // has.
        if (db.getFirstBlockId() == -1) db.setFirstBlockId(b.number);
    }
    db.rebuildBestChainIndex();
}

StatusPeers::StatusPeers() : peer_([this](const PeerRequest& request) { return answerFor(request); }) {}

std::string StatusPeers::url(const std::string& prefix) const {
    // "/a" and "/a/" share one port, while the URL returned keeps the prefix as it was given.
    std::string key = prefix;
    while (!key.empty() && key.back() == '/') key.pop_back();
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = ports_.find(key);
    if (it == ports_.end()) it = ports_.emplace(key, peer_.addPort()).first;
    return ScriptedPeer::urlOn(it->second, prefix);
}

void StatusPeers::set(const std::string& prefix, const std::string& statusBody) {
    std::lock_guard<std::mutex> lock(mutex_);
    bodies_[prefix] = statusBody;
}

void StatusPeers::setOther(Script other) {
    std::lock_guard<std::mutex> lock(mutex_);
    other_ = std::move(other);
}

PeerAnswer StatusPeers::answerFor(const PeerRequest& request) {
    Script other;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [prefix, body] : bodies_)
            if (request.target == prefix + "/api/status") return answer(body);
        // Copied under the lock but called after its release, so a slow script holds up no other
        // request and may itself call set or url.
        other = other_;
    }
    return other ? other(request) : notFound();
}

}  // namespace peertest
