#include "service/peerrepair.h"

#include "chain/replay/connectedtip.h"
#include "chain/store/storesummary.h"

CPeerRepair::sync_report CPeerRepair::syncPeers(CBlockDB& db, push_when when, push_reach reach) {
    sync_report out;
    const std::vector<std::string> peers = CLocalPeerClient::getPeers();
    CLocalPeerClient::syncNetworkTime();
    out.network_time_offset = CLocalPeerClient::getNetworkTimeOffset();
    for (const std::string& url : peers) {
        peer_report p;
        p.url = url;
        p.local_before = db.getLatestBlockId();
        p.peer_before = CLocalPeerClient::getPeerLatestBlockId(url);
        p.pulled = CLocalPeerClient::syncFromPeer(url);
        p.local_after = db.getLatestBlockId();
        auto pushNow = [&] {
            p.push = reach == push_reach::full_chain ? CLocalPeerClient::pushFullChainToPeerDetailed(url)
                                                     : CLocalPeerClient::pushToPeerDetailed(url);
        };
        if (when == push_when::always) {
            pushNow();
            p.peer_after = CLocalPeerClient::getPeerLatestBlockId(url);
        } else {
            p.peer_after = CLocalPeerClient::getPeerLatestBlockId(url);
            if (p.peer_after < 0 || p.local_after >= p.peer_after)
                pushNow();
            else
                p.push.response = "skipped push while catching up";
        }
        out.peers.push_back(std::move(p));
    }
    return out;
}

CPeerRepair::chain_figures CPeerRepair::figures(CBlockDB& db) {
    chain_figures f;
    f.latest = db.getLatestBlockId();
    f.connected = CConnectedTip::current(db).number;
    f.forks = CStoreSummary::current(db).fork_count;
    return f;
}

CPeerRepair::recovery_report CPeerRepair::recover(CBlockDB& db, push_when when,
                                                  const std::function<void()>& afterFirstPass) {
    recovery_report out;
    out.before = figures(db);
    out.peer_count = syncPeers(db, when).peers.size();
    if (afterFirstPass) afterFirstPass();
    out.repair_before = db.getLatestBlockId();
    out.repair_after = db.rebuildBestChainIndex();
    syncPeers(db, when);
    out.after = figures(db);
    out.reorg = CStoreSummary::current(db).reorg;
    out.changed = out.before.latest != out.after.latest || out.before.connected != out.after.connected ||
                  out.before.forks != out.after.forks || out.repair_before != out.repair_after;
    return out;
}
