/*
 * Steps from a block to its child and tracks whether the walk could later be resumed. Each step
 * tries the parent's next-hash entry, then falls back to getNextBlock, which marks the walk as not
 * resumable if it finds a block. The link epoch is read at construction, before any link, so a
 * change during the walk shows in viaNext.
 */
#include "chain/replay/chainwalker.h"

#include "chain/store/blockdb.h"

bool CChainWalker::mayContinue(const walk_trail& kept, std::uint64_t epoch, std::int64_t first,
                               const std::string& firstHash, std::int64_t through) {
    return kept.viaNext && kept.linkEpoch == epoch && kept.last > 0 && kept.first == first &&
           kept.firstHash == firstHash && kept.last <= through;
}

CChainWalker::CChainWalker(CBlockDB& db) : db_(db), epoch_(CBlockDB::linkEpoch()) {}

CChainWalker::CChainWalker(CBlockDB& db, std::int64_t tip) : CChainWalker(db) { tip_ = tip; }

const CStoreAccess& CChainWalker::access() {
    if (!access_) access_.emplace();
    return *access_;
}

CChainWalker::block_structure CChainWalker::headerOf(const block_structure& b) {
    block_structure h;
    h.network = b.network;
    h.number = b.number;
    h.time = b.time;
    h.previous_block_id = b.previous_block_id;
    h.previous_block_hash = b.previous_block_hash;
    h.records_merkle_root = b.records_merkle_root;
    h.creator_key = b.creator_key;
    h.hash = b.hash;
    h.signature = b.signature;
    return h;
}

bool CChainWalker::viaNext() const { return viaNext_ && CBlockDB::linkEpoch() == epoch_; }

bool CChainWalker::nearTip(const block_structure& parent) {
    // Without a given tip, steps 1 to 8 return here and the ninth reads the tip, once for the
    // whole walk. With a given tip, distance decides from the first step.
    if (++steps_ <= kStepsThroughCaches && !tip_) return true;
    if (!tip_) tip_ = access().open() ? db_.getLatestBlockId() : -1;
    return parent.number >= *tip_ - kTipLineSlots;
}

CChainWalker::block_structure CChainWalker::step(const block_structure& parent) {
    std::string value;
    const bool keep = nearTip(parent);
    if (parent.number > 0 && !parent.hash.empty() &&
        access().readKey(CBlockDB::nextHashKey(parent.hash), value, keep)) {
        block_structure child = db_.getBlockByHash(value, keep);
        if (CBlockDB::childConnectsToParent(child, parent)) return child;
    }
    block_structure next = db_.getNextBlock(parent);
    // Finding no child leaves the flag alone; otherwise reaching the chain's end would prevent
    // resuming once a new block arrives.
    if (next.number > 0) viaNext_ = false;
    return next;
}
