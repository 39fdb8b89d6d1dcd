/*
 * Stores a peer's block and compares the tip before and after to decide whether to pass the block
 * on. Reading, storing and any rebuild share one hold of the store lock; the gossip hand-over
 * follows its release.
 */
#include "net/inbound/receivedblock.h"

#include <mutex>

#include "chain/store/blockdb.h"
#include "ledger/networktime.h"
#include "net/gossipqueue.h"
#include "net/peerlimits.h"

CReceivedBlock::outcome CReceivedBlock::store(CBlockDB& db, const CFunctions::block_structure& block, bool rebuildNow) {
    outcome out;
    bool announce = false;
    {
        CLockGuard lock(CBlockDB::storeLock());
        // Taken before storing so that caughtUp notices a tip that moved back: from 100 to 98
        // while storing block 97 blocks the announce.
        const std::int64_t latestBefore = db.getLatestBlockId();
        const CBlockDB::adoption stored = db.storeAdoptingFirst(block);
        out.already = stored.already;
        out.added = stored.added;
        std::int64_t latest = db.getLatestBlockId();
        if (out.added && latest < block.number) {
            if (rebuildNow) {
                db.rebuildBestChainIndex();
                latest = db.getLatestBlockId();
            } else if (!out.already) {
                out.rebuild_needed = true;
            }
        }
        out.latest_after = latest;
        // Read after any rebuild, so canonical reflects the final chain.
        const CFunctions::block_structure canonical = db.getBlock(block.number);
        out.canonical = canonical.number == block.number && canonical.hash == block.hash && latest >= block.number;
        const bool recent = block.number + peerlimits::rebroadcast_horizon_slots >= CNetworkTime::currentSlot();
        const bool caughtUp = latest >= block.number && latest >= latestBefore;
        announce = !out.already && out.added && out.canonical && caughtUp && recent;
    }
    // Only the delivery that found the block new gets here with announce
    // set; the hand-over needs no store lock.
    out.rebroadcast = announce;
    if (announce) CGossipQueue::announceBlock(block);
    return out;
}
