/*
 * Compares the local chain with the tips in the peer statuses passed in, without asking a peer.
 * The synced test picks the best peer, then checks the height and the hash at that peer's tip,
 * while the progress figure uses block numbers alone. Nothing is kept here between calls, so views
 * that should agree need the same statuses.
 */
#include "http/api/sync_status.h"

#include <algorithm>

#include "chain/replay/connectedtip.h"
#include "chain/store/blockdb.h"

namespace http {
namespace server3 {

namespace {

using peer_status = CLocalPeerClient::peer_status;

// Compatible rules are not required here: best_peer_status adds that test, while the progress
// target counts incompatible peers too.
bool usable(const peer_status& s) { return s.reachable && s.genesis_match; }

}  // namespace

std::int64_t connected_block_count(CBlockDB& db) {
    const std::int64_t first = db.getFirstBlockId();
    const std::int64_t latest = db.getLatestBlockId();
    if (first < 0 || latest < 0) return 0;
    return CConnectedTip::blocksThrough(db, latest);
}

std::int64_t best_peer_latest_block_id(const std::vector<peer_status>& statuses) {
    std::int64_t best = -1;
    for (const peer_status& s : statuses)
        if (usable(s)) best = std::max(best, s.latest_block_id);
    return best;
}

bool best_peer_status(const std::vector<peer_status>& statuses, peer_status& out) {
    const peer_status* best = nullptr;
    for (const peer_status& s : statuses)
        if (usable(s) && s.rules_compatible && (best == nullptr || s.latest_block_id > best->latest_block_id))
            best = &s;
    if (best == nullptr) return false;
    out = *best;
    return true;
}

bool local_chain_matches_peer(CBlockDB& db, const peer_status& peer) {
    if (peer.latest_block_id < 0 || peer.latest_block_hash.empty()) return true;
    if (db.getLatestBlockId() < peer.latest_block_id) return true;
    // The peer's tip number is not above the local one here, so the hashes decide; an empty local
    // hash counts as a mismatch.
    const std::string local = db.getBlock(peer.latest_block_id).hash;
    return !local.empty() && local == peer.latest_block_hash;
}

bool synced_with_peer_latest(CBlockDB& db, std::int64_t local_latest, const std::vector<peer_status>& statuses) {
    peer_status best;
    if (!best_peer_status(statuses, best)) return statuses.empty();
    return local_latest >= best.latest_block_id && local_chain_matches_peer(db, best);
}

double sync_progress_percent(std::int64_t local_first, std::int64_t local_latest,
                             const std::vector<peer_status>& statuses) {
    if (local_latest < 0) return 0;
    const std::int64_t target = std::max(local_latest, best_peer_latest_block_id(statuses));
    if (local_first < 0 || local_latest >= target || target - local_first <= 0) return 100;
    // First block 100, latest 150 and target 200 give 50 percent; the test above keeps the divisor
    // above zero.
    const double percent =
        static_cast<double>(local_latest - local_first) / static_cast<double>(target - local_first) * 100.0;
    return std::clamp(percent, 0.0, 100.0);
}

}  // namespace server3
}  // namespace http
