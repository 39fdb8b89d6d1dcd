// The peer registry: the list of peers, their status entries, probes,
// success and failure notes, the purge of dead peers and the cache file.
#include <algorithm>

#include "ledger/networkconfig.h"
#include "ledger/networktime.h"
#include "ledger/wallet.h"
#include "net/localpeerclient.h"
#include "net/peercache.h"
#include "net/peerhost.h"
#include "net/peerhttp.h"
#include "net/peerlimits.h"
#include "net/peerreplies.h"
#include "net/peerurl.h"
#include "net/selfaddress.h"
#include "net/peerpaths.h"

// Keeps the peers this node talks to in two containers that belong together: an ordered list of
// URLs and a map from URL to status, both guarded by registryMutex. A probe builds a status from a
// peer's reply without holding the lock, and the result is then merged into the stored entry under
// it, so a slow peer never blocks readers of the registry. Methods ending in Locked expect the
// caller to hold the mutex. Scores and failure times gathered by merges and notes decide who is
// skipped and who is purged, and the cache file carries them across a restart.
std::atomic<bool> CLocalPeerClient::running{true};
std::atomic<CLocalPeerClient::clock_function> CLocalPeerClient::localClock{nullptr};
CMutex CLocalPeerClient::registryMutex;
std::vector<std::string> CLocalPeerClient::peers;
std::map<std::string, CLocalPeerClient::peer_status> CLocalPeerClient::peerStatuses;
std::set<std::string> CLocalPeerClient::configuredPeers;
std::string CLocalPeerClient::advertisedPeerUrl;
std::atomic<int> CLocalPeerClient::listeningPort{0};
std::map<std::string, std::int64_t> CLocalPeerClient::bestPeerProbeTimes;

namespace {

using Status = CLocalPeerClient::peer_status;

// A peer's reply kept as a failure reason is cut to this many bytes: a
// reason is for people to read, and 64 entries must not hold 40 MiB each.
constexpr std::size_t kMaxReasonBytes = 512;

// An empty reason becomes the fallback, so a failed entry always has some text to show; a reply of
// 600 bytes is kept as its first 512.
std::string reasonText(const std::string& reason, const char* fallback) {
    if (reason.empty()) return fallback;
    return reason.substr(0, kMaxReasonBytes);
}

// Scores saturate instead of running on: 95 raised by 10 gives 100, not 105, so a long good record
// cannot build up credit that takes many failures to wear down. lowerScore does the same at -100.
int raiseScore(int score, int by) { return std::min(peerlimits::score_max, score + by); }
int lowerScore(int score, int by) { return std::max(peerlimits::score_min, score - by); }

// The one test for a usable peer: addVerifiedPeer registers nothing that fails it, and
// mergePeerStatus raises the score only when it holds.
bool isGood(const Status& s) { return s.reachable && s.genesis_match && s.rules_compatible; }

}  // namespace

// ---- This node ----------------------------------------------------------------

bool CLocalPeerClient::namesThisNode(const peer_status& probe, peer_origin origin) {
    // A URL that someone else's list (or the cache of such lists) names
    // and that answers with this node's own key is this node under a name
    // of its own. A server that announced itself is taken at its word, as
    // the operator's peers are.
    if (origin != peer_origin::peer_list && origin != peer_origin::cached) return false;
    // Without the test for an empty key, a reply that names no key would match if this node's own
    // key were empty as well.
    return !probe.public_key.empty() && probe.public_key == CWallet::activePublicKey();
}

bool CLocalPeerClient::isTipBeyondClock(std::int64_t tip) {
    // The later of the network slot and the one before the local clock's:
    // a clock that peers moved back must not make the honest peers' tips
    // look like tips from the future, and so the honest peers unreachable.
    // One slot less, since a clock a few seconds off crosses a slot border
    // a few seconds apart from the network's, where the network's verdict
    // holds.
    const std::int64_t localSlot = CNetworkTime::getLocalEpoch() / CNetworkTime::SLOT_SECONDS;
    // If the network slot is 1000 and the local clock stands in slot 1005, the base is 1004; if
    // the local clock lags behind, the network slot counts.
    const std::int64_t slot = std::max(CNetworkTime::currentSlot(), localSlot - 1);
    return tip > slot + peerlimits::tip_slots_ahead_tolerated;
}

// ---- Clock and transport --------------------------------------------------

void CLocalPeerClient::setLocalClock(clock_function clock) { localClock = clock; }

// Times noted in the registry come from here and are compared only with each other. They follow
// the local clock, not the network time that peers influence; a clock set through setLocalClock
// replaces it.
std::int64_t CLocalPeerClient::localNow() {
    const clock_function clock = localClock.load();
    return clock != nullptr ? clock() : CNetworkTime::getLocalEpoch();
}

// Passing the running flag lets stop() cut short a transfer already under way, which then returns
// an empty string like any other missing answer.
std::string CLocalPeerClient::httpGet(const std::string& url) { return CPeerHttp::get(url, &running); }

std::string CLocalPeerClient::httpPost(const std::string& url, const std::string& body) {
    return CPeerHttp::post(url, body, &running);
}

// ---- Entries ----------------------------------------------------------------

CLocalPeerClient::peer_status CLocalPeerClient::emptyPeerStatus(const std::string& url) {
    peer_status status;
    status.url = url;
    return status;
}

// Asks the peer for its status and judges the reply, touching no registry entry. The call can last
// a whole request time-out, so it must not be made with registryMutex held. The scores set here
// rate this one probe: mergePeerStatus replaces them with the entry's running score, while
// addVerifiedPeer stores the 10 of a good probe as the starting score.
CLocalPeerClient::peer_status CLocalPeerClient::statusFromPeer(const std::string& url) {
    peer_status s = emptyPeerStatus(url);
    const std::int64_t now = localNow();
    // A URL without a canonical form sends no request and ends in the same branch as a silent
    // peer.
    const std::string target = CPeerHost::canonicalUrl(url);
    const std::string body = target.empty() ? std::string() : httpGet(target + peerpaths::status);
    if (body.empty()) {
        s.score = -5;
        s.first_failure_epoch = now;
        s.last_error = "empty status response";
        return s;
    }
    // Any body counts as an answer, even an error page, since the transport does not report the
    // HTTP status. Whether the peer is usable is decided by the fields read below.
    s.answered = true;
    s.first_block_id = CPeerReplies::firstBlockFromStatus(body);
    s.first_block_hash = CPeerReplies::firstBlockHashFromStatus(body);
    s.latest_block_id = CPeerReplies::latestBlockFromStatus(body);
    s.latest_block_hash = CPeerReplies::latestBlockHashFromStatus(body);
    s.public_key = CPeerReplies::publicKeyFromStatus(body);
    s.public_name = CPeerReplies::publicNameFromStatus(body);
    s.protocol_version = CPeerReplies::protocolVersionFromStatus(body);
    s.consensus_rules_version = CPeerReplies::consensusRulesVersionFromStatus(body);
    s.rules_compatible = s.protocol_version == 1 && s.consensus_rules_version == 2;
    // A tip past the current slot cannot exist; believing it would make
    // every node that registers this peer wait for blocks that never come.
    const bool tipBeyondClock = isTipBeyondClock(s.latest_block_id);
    if (tipBeyondClock) {
        // Tip -1 makes the peer unreachable by the test below, and clearing the hash keeps it from
        // being used without its number.
        s.latest_block_id = -1;
        s.latest_block_hash.clear();
    }
    const CNetworkConfig config = CNetworkConfig::current(CNetworkConfig::CONFIG_FILE);
    // Both sides must agree: the local configuration has to accept the peer's first block, and the
    // peer's own reply has to report a match.
    s.genesis_match =
        config.genesisMatches(s.first_block_id, s.first_block_hash) && CPeerReplies::genesisMatchFromStatus(body);
    // Reachable means more than answered: the peer must also name a usable tip. Block number 0 is
    // one.
    s.reachable = s.latest_block_id >= 0;
    s.last_checked_epoch = now;
    // The first failing check names the error, so a peer without a tip is reported as such even if
    // its genesis or rules differ too.
    if (s.latest_block_id < 0) {
        s.score = -5;
        s.first_failure_epoch = now;
        s.last_error = tipBeyondClock ? "latest block beyond the current slot" : "missing latest block";
    } else if (!s.genesis_match) {
        s.score = -20;
        s.first_failure_epoch = now;
        s.last_error = "genesis mismatch";
    } else if (s.rules_compatible) {
        s.score = 10;
        s.first_failure_epoch = 0;
        s.last_success_epoch = now;
        s.last_error.clear();
    } else {
        s.score = -100;
        s.first_failure_epoch = now;
        s.last_error = "consensus rules mismatch";
    }
    return s;
}

bool CLocalPeerClient::probeAnswered(const peer_status& probe) { return probe.answered; }

// Reads the flags left by earlier probes and sends nothing. It walks the list rather than the map,
// since entryLocked can create map entries for URLs that are not in the list.
bool CLocalPeerClient::anyPeerAnswers() {
    CLockGuard lock(registryMutex);
    for (const std::string& url : peers) {
        const auto it = peerStatuses.find(url);
        if (it != peerStatuses.end() && it->second.answered) return true;
    }
    return false;
}

// Folds one probe into a stored entry. The old score, counts, origin and times are saved first
// because a probe that was answered overwrites the whole entry, and they are then put back or
// combined. From a score of 0, three bad probes give -15, -30 and -45, which is below the skip
// limit of -40.
void CLocalPeerClient::mergePeerStatus(peer_status& entry, const peer_status& probe) {
    const int oldScore = entry.score;
    const std::uint32_t oldSuccesses = entry.success_count;
    const std::uint32_t oldFailures = entry.failure_count;
    const std::int64_t oldLastSuccess = entry.last_success_epoch;
    const std::int64_t oldFirstFailure = entry.first_failure_epoch;
    const peer_origin origin = entry.origin;
    if (probeAnswered(probe)) {
        entry = probe;
    } else {
        // A peer that does not answer (down, or its port closed) is shown
        // as unreachable on the network it was last seen on, not as a peer
        // of another network with protocol 0.
        entry.reachable = false;
        entry.answered = false;
        entry.first_failure_epoch = probe.first_failure_epoch;
        entry.last_error = probe.last_error;
    }
    // The origin belongs to the registry: a probe does not know how the URL was learnt.
    entry.origin = origin;
    entry.success_count = oldSuccesses + probe.success_count;
    entry.failure_count = oldFailures + probe.failure_count;
    entry.last_success_epoch = std::max(probe.last_success_epoch, oldLastSuccess);
    if (isGood(probe)) {
        entry.success_count += 1;
        entry.score = raiseScore(oldScore, 10);
        entry.first_failure_epoch = 0;
        // A good probe's own time wins over the larger of the two taken above, so after the clock
        // was set back the entry follows the present clock.
        if (probe.last_success_epoch > 0) entry.last_success_epoch = probe.last_success_epoch;
        entry.last_error.clear();
    } else {
        entry.failure_count += 1;
        entry.score = lowerScore(oldScore, 15);
        // Keeps the start of the failure streak. Taking the new probe's time instead would restart
        // the purge countdown at each failed check.
        if (oldFirstFailure > 0) entry.first_failure_epoch = oldFirstFailure;
        entry.last_error = reasonText(probe.last_error, "peer check failed");
    }
}

// ---- Registry list ------------------------------------------------------------

void CLocalPeerClient::setPeers(const std::vector<std::string>& urls) {
    // Held for the whole rebuild, so no other thread sees a list that is cleared or half filled.
    CLockGuard lock(registryMutex);
    peers.clear();
    peerStatuses.clear();
    configuredPeers.clear();
    bestPeerProbeTimes.clear();
    for (const std::string& given : urls) {
        const std::string url = CPeerHost::canonicalUrl(given);
        // Compared in canonical form, so two spellings of one URL in the settings give a single
        // entry, at the place of the first.
        if (url.empty() || peerStatuses.count(url) != 0) continue;
        peers.push_back(url);
        peerStatuses[url] = emptyPeerStatus(url);
        peerStatuses[url].origin = peer_origin::configured;
        configuredPeers.insert(url);
    }
    // With no URLs given the cache is not read either, and the registry stays empty.
    if (!urls.empty()) {
        // A cached peer keeps the origin its line names. The lines are read
        // by the rules of every addition (one entry per server, not this
        // node, a few per address); lines the cache dropped and lines these
        // rules refuse are written out of the file at once.
        std::size_t dropped = 0;
        for (peer_status cached : CPeerCache::load(CPeerCache::path(), &dropped)) {
            cached.url = CPeerHost::canonicalUrl(cached.url);
            // Nothing is saved during the loop: a write here would replace the file with a list
            // that is only partly loaded.
            if (addPeerLocked(cached.url, false, cached.origin))
                peerStatuses[cached.url] = cached;
            else
                ++dropped;
        }
        if (dropped > 0) saveCacheLocked();
        // Runs after the cached entries are in place, since their restored failure times are what
        // it judges.
        purgeLocked();
    }
    // New peers: their first estimate is taken whole.
    timeEstimated = false;
    // Allows requests again after an earlier stop().
    running = true;
}

void CLocalPeerClient::setAdvertisedPeer(const std::string& url) {
    const std::string normal = CPeerUrl::normalizePeerUrl(url);
    CLockGuard lock(registryMutex);
    advertisedPeerUrl = normal;
}

std::string CLocalPeerClient::getAdvertisedPeer() {
    CLockGuard lock(registryMutex);
    return advertisedPeerUrl;
}

void CLocalPeerClient::setListeningPort(int port) { listeningPort = port; }

bool CLocalPeerClient::isOwnUrl(const std::string& url) {
    const std::string u = CPeerHost::canonicalUrl(url);
    CLockGuard lock(registryMutex);
    return !u.empty() && isOwnUrlLocked(u);
}

bool CLocalPeerClient::isOwnUrlLocked(const std::string& normal) {
    // Any path of the advertised origin, however its host is spelt.
    if (!advertisedPeerUrl.empty() &&
        (advertisedPeerUrl == normal || CPeerHost::originOf(advertisedPeerUrl) == CPeerHost::originOf(normal)))
        return true;
    return CSelfAddress::isListeningUrl(normal, listeningPort.load());
}

std::vector<std::string> CLocalPeerClient::getPeers() {
    CLockGuard lock(registryMutex);
    return peers;
}

// Without refresh, copies the stored entries under one lock. With refresh, probes the peers one
// after another, so ten peers that each use up the 12 s limit take about two minutes. The lock is
// taken only for each merge.
std::vector<CLocalPeerClient::peer_status> CLocalPeerClient::getPeerStatuses(bool refresh) {
    std::vector<peer_status> statuses;
    if (!refresh) {
        CLockGuard lock(registryMutex);
        statuses.reserve(peers.size());
        for (const std::string& url : peers) statuses.push_back(entryLocked(url));
        return statuses;
    }
    const std::vector<std::string> list = getPeers();
    for (const std::string& url : list) {
        const peer_status probe = statusFromPeer(url);
        CLockGuard lock(registryMutex);
        peer_status& entry = entryLocked(url);
        mergePeerStatus(entry, probe);
        statuses.push_back(entry);
    }
    // One write after the walk instead of one for each peer.
    if (!list.empty()) savePeerCache();
    return statuses;
}

// Returns a copy that the caller may read without the lock; later changes to the registry do not
// show in it.
std::map<std::string, CLocalPeerClient::peer_status> CLocalPeerClient::statusesByUrl() {
    CLockGuard lock(registryMutex);
    return peerStatuses;
}

bool CLocalPeerClient::addPeer(const std::string& url, bool save, peer_origin origin) {
    CLockGuard lock(registryMutex);
    return addPeerLocked(url, save, origin);
}

// The single gate for new URLs, which expects the canonical form. With countAddress false the
// limit per address is left out, for callers that only want to know whether a probe is worth
// making.
bool CLocalPeerClient::admissibleLocked(const std::string& u, peer_origin origin, bool countAddress) {
    if (u.empty() || isOwnUrlLocked(u) || peerStatuses.count(u) != 0) return false;
    // This cap comes before the exception for configured peers, so it binds them too when they are
    // added through this gate.
    if (peers.size() >= peerlimits::max_registry_peers) return false;
    // The operator's peers are taken as named; a learnt URL is one more
    // server or nothing.
    if (origin == peer_origin::configured) return true;
    const std::string server = CPeerHost::originOf(u);
    const std::string address = CPeerHost::addressOf(u);
    std::size_t atAddress = 0;
    for (const std::string& held : peers) {
        // Another path on a server already held is not a new peer.
        if (CPeerHost::originOf(held) == server) return false;
        // Configured peers are left out of the count, so the operator's own nodes at an address do
        // not use up its places for learnt ones.
        if (countAddress && configuredPeers.count(held) == 0 && CPeerHost::addressOf(held) == address) ++atAddress;
    }
    // With three learnt peers at the address a fourth is accepted; with four the next is refused.
    return !countAddress || atAddress < peerlimits::max_learnt_peers_per_address;
}

// List and map grow together here. The URL is stored in canonical form, which the other methods
// use as the key for their lookups.
bool CLocalPeerClient::addPeerLocked(const std::string& url, bool save, peer_origin origin) {
    const std::string u = CPeerHost::canonicalUrl(url);
    if (!admissibleLocked(u, origin, true)) return false;
    peers.push_back(u);
    peerStatuses[u] = emptyPeerStatus(u);
    peerStatuses[u].origin = origin;
    if (save) saveCacheLocked();
    return true;
}

// Works in three steps: a cheap check under the lock, the probe without it, then the full check
// again under the lock. The last is needed because another thread may have added the same server
// or filled the registry while the probe ran.
bool CLocalPeerClient::addVerifiedPeer(const std::string& url, bool save, peer_origin origin) {
    const std::string u = CPeerHost::canonicalUrl(url);
    if (u.empty()) return false;
    {
        // What the addition would refuse for this URL alone costs no probe;
        // the room at its address is judged once the probe is in.
        CLockGuard lock(registryMutex);
        if (!admissibleLocked(u, origin, false)) return false;
    }
    const peer_status probe = statusFromPeer(u);
    if (!isGood(probe)) return false;
    if (namesThisNode(probe, origin)) return false;
    CLockGuard lock(registryMutex);
    // Adds without saving, so that the file is written once, with the probe's result already in
    // the entry.
    if (!addPeerLocked(u, false, origin)) return false;
    peerStatuses[u] = probe;
    // The assignment above replaced the whole entry, its origin included, so the origin is set
    // again.
    peerStatuses[u].origin = origin;
    if (save) saveCacheLocked();
    return true;
}

// Finds or creates the map entry but does not add the URL to the list. The reference stays valid
// while other entries are inserted, but not once this one is erased, so use it only under the
// lock.
CLocalPeerClient::peer_status& CLocalPeerClient::entryLocked(const std::string& url) {
    auto it = peerStatuses.find(url);
    if (it == peerStatuses.end()) it = peerStatuses.emplace(url, emptyPeerStatus(url)).first;
    return it->second;
}

// A hint, not a reservation: the room at the address is not counted, and the registry may change
// before the URL is added.
bool CLocalPeerClient::mayRegister(const std::string& url, peer_origin origin) {
    const std::string u = CPeerHost::canonicalUrl(url);
    CLockGuard lock(registryMutex);
    return admissibleLocked(u, origin, false);
}

// ---- Notes ------------------------------------------------------------------------

void CLocalPeerClient::notePeerSuccess(const std::string& url) {
    const std::string u = CPeerHost::canonicalUrl(url);
    if (u.empty()) return;
    const std::int64_t now = localNow();
    CLockGuard lock(registryMutex);
    peer_status& e = entryLocked(u);
    e.success_count += 1;
    e.last_checked_epoch = now;
    e.last_success_epoch = now;
    // Ends the failure streak, and with it the countdown to the purge.
    e.first_failure_epoch = 0;
    e.reachable = true;
    e.score = raiseScore(e.score, 3);
    e.last_error.clear();
    saveCacheLocked();
}

// Takes off 8 points where a success adds 3, so a peer needs about three good requests to make up
// for one failure.
void CLocalPeerClient::notePeerFailure(const std::string& url, const std::string& reason) {
    const std::string u = CPeerHost::canonicalUrl(url);
    if (u.empty()) return;
    const std::int64_t now = localNow();
    CLockGuard lock(registryMutex);
    peer_status& e = entryLocked(u);
    e.failure_count += 1;
    e.last_checked_epoch = now;
    // Only the first failure of a streak sets the time: failures at 1000 and 5000 leave it at
    // 1000.
    if (e.first_failure_epoch == 0) e.first_failure_epoch = now;
    e.score = lowerScore(e.score, 8);
    e.last_error = reasonText(reason, "request failed");
    saveCacheLocked();
}

// Records how a peer took a push: 1 point up when accepted, 10 down when not. It leaves reachable
// and the last check time alone, since those belong to probes and requests. With save false the
// caller can note several results and write the cache once.
void CLocalPeerClient::notePushResult(const std::string& url, bool accepted, const std::string& reason, bool save) {
    const std::string u = CPeerHost::canonicalUrl(url);
    if (u.empty()) return;
    const std::int64_t now = localNow();
    CLockGuard lock(registryMutex);
    peer_status& e = entryLocked(u);
    if (accepted) {
        e.success_count += 1;
        e.last_success_epoch = now;
        e.first_failure_epoch = 0;
        e.score = raiseScore(e.score, 1);
    } else {
        e.failure_count += 1;
        if (e.first_failure_epoch == 0) e.first_failure_epoch = now;
        e.score = lowerScore(e.score, 10);
        e.last_error = reasonText(reason, "push failed");
    }
    if (save) saveCacheLocked();
}

void CLocalPeerClient::mergeProbeIntoRegistry(const std::string& url, const peer_status& probe) {
    const std::string u = CPeerHost::canonicalUrl(url);
    if (u.empty()) return;
    CLockGuard lock(registryMutex);
    const auto held = peerStatuses.find(u);
    // A URL with no entry is treated as announced, an origin that namesThisNode never matches, so
    // the branch that erases is taken only for entries already held.
    const peer_origin origin = held == peerStatuses.end() ? peer_origin::announced : held->second.origin;
    if (configuredPeers.count(u) == 0 && namesThisNode(probe, origin)) {
        // A learnt entry that turns out to be this node is dropped.
        peers.erase(std::remove(peers.begin(), peers.end(), u), peers.end());
        peerStatuses.erase(u);
        bestPeerProbeTimes.erase(u);
    } else {
        mergePeerStatus(entryLocked(u), probe);
    }
    saveCacheLocked();
}

// Changes only the error text; score, counts and failure time stay, so this alone brings no peer
// closer to being skipped or purged.
void CLocalPeerClient::setPeerError(const std::string& url, const std::string& reason) {
    const std::string u = CPeerHost::canonicalUrl(url);
    if (u.empty()) return;
    CLockGuard lock(registryMutex);
    entryLocked(u).last_error = reason;
    saveCacheLocked();
}

// ---- Score, purge and cache ---------------------------------------------------------

bool CLocalPeerClient::skippedLocked(const peer_status& status) {
    // The bound itself still passes: a score of -40 is used, -41 is skipped. A configured peer is
    // not skipped however low it falls.
    return status.score < peerlimits::skip_score_below &&
           configuredPeers.count(CPeerHost::canonicalUrl(status.url)) == 0;
}

bool CLocalPeerClient::shouldSkipPeerForScore(const peer_status& status) {
    CLockGuard lock(registryMutex);
    return skippedLocked(status);
}

// Looks the URL up exactly as given, so it must be in the canonical form the registry stores. An
// unknown URL is not skipped.
bool CLocalPeerClient::isSkippedForScore(const std::string& url) {
    CLockGuard lock(registryMutex);
    const auto it = peerStatuses.find(url);
    return it != peerStatuses.end() && skippedLocked(it->second);
}

void CLocalPeerClient::purgeUnavailablePeers() {
    CLockGuard lock(registryMutex);
    purgeLocked();
}

void CLocalPeerClient::purgeLocked() {
    const std::int64_t now = localNow();
    std::vector<std::string> kept;
    bool dropped = false;
    for (const std::string& url : peers) {
        const auto it = peerStatuses.find(url);
        const peer_status e = it == peerStatuses.end() ? emptyPeerStatus(url) : it->second;
        // All three must hold: the peer is not configured, its streak is older than the limit, and
        // no success is noted since the streak began. With a first failure at 1000 it is kept at
        // 260199 and dropped at 260200.
        const bool dead = configuredPeers.count(url) == 0 && e.first_failure_epoch > 0 &&
                          now - e.first_failure_epoch > peerlimits::purge_failure_seconds &&
                          (e.last_success_epoch <= 0 || e.last_success_epoch < e.first_failure_epoch);
        if (dead) {
            peerStatuses.erase(url);
            bestPeerProbeTimes.erase(url);
            dropped = true;
        } else {
            kept.push_back(url);
        }
    }
    // Nothing was dropped, so neither the list nor the file needs rewriting.
    if (!dropped) return;
    peers = std::move(kept);
    saveCacheLocked();
}

void CLocalPeerClient::savePeerCache() {
    CLockGuard lock(registryMutex);
    saveCacheLocked();
}

// Writes the whole registry while the caller holds the lock, so two saves cannot overlap and the
// file matches one state of the list.
void CLocalPeerClient::saveCacheLocked() {
    CPeerCache::write(CPeerCache::path(), CPeerCache::format(peers, peerStatuses, configuredPeers));
}

// The flag must be cleared first: probes still waiting on a peer then give up within about a
// second, and the join does not wait out their full time-outs.
void CLocalPeerClient::stop() {
    running = false;
    wakeSyncThread();
    joinBackgroundProbes();
}

const char* CLocalPeerClient::originText(peer_origin origin) {
    switch (origin) {
        case peer_origin::configured: return "configured";
        case peer_origin::announced: return "announced";
        case peer_origin::peer_list: return "peer_list";
        case peer_origin::cached: break;
    }
    return "cached";
}

// Inverse of originText for the three origins listed; any other text, an unknown word included,
// reads as cached. A new origin has to be added both here and in the switch above, or it will not
// survive being written and read back.
CLocalPeerClient::peer_origin CLocalPeerClient::originFromText(const std::string& text) {
    for (peer_origin origin : {peer_origin::configured, peer_origin::announced, peer_origin::peer_list})
        if (text == originText(origin)) return origin;
    return peer_origin::cached;
}

bool CLocalPeerClient::isRunning() { return running.load(); }
