// The peer sync thread and what it runs each cycle: the network time
// estimate, discovery of new peers, the announcement of this node's URL,
// and a pull and a push for each of the best peers.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <set>

#include "ledger/filelogger.h"
#include "ledger/networktime.h"
#include "ledger/settingsfile.h"
#include "ledger/textutil.h"
#include "net/localpeerclient.h"
#include "net/peerfetch.h"
#include "net/peerhost.h"
#include "net/peerhttp.h"
#include "net/peerlimits.h"
#include "net/peerreplies.h"
#include "net/peerurl.h"
#include "net/timeestimate.h"
#include "net/peerpaths.h"

namespace {

// The sync thread's pause between cycles, cut short by stop.
std::mutex g_pauseMutex;
std::condition_variable g_pauseWake;
std::atomic<std::uint64_t> g_pausesBegun{0};

bool announceAccepted(const std::string& reply) {
    return reply.find("\"status\":\"ok\"") != std::string::npos ||
           reply.find("\"status\":\"known\"") != std::string::npos;
}

// The limits of a time request: no longer than an answer that could still
// count, and never above what the peer client allows.
CPeerHttp::limits timeRequestLimits() {
    CPeerHttp::limits limits = CPeerHttp::currentLimits();
    limits.total_timeout_ms = std::min(limits.total_timeout_ms, peerlimits::time_request_timeout_ms);
    limits.connect_timeout_ms = std::min(limits.connect_timeout_ms, limits.total_timeout_ms);
    return limits;
}

}  // namespace

std::atomic<bool> CLocalPeerClient::timeEstimated{false};
std::atomic<bool> CLocalPeerClient::timeHeld{false};

void CLocalPeerClient::wakeSyncThread() {
    std::lock_guard<std::mutex> lock(g_pauseMutex);
    g_pauseWake.notify_all();
}

std::int64_t CLocalPeerClient::getNetworkTimeOffset() { return CNetworkTime::getOffset(); }

std::int64_t CLocalPeerClient::timeWindowSeconds() {
    const std::string text =
        std::string(textutil::trim(CSettingsFile::firstLineValue(CSettingsFile::MAX_TIME_OFFSET_SETTING)));
    std::int64_t seconds = 0;
    // The setting widens the window, never narrows it.
    if (text.empty() || !textutil::parseStrictDecimal(text, seconds)) return peerlimits::default_time_window_seconds;
    return std::clamp(seconds, peerlimits::default_time_window_seconds, peerlimits::max_time_window_seconds);
}

bool CLocalPeerClient::syncNetworkTime() {
    if (!running || getPeers().empty()) return false;
    const std::int64_t window = timeWindowSeconds();
    std::vector<CTimeEstimate::sample> samples;
    const CPeerHttp::limits limits = timeRequestLimits();
    for (const peer_status& status : getPeerStatuses(false)) {
        if (!running) break;
        if (shouldSkipPeerForScore(status)) continue;
        const std::int64_t t0 = localNow();
        std::string reached;
        const std::string body = CPeerHttp::get(status.url + peerpaths::time, limits, &running, reached);
        const std::int64_t t1 = localNow();
        if (!CPeerReplies::hasMember(body, "epoch")) continue;
        const std::int64_t epoch = CPeerReplies::memberLong(body, "epoch");
        const std::int64_t mid = t0 + (t1 - t0) / 2;
        // Only a believable clock is a sample: no answer can overflow ours.
        if (epoch <= 0 || epoch >= peerlimits::max_peer_epoch) continue;
        // A peer whose own clock others moved far is no sample either.
        if (CPeerReplies::hasMember(body, "local_epoch")) {
            const std::int64_t peerOffset = epoch - CPeerReplies::memberLong(body, "local_epoch");
            if (peerOffset > window || peerOffset < -window) continue;
        }
        CTimeEstimate::sample sample;
        sample.offset = epoch - mid;
        if (sample.offset > peerlimits::max_sample_offset || sample.offset < -peerlimits::max_sample_offset) continue;
        sample.roundTrip = t1 - t0;
        sample.configured = status.origin == peer_origin::configured;
        // The address the answer came from: many names may lead to one
        // server, and its URL's host may be any of them.
        sample.address = reached.empty() ? CPeerHost::addressOf(status.url) : CPeerHost::addressOfHost(reached);
        sample.publicKey = status.public_key;
        samples.push_back(sample);
    }
    const CTimeEstimate::result r =
        CTimeEstimate::estimate(samples, CNetworkTime::getOffset(), !timeEstimated.load(), window);
    if (!r.set) return false;
    timeEstimated = true;
    CNetworkTime::setOffset(static_cast<long>(r.offset));
    if (r.offset >= peerlimits::offset_log_seconds || r.offset <= -peerlimits::offset_log_seconds)
        CFileLogger::log("Network time offset set to " + std::to_string(r.offset) + " seconds from " +
                         std::to_string(r.voices) + " peer samples.\n");
    // Told once each time the peers' clock goes beyond the window.
    if (r.held && !timeHeld.exchange(true))
        CFileLogger::log("Network time: the peers' clock is " + std::to_string(r.median) +
                         " seconds from the local clock, beyond the " + std::to_string(window) +
                         " seconds the offset may reach; it is held at " + std::to_string(r.offset) +
                         " seconds. Check the local clock.\n");
    if (!r.held) timeHeld = false;
    return true;
}

void CLocalPeerClient::discoverPeers() {
    if (!running) return;
    for (const std::string& peer : getGossipPeers(peerlimits::gossip_peers, false)) {
        if (!running) break;
        const std::string body = httpGet(peer + peerpaths::peers);
        if (!running) break;
        if (body.empty()) {
            notePeerFailure(peer, "empty peers response");
            continue;
        }
        notePeerSuccess(peer);
        const std::string self = getAdvertisedPeer();
        int probes = 0;
        for (const std::string& url : CPeerReplies::parsePeerUrlsFromJson(body, peerlimits::peer_list_max_urls)) {
            if (!running) break;
            // Known servers, their aliases and this node cost no probe, and
            // do not count toward the bound.
            if (url == peer || url == self || !mayRegister(url, peer_origin::peer_list)) continue;
            // The rest of a long list waits for the next cycle.
            if (probes >= peerlimits::discovery_max_new_peers) break;
            ++probes;
            addVerifiedPeer(url, true, peer_origin::peer_list);
        }
    }
    purgeUnavailablePeers();
}

void CLocalPeerClient::announceToPeers() {
    if (!running) return;
    const std::string self = getAdvertisedPeer();
    if (self.empty() || getPeers().empty()) return;
    const std::string body = "{\"url\":\"" + self + "\"}";
    for (const std::string& given : getGossipPeers(peerlimits::gossip_peers, false)) {
        if (!running) break;
        const std::string peer = CPeerUrl::normalizePeerUrl(given);
        if (peer.empty() || peer == self || isSkippedForScore(peer)) continue;
        std::string reply = httpPost(peer + peerpaths::peers_announce, body);
        if (!announceAccepted(reply) && running) {
            const std::string escaped = CPeerFetch::urlEncode(self);
            if (!escaped.empty()) reply = httpGet(peer + peerpaths::peers_announce + "?url=" + escaped);
        }
        if (!running) break;
        if (announceAccepted(reply))
            notePeerSuccess(peer);
        else
            notePeerFailure(peer, reply.empty() ? "peer announce failed" : reply);
    }
}

bool CLocalPeerClient::syncCycle(std::int64_t& lastAnnounce) {
    if (!running) return false;
    syncNetworkTime();
    if (!running) return false;
    discoverPeers();
    if (!running) return false;
    const std::int64_t now = localNow();
    if (lastAnnounce == 0 || now - lastAnnounce >= peerlimits::announce_interval_seconds) {
        announceToPeers();
        lastAnnounce = now;
    }
    if (!running) return false;
    purgeUnavailablePeers();

    std::vector<peer_status> statuses = getPeerStatuses(false);
    const std::vector<std::string> first = getPriorityPeersForUpcomingCreators(peerlimits::sync_creator_slots);
    const std::set<std::string> priority(first.begin(), first.end());
    std::stable_sort(statuses.begin(), statuses.end(), [&priority](const peer_status& a, const peer_status& b) {
        const bool pa = priority.count(a.url) != 0;
        const bool pb = priority.count(b.url) != 0;
        if (pa != pb) return pa;
        if (a.score != b.score) return a.score > b.score;
        return a.latest_block_id > b.latest_block_id;
    });
    int visited = 0;
    bool stored = false;
    for (const peer_status& status : statuses) {
        if (visited >= peerlimits::sync_peers_per_cycle || !running) break;
        if (shouldSkipPeerForScore(status)) continue;
        ++visited;
        const pull_outcome pulled = pullFromPeer(status.url);
        stored = stored || pulled.stored;
        if (!running) break;
        // A follower catching up holds only what the peer has just served
        // it: offering that back (from the first block, as the peer's tip is
        // not held here) would cost both sides a walk and up to 200 submits
        // a cycle for nothing.
        if (!pulled.tipFromPeer) pushToPeer(status.url);
    }
    return stored;
}

std::uint64_t CLocalPeerClient::syncPausesBegun() { return g_pausesBegun.load(); }

void CLocalPeerClient::syncThread(int, char**) {
    std::int64_t lastAnnounce = 0;
    while (running) {
        // A cycle that stored blocks is followed at once by another: the
        // node is catching up, or the peers made blocks while these were
        // stored, and the pause would only delay what the next pull brings.
        // Once a cycle brings nothing new, the node holds its peers' tips.
        if (syncCycle(lastAnnounce)) continue;
        g_pausesBegun.fetch_add(1);
        std::unique_lock<std::mutex> lock(g_pauseMutex);
        g_pauseWake.wait_for(lock, std::chrono::milliseconds(peerlimits::sync_pause_ms), [] { return !running; });
    }
}
