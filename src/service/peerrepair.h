// Repairing the local chain from the peers, for the API's "/api/sync" and
// "/api/chain/recover" jobs and the console's "sync", "syncfull" and
// "recover": a sync pulls from and pushes to every registry peer and
// measures each one (both tips before and after); a recovery runs a sync,
// rebuilds the best-chain index, syncs again and compares the chain's
// figures before and after. The API formats the reports as JSON, the
// console as its lines; nothing here prints.
//
// The callers differ in the push: the API skips it while the local chain is
// behind the peer (push_when), "syncfull" pushes the whole connected chain
// (push_reach). Figures come from the kept views (the connected tip's kept
// walk, the store summary), so asking for them costs no walk of the store.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "chain/store/blockdb.h"
#include "net/localpeerclient.h"

class CPeerRepair {
public:
    // When a sync pushes to a peer after its pull.
    enum class push_when {
        always,              // after every pull
        unless_catching_up,  // only when the peer gives no tip or the local tip reached it
    };
    // What a push sends.
    enum class push_reach {
        recent,      // the blocks the peer likely lacks (pushToPeerDetailed)
        full_chain,  // the whole connected chain (pushFullChainToPeerDetailed)
    };

    // One peer of a sync.
    struct peer_report {
        std::string url;
        std::int64_t local_before = -1;      // the local latest block number before the pull
        std::int64_t local_after = -1;       // and after it
        std::int64_t peer_before = -1;       // the peer's latest (getPeerLatestBlockId), -1 when it gave none
        std::int64_t peer_after = -1;        // after the push when it always follows, else after the pull
                                             // (the tip unless_catching_up compares)
        bool pulled = false;                 // syncFromPeer's answer
        CLocalPeerClient::push_result push;  // when skipped: response "skipped push while catching up"
    };

    struct sync_report {
        std::int64_t network_time_offset = 0;  // after the time sync, in seconds
        std::vector<peer_report> peers;        // in registry order
    };

    // The figures a recovery compares.
    struct chain_figures {
        std::int64_t latest = -1;     // the latest block number
        std::int64_t connected = -1;  // the connected tip (CConnectedTip)
        std::int64_t forks = 0;       // stored fork variants (CStoreSummary)
    };

    struct recovery_report {
        chain_figures before, after;
        std::int64_t repair_before = -1;  // the latest block number before the rebuild
        std::int64_t repair_after = -1;   // the rebuild's tip, or -1
        std::size_t peer_count = 0;       // peers of the first pass
        CBlockDB::reorg_info reorg;       // the last change of tip, after the work
        bool changed = false;             // any figure or the repair differs between before and after
    };

    // A copy of the registry's peers, the network time synchronised, then
    // for each peer in order: both tips, the pull, both tips again, the push.
    static sync_report syncPeers(CBlockDB& db, push_when when, push_reach reach = push_reach::recent);

    // The figures of the store as it is now.
    static chain_figures figures(CBlockDB& db);

    // The figures, a sync, `afterFirstPass` (when set), the rebuild, a
    // second sync, the figures again.
    static recovery_report recover(CBlockDB& db, push_when when, const std::function<void()>& afterFirstPass = {});
};
