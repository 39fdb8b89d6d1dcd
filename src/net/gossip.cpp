// Gossip: offering new records and blocks to up to 8 peers, the upcoming
// creators' peers first, and sending the signed block handoff after a block
// of this node's own.
#include <algorithm>

#include "chain/store/blockdb.h"
#include "chain/replay/ledgerstate.h"
#include "chain/mempool.h"
#include "chain/rules/selector.h"
#include "ledger/ecdsacrypto.h"
#include "net/blockhandoff.h"
#include "net/localpeerclient.h"
#include "net/peerfetch.h"
#include "net/peerlimits.h"
#include "net/peerreplies.h"
#include "net/peerpaths.h"
#include "net/peerurl.h"

namespace {

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// A record hash as the record rules write it: only then is it put into the
// announce body as it is.
bool isRecordHashText(const std::string& hash) { return hash.size() == 64 && CECDSACrypto::isHexText(hash); }

bool chosen(const std::vector<std::string>& list, const std::string& url) {
    return std::find(list.begin(), list.end(), url) != list.end();
}

}  // namespace

std::vector<std::string> CLocalPeerClient::getGossipPeers(int limit, bool withCreators) {
    std::vector<std::string> list;
    if (limit <= 0) return list;
    const std::size_t wanted = static_cast<std::size_t>(limit);
    if (withCreators) {
        for (const std::string& given : getPriorityPeersForUpcomingCreators(peerlimits::gossip_creator_slots)) {
            if (list.size() >= wanted) break;
            const std::string url = CPeerUrl::normalizePeerUrl(given);
            if (url.empty() || chosen(list, url) || isSkippedForScore(url)) continue;
            list.push_back(url);
        }
    }
    std::vector<peer_status> statuses = getPeerStatuses(false);
    std::stable_sort(statuses.begin(), statuses.end(), [](const peer_status& a, const peer_status& b) {
        if (a.score != b.score) return a.score > b.score;
        if (a.last_success_epoch != b.last_success_epoch) return a.last_success_epoch > b.last_success_epoch;
        return a.latest_block_id > b.latest_block_id;
    });
    for (const peer_status& status : statuses) {
        if (list.size() >= wanted) break;
        if (status.url.empty() || chosen(list, status.url) || shouldSkipPeerForScore(status)) continue;
        list.push_back(status.url);
    }
    // Low-scored peers only when there are too few others.
    for (const std::string& url : getPeers()) {
        if (list.size() >= wanted) break;
        if (!chosen(list, url)) list.push_back(url);
    }
    return list;
}

void CLocalPeerClient::broadcastRecord(const CFunctions::record_structure& record) {
    if (!running || getPeers().empty()) return;
    CFunctions functions;
    if (!functions.isRecordSizeValid(record) || CMempool::isExpiredHeartbeatRecord(record, -1)) return;
    const std::string text = functions.recordJSON(record);
    const std::string self = getAdvertisedPeer();
    const bool announce = !self.empty() && isRecordHashText(record.hash);
    const std::string announceBody = "{\"hash\":\"" + record.hash + "\",\"from\":\"" + self + "\"}";
    for (const std::string& peer : getGossipPeers(peerlimits::gossip_peers, true)) {
        if (!running) return;
        if (isSkippedForScore(peer)) continue;
        if (announce && CPeerReplies::acceptedResponse(httpPost(peer + peerpaths::records_announce, announceBody))) {
            notePeerSuccess(peer);
            continue;
        }
        if (!running) return;
        // The record submit route answers a record it takes with the plain
        // text "accepted" and has no "known" or "stored" of its own, so here
        // the word anywhere in the reply is the delivery, as nodes of every
        // version write it, not the statuses of acceptedResponse.
        std::string reply = httpPost(peer + peerpaths::records_submit, text);
        if (contains(reply, "accepted")) {
            notePeerSuccess(peer);
            continue;
        }
        if (!running) return;
        const std::string escaped = CPeerFetch::urlEncode(text);
        if (!escaped.empty()) reply = httpGet(peer + peerpaths::records_submit + "?record=" + escaped);
        if (!running) return;
        if (contains(reply, "accepted"))  // the same route by GET: the same test
            notePeerSuccess(peer);
        else
            notePeerFailure(peer, reply.empty() ? "record broadcast failed" : reply);
    }
}

void CLocalPeerClient::broadcastBlock(const CFunctions::block_structure& block) {
    if (!running || getPeers().empty()) return;
    CFunctions functions;
    const std::string text = functions.blockJSON(block);
    if (block.records.size() > peerlimits::max_block_records || text.size() > peerlimits::max_block_text_bytes) return;
    for (const CFunctions::record_structure& record : block.records)
        if (!functions.isRecordSizeValid(record)) return;
    const std::string self = getAdvertisedPeer();
    const std::string announceBody = "{\"block\":\"" + std::to_string(block.number) + "\",\"hash\":\"" + block.hash +
                                     "\",\"from\":\"" + self + "\"}";
    for (const std::string& peer : getGossipPeers(peerlimits::gossip_peers, true)) {
        if (!running) return;
        if (isSkippedForScore(peer)) continue;
        if (!self.empty() &&
            CPeerReplies::acceptedResponse(httpPost(peer + peerpaths::blocks_announce, announceBody))) {
            notePeerSuccess(peer);
            continue;
        }
        if (!running) return;
        std::string reply = httpPost(peer + peerpaths::blocks_submit, text);
        if (CPeerReplies::acceptedResponse(reply)) {
            notePeerSuccess(peer);
            continue;
        }
        if (!running) return;
        const std::string escaped = CPeerFetch::urlEncode(text);
        if (!escaped.empty()) reply = httpGet(peer + peerpaths::blocks_submit + "?block=" + escaped);
        if (!running) return;
        if (CPeerReplies::acceptedResponse(reply))
            notePeerSuccess(peer);
        else
            notePeerFailure(peer, reply.empty() ? "block broadcast failed" : reply);
    }
}

std::string CLocalPeerClient::handoffJson(const CFunctions::block_structure& block, const std::string& privateKey) {
    if (block.number <= 0 || block.hash.empty() || privateKey.empty()) return std::string();
    CBlockDB db;
    const std::int64_t nextSlot = block.number + 1;
    const std::int64_t boundary = CSelector::getSelectionBoundaryBlock(nextSlot, db.getFirstBlockId());
    const CLedgerState::state state = CLedgerState::build(db, "", boundary);
    const std::vector<std::string> keys = CLedgerState::activeMemberKeysAt(state, state.stopBlockId);
    const std::string nextCreator = CSelector::getSelectedUserForBlock(nextSlot, state.lastBlock.hash, keys);
    std::string memberList;
    for (std::size_t i = 0; i < keys.size(); ++i) memberList += (i == 0 ? "" : ",") + keys[i];
    const std::string memberSetHash = CECDSACrypto::sha256Hex(memberList);
    const std::string handoffHash = CBlockHandoff::handoffHash(block.number, block.hash, block.previous_block_hash,
                                                               block.creator_key, nextSlot, nextCreator, memberSetHash);
    std::string signature;
    CECDSACrypto().SignMessage(privateKey, handoffHash, signature);
    return "{\"type\":\"BLOCK_HANDOFF\",\"block_number\":\"" + std::to_string(block.number) + "\",\"block_hash\":\"" +
           block.hash + "\",\"parent_hash\":\"" + block.previous_block_hash + "\",\"creator\":\"" + block.creator_key +
           "\",\"next_slot\":\"" + std::to_string(nextSlot) + "\",\"next_creator\":\"" + nextCreator +
           "\",\"active_member_set_hash\":\"" + memberSetHash + "\",\"handoff_hash\":\"" + handoffHash +
           "\",\"signature\":\"" + signature + "\"}";
}

void CLocalPeerClient::broadcastHandoff(const CFunctions::block_structure& block, const std::string& privateKey) {
    sendHandoff(handoffJson(block, privateKey));
}

void CLocalPeerClient::sendHandoff(const std::string& message) {
    if (message.empty()) return;
    for (const std::string& given : getGossipPeers(peerlimits::gossip_peers, true)) {
        const std::string peer = CPeerUrl::normalizePeerUrl(given);
        if (peer.empty()) continue;
        const std::string reply = httpPost(peer + peerpaths::handoff_submit, message);
        // A transfer given up at shutdown says nothing about the peer.
        if (!running) return;
        // The handoff route answers "accepted" for a message it verified and
        // kept ("ok" counts too, as the protocol has it); it has no "known" or
        // "stored", so the lenient test of gossip is not used, and a peer
        // that refused the signature is noted as failing.
        if (contains(reply, "\"status\":\"accepted\"") || contains(reply, "\"status\":\"ok\""))
            notePeerSuccess(peer);
        else
            notePeerFailure(peer, reply.empty() ? "handoff broadcast failed" : reply);
    }
}
