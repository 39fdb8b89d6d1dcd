#include "chain/chaincaches.h"

#include "chain/store/blockdb.h"
#include "chain/chainscan.h"
#include "chain/chainvalidator.h"
#include "chain/forkadmission.h"
#include "chain/replay/ledgerstate.h"

void clearChainCaches() {
    CLedgerState::clearCache();
    CChainValidator::clearCache();
    CBlockDB::clearRebuildCache();
    CChainScan::clearCache();
    CForkAdmission::clearCache();
}
