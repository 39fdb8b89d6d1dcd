/*
 * Empties the chain caches by calling each owner's own static reset in turn, keeping no state
 * here.
 */
#include "chain/chaincaches.h"

#include "chain/store/blockdb.h"
#include "chain/chainscan.h"
#include "chain/chainvalidator.h"
#include "chain/forkadmission.h"
#include "chain/replay/chainorder.h"
#include "chain/replay/connectedtip.h"
#include "chain/replay/ledgerstate.h"
#include "chain/replay/recordindex.h"
#include "chain/replay/selectionsnapshots.h"
#include "chain/replay/tipancestry.h"
#include "chain/store/storesummary.h"

// No lock spans these calls, so a concurrent reader could find some caches emptied and others
// still filled.
void clearChainCaches() {
    CLedgerState::clearCache();
    CChainValidator::clearCache();
    CBlockDB::clearRebuildCache();
    // Takes the scan lock, so it waits while another thread holds it.
    CChainScan::clearCache();
    CForkAdmission::clearCache();
    CRecordIndex::clear();
    CChainOrder::clear();
    CConnectedTip::clear();
    CStoreSummary::clear();
    CSelectionSnapshots::clearCache();
    CTipAncestry::clearCache();
}
