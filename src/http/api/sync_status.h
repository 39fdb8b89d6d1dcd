// How far this node's chain is from its peers', for the views that show a
// sync state (wallet status, exchange status, recent blocks). A usable peer
// is one that is reachable and on this node's genesis; the registry
// statuses come from CLocalPeerClient::getPeerStatuses.
#pragma once

#include <cstdint>
#include <vector>

#include "net/localpeerclient.h"

class CBlockDB;

namespace http {
namespace server3 {

// Blocks on the walk from the first block along the next-block links, up to
// and including the latest block, stopping where the links end: the kept
// walk of the connected tip (CConnectedTip), with no block limit. 0 when
// the store has no first or latest block.
std::int64_t connected_block_count(CBlockDB& db);

// The highest tip among usable peers; -1 when there is none.
std::int64_t best_peer_latest_block_id(const std::vector<CLocalPeerClient::peer_status>& statuses);

// Among usable, rules-compatible peers, the first in list order with the
// highest tip, copied into out; false (out untouched) when there is none.
bool best_peer_status(const std::vector<CLocalPeerClient::peer_status>& statuses, CLocalPeerClient::peer_status& out);

// True unless the local chain holds the peer's tip number with another hash:
// a peer without a tip, or one ahead of the local tip, cannot be compared
// yet and counts as matching.
bool local_chain_matches_peer(CBlockDB& db, const CLocalPeerClient::peer_status& peer);

// Caught up with the best peer (best_peer_status): its tip reached and on
// the same chain there. Without such a peer, true only when there are no
// peers at all.
bool synced_with_peer_latest(CBlockDB& db, std::int64_t local_latest,
                             const std::vector<CLocalPeerClient::peer_status>& statuses);

// The share of the way from the local first block to the highest tip known
// (the local one or a usable peer's), in percent, held to 0..100: 0 for an
// empty chain, 100 when nothing is ahead.
double sync_progress_percent(std::int64_t local_first, std::int64_t local_latest,
                             const std::vector<CLocalPeerClient::peer_status>& statuses);

}  // namespace server3
}  // namespace http
