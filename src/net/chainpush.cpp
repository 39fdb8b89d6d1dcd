// The chain push: offering local blocks to one peer's submit route, so that
// a peer that is behind or on another branch gets the local chain without
// pulling it. A push stops at the first block the peer does not accept.
#include <algorithm>

#include "chain/replay/connectedtip.h"
#include "chain/store/blockdb.h"
#include "ledger/logthrottle.h"
#include "net/localpeerclient.h"
#include "net/peerfetch.h"
#include "net/peerlimits.h"
#include "net/peerpaths.h"
#include "net/peerurl.h"

namespace {

using Block = CFunctions::block_structure;

// The normal form of the URL a push goes to; empty, with the refusal in
// result, while the client stops or when the URL has no normal form.
std::string pushTarget(const std::string& url, CLocalPeerClient::push_result& result) {
    if (!CLocalPeerClient::isRunning()) {
        result.response = "stopping";
        return std::string();
    }
    std::string u = CPeerUrl::normalizePeerUrl(url);
    if (u.empty()) result.response = "empty peer URL";
    return u;
}

// The blocks of the connected local chain numbered above `after`, in chain
// order, as the walk from the first block along the next-block links finds
// them within its first kMaxWalkSteps blocks: the first `keep` of them, and
// in `count` how many there are in all. Served from the connected tip's
// kept walk, so a push walks the store at most once per change of it.
std::vector<Block> connectedBlocksAfter(std::int64_t after, std::size_t keep, std::int32_t& count) {
    CBlockDB db;
    std::int64_t all = 0;
    std::vector<Block> blocks = CConnectedTip::blocksAfter(db, after, keep, CBlockDB::kMaxWalkSteps, all);
    count = static_cast<std::int32_t>(all);
    return blocks;
}

// True when the peer's status names a first block that is not ours: the
// peer is on another network and refuses every block of this chain, so a
// push would only cost it a submission per block and cycle. A peer without
// a first block (a new follower) is on no network yet and gets the chain.
bool onAnotherGenesis(const CLocalPeerClient::peer_status& peer, const Block& ourFirst) {
    if (peer.first_block_id < 1 || peer.first_block_hash.empty() || ourFirst.number < 1) return false;
    return peer.first_block_id != ourFirst.number || peer.first_block_hash != ourFirst.hash;
}

// A push counts a block only when the peer connected it ("accepted", or the
// plain "accepted" of older nodes). "stored" is a block kept off the peer's
// chain: its tip did not move, so the blocks after it would not connect
// either, and the push stops there with the block as failed_block, where
// gossip (CPeerReplies::acceptedResponse) counts the same answer delivered.
bool acceptedBySubmit(const std::string& reply) {
    return reply.find("\"status\":\"accepted\"") != std::string::npos || reply == "accepted";
}

}  // namespace

bool CLocalPeerClient::submitBlockToPeer(const std::string& url, const Block& block, std::string& reply) {
    const std::string text = CFunctions().blockJSON(block);
    reply = httpPost(url + peerpaths::blocks_submit, text);
    if (acceptedBySubmit(reply)) return true;
    if (!running) return false;
    const std::string escaped = CPeerFetch::urlEncode(text);
    if (escaped.empty()) {
        reply = "unable to encode block";
        return false;
    }
    reply = httpGet(url + peerpaths::blocks_submit + "?block=" + escaped);
    return acceptedBySubmit(reply);
}

bool CLocalPeerClient::submitInOrder(const std::string& url, const std::vector<Block>& blocks, push_result& result,
                                     bool note) {
    bool noted = false;
    for (const Block& block : blocks) {
        if (result.pushed_blocks >= peerlimits::push_max_blocks) break;
        if (!running) {
            result.response = "stopping";
            break;
        }
        std::string reply;
        const bool accepted = submitBlockToPeer(url, block, reply);
        if (!accepted && !running) {
            result.response = "stopping";
            break;
        }
        if (note) {
            notePushResult(url, accepted, reply, false);
            noted = true;
        }
        if (!accepted) {
            result.failed_block = block.number;
            result.response = reply;
            break;
        }
        ++result.pushed_blocks;
    }
    return noted;
}

CLocalPeerClient::push_result CLocalPeerClient::pushToPeerDetailed(const std::string& url) {
    push_result result;
    const std::string u = pushTarget(url, result);
    if (u.empty()) return result;
    CBlockDB db;
    const std::int64_t first = db.getFirstBlockId();
    const std::int64_t latest = db.getLatestBlockId();
    const peer_status probe = statusFromPeer(u);
    if (!running) {
        result.response = "stopping";
        return result;
    }
    mergeProbeIntoRegistry(u, probe);
    if (!probe.rules_compatible) {
        result.response = "consensus rules mismatch";
        return result;
    }
    const Block ourFirst = first > 0 ? db.getBlock(first) : Block();
    if (onAnotherGenesis(probe, ourFirst)) {
        result.response = "genesis mismatch";
        CLogThrottle::logOnce(u, "Push skipped: " + u + " is on another network (its first block " +
                                     std::to_string(probe.first_block_id) + " " + probe.first_block_hash + ", ours " +
                                     std::to_string(ourFirst.number) + " " + ourFirst.hash + ").\n");
        return result;
    }
    const std::int64_t peerTip = probe.genesis_match && probe.reachable ? probe.latest_block_id : -1;
    std::int64_t start = -1;
    if (peerTip >= 0) {
        start = peerTip - peerlimits::push_overlap_blocks;
        if (!probe.latest_block_hash.empty()) {
            const Block held = db.getBlock(peerTip);
            if (held.number < 1 || held.hash != probe.latest_block_hash)
                start = first - 1;
            else
                // The peer's tip is our block: its ancestors are the peer's
                // own chain, so only what follows it can be new to the peer.
                start = peerTip;
        }
    }
    if (latest < 0 || first < 0 || start >= latest) return result;

    const std::vector<Block> blocks = connectedBlocksAfter(start, peerlimits::push_max_blocks, result.candidate_blocks);
    // The notes of one push reach "peers.dat" once, after the push.
    if (submitInOrder(u, blocks, result, true)) savePeerCache();
    return result;
}

int CLocalPeerClient::pushToPeer(const std::string& url) { return pushToPeerDetailed(url).pushed_blocks; }

CLocalPeerClient::push_result CLocalPeerClient::pushFullChainToPeerDetailed(const std::string& url) {
    push_result result;
    const std::string u = pushTarget(url, result);
    if (u.empty()) return result;
    CBlockDB db;
    const std::int64_t first = db.getFirstBlockId();
    const std::int64_t latest = db.getLatestBlockId();
    const peer_status probe = statusFromPeer(u);
    if (!probe.rules_compatible) {
        result.response = running ? "consensus rules mismatch" : "stopping";
        return result;
    }
    if (latest < 0 || first < 0) return result;
    const std::vector<Block> blocks = connectedBlocksAfter(-1, peerlimits::push_max_blocks, result.candidate_blocks);
    submitInOrder(u, blocks, result, false);
    return result;
}
