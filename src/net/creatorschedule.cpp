// Who creates the blocks of the coming slots and which registered peer is
// that creator's node; and whether the local chain is caught up with the
// best compatible peer, so that this node may create blocks.
#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "chain/store/blockdb.h"
#include "chain/replay/ledgerstate.h"
#include "chain/rules/selector.h"
#include "ledger/networktime.h"
#include "net/localpeerclient.h"
#include "net/peerlimits.h"
#include "net/peerurl.h"

namespace {

// One re-probe running on a background thread.
struct background_probe {
    std::string url;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;  // set by the thread as its last step
};

// The probes started and not yet joined. stop() joins them; one still
// running when the process ends without a stop is left to the exit.
struct probe_list {
    std::vector<background_probe> probes;
    // Destroying a std::thread that is still joinable ends the process through std::terminate, so
    // each thread left in the list at exit is detached first.
    ~probe_list() {
        for (background_probe& probe : probes)
            if (probe.thread.joinable()) probe.thread.detach();
    }
};

CMutex g_probeMutex;
probe_list g_probes GUARDED_BY(g_probeMutex);

}  // namespace

// Covers n consecutive slots from the current one, capped at schedule_max_slots: with slot0 at 100
// and n = 3 the entries are 100, 101 and 102. The result is empty when n is not positive or the
// store has no first block. A slot whose creator has no usable registered peer still gets an
// entry, with creator_peer_url left unset.
std::vector<CLocalPeerClient::creator_schedule_slot> CLocalPeerClient::getUpcomingCreatorSchedule(int n) {
    std::vector<creator_schedule_slot> slots;
    if (n <= 0) return slots;
    n = std::min(n, peerlimits::schedule_max_slots);
    CBlockDB db;
    const std::int64_t first = db.getFirstBlockId();
    if (first <= 0) return slots;
    const std::int64_t slot0 = CNetworkTime::getEpoch() / CNetworkTime::SLOT_SECONDS;
    const std::map<std::string, peer_status> statuses = statusesByUrl();
    std::int64_t previousBoundary = -1;
    CLedgerState::state state;
    slots.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const std::int64_t slot = slot0 + i;
        const std::int64_t boundary = CSelector::getSelectionBoundaryBlock(slot, first);
        // One ledger state per distinct boundary: normally one per epoch.
        if (boundary != previousBoundary) {
            state = CLedgerState::build(db, "", boundary);
            previousBoundary = boundary;
        }
        const std::vector<std::string> keys = CLedgerState::activeMemberKeysAt(state, boundary);
        creator_schedule_slot entry;
        entry.block_id = slot;
        entry.selection_boundary_block = boundary;
        // The checkpoint is the last block the state was built from, which need not carry the
        // boundary's own number. Its hash is also what the creator selection below takes, so the
        // entry shows the input of the choice.
        entry.selection_checkpoint_block = state.lastBlock.number;
        entry.selection_checkpoint_hash = state.lastBlock.hash;
        entry.creator_key = CSelector::getSelectedUserForBlock(slot, state.lastBlock.hash, keys);
        // Without this test an empty creator key would match a peer that has reported no public
        // key. The statuses are walked in URL order, so if two usable peers report the same key,
        // the URL that sorts first is taken.
        if (!entry.creator_key.empty()) {
            for (const auto& [url, status] : statuses) {
                if (status.public_key == entry.creator_key && status.reachable && status.genesis_match &&
                    !shouldSkipPeerForScore(status)) {
                    entry.creator_peer_url = url;
                    break;
                }
            }
        }
        slots.push_back(std::move(entry));
    }
    return slots;
}

// Keeps the order of first appearance, so the peer of the nearest slot comes first. Slots served
// by A, B, nobody and A again give A, B.
std::vector<std::string> CLocalPeerClient::getPriorityPeersForUpcomingCreators(int n) {
    std::vector<std::string> urls;
    for (const creator_schedule_slot& slot : getUpcomingCreatorSchedule(n)) {
        const std::string url = CPeerUrl::normalizePeerUrl(slot.creator_peer_url);
        if (url.empty() || std::find(urls.begin(), urls.end(), url) != urls.end()) continue;
        urls.push_back(url);
    }
    return urls;
}

// Asks the peer over the network and blocks until that ends. The answer goes into the registry
// even when the return value is -1, so callers such as getBestPeerStatus can ignore the return
// value and read the statuses afterwards.
std::int64_t CLocalPeerClient::getPeerLatestBlockId(const std::string& url) {
    const std::string u = CPeerUrl::normalizePeerUrl(url);
    if (!running || u.empty()) return -1;
    const peer_status probe = statusFromPeer(u);
    mergeProbeIntoRegistry(u, probe);
    purgeUnavailablePeers();
    if (probe.genesis_match && probe.reachable && probe.rules_compatible) return probe.latest_block_id;
    return -1;
}

// Works in two phases: the peers due for a probe are picked under registryMutex, and the requests
// are made after it is released, so that a slow peer does not hold up other users of the registry.
CLocalPeerClient::peer_status CLocalPeerClient::getBestPeerStatus() {
    const std::int64_t now = localNow();
    std::vector<std::string> stale;
    std::vector<std::string> staleLearned;
    {
        CLockGuard lock(registryMutex);
        for (const std::string& url : peers) {
            const auto entry = peerStatuses.find(url);
            const bool old = entry == peerStatuses.end() || entry->second.last_checked_epoch == 0 ||
                             now - entry->second.last_checked_epoch >= peerlimits::best_peer_reprobe_seconds;
            // A peer that does not answer keeps last_checked_epoch at 0; the
            // time of the last attempt bounds how often it costs a request.
            const auto attempt = bestPeerProbeTimes.find(url);
            const bool due =
                attempt == bestPeerProbeTimes.end() || now - attempt->second >= peerlimits::best_peer_reprobe_seconds;
            if (old && due) {
                // The attempt is recorded under the same lock as the test, before the request is
                // made, so two callers at once cannot both pick this URL. With an interval of 30
                // seconds, a silent peer tried at 100 would be due again at 130.
                bestPeerProbeTimes[url] = now;
                (configuredPeers.count(url) != 0 ? stale : staleLearned).push_back(url);
            }
        }
    }
    // Learned peers are probed on threads and configured ones on the caller's thread. The status
    // returned below therefore reflects the configured peers' new answers, while a learned peer's
    // answer may only show in a later call.
    probeInBackground(staleLearned);
    for (const std::string& url : stale) getPeerLatestBlockId(url);

    return bestCompatiblePeer(getPeerStatuses(false));
}

// The highest tip wins, then the higher score, and a full tie keeps the earlier entry. Tips 90, 95
// and 95 with scores 5, 1 and 3 give the third. If no peer qualifies, the empty status is
// returned, which canCreateBlocksAgainst recognises by a negative latest_block_id.
CLocalPeerClient::peer_status CLocalPeerClient::bestCompatiblePeer(const std::vector<peer_status>& statuses) {
    peer_status best = emptyPeerStatus("");
    bool found = false;
    for (const peer_status& status : statuses) {
        if (!status.reachable || !status.genesis_match || !status.rules_compatible || shouldSkipPeerForScore(status))
            continue;
        if (!found || status.latest_block_id > best.latest_block_id ||
            (status.latest_block_id == best.latest_block_id && status.score > best.score)) {
            best = status;
            found = true;
        }
    }
    return best;
}

std::int64_t CLocalPeerClient::getBestPeerLatestBlockId() { return getBestPeerStatus().latest_block_id; }

std::string CLocalPeerClient::getBestPeerLatestBlockHash() { return getBestPeerStatus().latest_block_hash; }

// Collects the threads that have finished, then starts one for each URL not already being probed.
// URLs beyond the background_probes limit are passed over, not queued.
void CLocalPeerClient::probeInBackground(const std::vector<std::string>& urls) {
    std::vector<std::thread> finished;
    {
        CLockGuard lock(g_probeMutex);
        std::vector<background_probe>& probes = g_probes.probes;
        for (auto it = probes.begin(); it != probes.end();) {
            if (!it->done->load()) {
                ++it;
                continue;
            }
            finished.push_back(std::move(it->thread));
            it = probes.erase(it);
        }
        for (const std::string& url : urls) {
            if (!running || probes.size() >= peerlimits::background_probes) break;
            const bool underWay =
                std::any_of(probes.begin(), probes.end(), [&url](const background_probe& p) { return p.url == url; });
            if (underWay) continue;
            auto done = std::make_shared<std::atomic<bool>>(false);
            // The URL and the flag are captured by value because the thread can outlive both the
            // caller's list and this call. The flag is shared with the list entry, which is how a
            // later call sees that the thread is done.
            std::thread thread([url, done] {
                getPeerLatestBlockId(url);
                done->store(true);
            });
            probes.push_back(background_probe{url, std::move(thread), done});
        }
    }
    // Joined after g_probeMutex is released. These threads have already set their flag, so the
    // wait is short.
    for (std::thread& thread : finished) thread.join();
}

// The list is swapped out under the lock and joined outside it, so waiting for a slow probe does
// not block the mutex. Clear running before calling this: probeInBackground tests it under the
// same mutex, so no new thread can then appear after the swap.
void CLocalPeerClient::joinBackgroundProbes() {
    std::vector<background_probe> probes;
    {
        CLockGuard lock(g_probeMutex);
        probes.swap(g_probes.probes);
    }
    for (background_probe& probe : probes) probe.thread.join();
}

// May send requests and wait for configured peers, through getBestPeerStatus. A node without peers
// may create blocks at once.
bool CLocalPeerClient::canCreateBlocks(std::string& reason) {
    reason = "ok";
    if (getPeers().empty()) return true;
    return canCreateBlocksAgainst(getBestPeerStatus(), reason);
}

// The same decision taken from the statuses already held, for callers that must not wait on the
// network.
bool CLocalPeerClient::canCreateBlocksWithoutProbes(std::string& reason) {
    reason = "ok";
    if (getPeers().empty()) return true;
    return canCreateBlocksAgainst(bestCompatiblePeer(getPeerStatuses(false)), reason);
}

// Leaves reason untouched when it returns true, so the callers set it to "ok" beforehand. Being
// ahead of the peer is fine as long as its tip is on the local chain: local tip 120 against peer
// tip 118 passes if the local block 118 has the peer's hash.
bool CLocalPeerClient::canCreateBlocksAgainst(const peer_status& best, std::string& reason) {
    if (best.latest_block_id < 0) {
        // Without a usable peer, only the operator's peers can hold block
        // creation back: peers learned from the network that do not answer
        // (or answer for another chain) count as absent.
        CLockGuard lock(registryMutex);
        if (configuredPeers.empty()) return true;
        reason = "no compatible peer tip";
        return false;
    }
    CBlockDB db;
    const std::int64_t local = db.getLatestBlockId();
    if (local < 0) {
        reason = "local chain is empty";
        return false;
    }
    if (local < best.latest_block_id) {
        reason = "behind peer latest block";
        return false;
    }
    // Equal height is not enough, since the peer may be on another branch. A peer that gave no tip
    // hash is judged by height alone.
    if (!best.latest_block_hash.empty()) {
        const CFunctions::block_structure held = db.getBlock(best.latest_block_id);
        if (held.number > 0 && !held.hash.empty() && held.hash == best.latest_block_hash) return true;
        reason = "peer chain hash mismatch";
        return false;
    }
    return true;
}

bool CLocalPeerClient::isSyncedWithPeers() {
    std::string reason;
    return canCreateBlocks(reason);
}
