/*
 * Each check here returns the refusal for the rule a record breaks, or an empty or null result
 * when it passes. The clock check first turns the record's time into a slot number. The check for
 * outside records lays the sender's pending spends and nonce over a view of the tip, then applies
 * the block rules there.
 */
#include "chain/mempooladmission.h"

#include <algorithm>

#include "chain/rules/blockrules.h"
#include "chain/storageview.h"
#include "ledger/networktime.h"
#include "ledger/textutil.h"

std::string CMempoolAdmission::roomRefusal(CMempool::origin from, const pool_figures& pool, std::size_t textBytes) {
    const bool outside = from == CMempool::origin::outside;
    const std::size_t maxRecords = outside ? CMempool::MEMPOOL_OUTSIDE_MAX_RECORDS : CMempool::MEMPOOL_MAX_RECORDS;
    const std::size_t maxBytes = outside ? CMempool::MEMPOOL_OUTSIDE_MAX_BYTES : CMempool::MEMPOOL_MAX_BYTES;
    // The count excludes the new record, hence the strict test; the byte sum includes it and may
    // equal the limit.
    if (pool.records < maxRecords && pool.bytes + textBytes <= maxBytes) return std::string();
    return outside ? CMempool::MEMPOOL_OUTSIDE_FULL : CMempool::MEMPOOL_FULL;
}

const char* CMempoolAdmission::clockRefusal(const record& r, std::int64_t slot) {
    const std::int64_t seconds = textutil::parseLeadingDecimal(r.time);
    const bool ahead =
        CBlockRules::slotIsAhead(seconds / CNetworkTime::SLOT_SECONDS, slot, chainconstants::kMaxRecordSlotsAhead);
    return ahead ? CMempool::RECORD_IN_FUTURE : nullptr;
}

std::string CMempoolAdmission::outsideRefusal(CBlockDB& db, const CLedgerState::core* tip, const record& r,
                                              const CWalletFigures::pending_spends& sender, std::int64_t slot) {
    const std::int64_t tipNumber = tip ? tip->stopBlockId : -1;
    CStorageView view(db, tip, true, tipNumber);
    // The sender's pending records go first in the next block.
    view.addBalance(r.sndkey, sender.outgoing);
    // The nonce is only ever raised: with 7 on the chain, a pending 9 gives 9, while a pending 0
    // leaves 7.
    if (sender.lastNonce > view.lastNonce(r.sndkey)) view.setNonce(r.sndkey, sender.lastNonce);
    static const std::string unknownCreator;
    // Slot 5 on tip 9 gives block 10; with an empty store the -1 above gives at least 0.
    const CBlockRules::block_scope scope(std::max(slot, tipNumber + 1), unknownCreator, true, false);
    if (const char* refusal = CBlockRules::typeRefusal(view, scope, r, CBlockRules::storageOptions(true)))
        return refusal;
    if (sender.records >= CMempool::MEMPOOL_MAX_PER_SENDER) return CMempool::MEMPOOL_SENDER_FULL;
    return std::string();
}
