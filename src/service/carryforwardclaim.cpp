#include "service/carryforwardclaim.h"

#include "chain/chainscan.h"
#include "chain/mempool.h"
#include "chain/replay/connectedtip.h"
#include "chain/replay/ledgerstate.h"
#include "chain/store/blockdb.h"
#include "chain/walletfigures.h"
#include "ledger/networkconfig.h"
#include "net/recordsubmission.h"

std::string CCarryForwardClaim::claimValue(std::int64_t checkpoint, std::int64_t period) {
    return "checkpoint=" + std::to_string(checkpoint) + ";period=" + std::to_string(period) + ";reward=1";
}

bool CCarryForwardClaim::pendingExists(const std::string& key, std::int64_t period) {
    for (const record& r : CMempool().peekQueueRecords())
        if (r.typ == CFunctions::CARRY_FORWARD && r.rcvkey == key &&
            CLedgerState::parseCarryForwardValueLong(r.value, "period") == period)
            return true;
    return false;
}

CCarryForwardClaim::result CCarryForwardClaim::claim(const std::string& privateKey, const std::string& publicKey,
                                                     rule_set rules, CGossipQueue::reach reach) {
    result out;
    const CNetworkConfig config = CNetworkConfig::load(CNetworkConfig::CONFIG_FILE);
    out.storageProfile = config.normalizedStorageProfile();
    out.age = config.carryForwardCheckpointAgeBlocks();
    const std::int64_t periodLength = config.carryForwardPeriodBlocks();
    CBlockDB db;
    const std::int64_t first = db.getFirstBlockId();
    const std::int64_t connected = CConnectedTip::current(db).number;
    out.span = connected - first;
    if (publicKey.empty()) {
        out.reason = refusal::no_key;
        return out;
    }
    if (first < 0 || connected < 0) {
        out.reason = refusal::no_chain;
        return out;
    }
    if (out.age < 1 || periodLength < 1 || out.span < out.age) {
        out.reason = refusal::too_young;
        return out;
    }
    out.checkpoint = connected - out.age;
    out.period = out.checkpoint / periodLength;
    if (CWalletFigures::acceptedCarryForwardExists(db, publicKey, out.period, rules)) {
        out.reason = refusal::accepted_already;
        return out;
    }
    const bool byScan = rules == rule_set::chain_scan;
    if (byScan && pendingExists(publicKey, out.period)) {
        out.reason = refusal::pending_already;
        return out;
    }
    out.balance = byScan ? CChainScan::accountBalanceAtBlockForCarryForward(db, publicKey, out.checkpoint)
                         : CLedgerState::balanceAtBlock(db, publicKey, out.checkpoint);
    if (!(out.balance > 0)) {
        out.reason = refusal::not_positive;
        return out;
    }
    out.rec = CFunctions::newOwnRecord(CFunctions::CARRY_FORWARD, publicKey);
    out.rec.amt = out.balance;
    out.rec.rcvkey = publicKey;
    out.rec.name = "carry-forward";
    out.rec.value = claimValue(out.checkpoint, out.period);
    out.sent = CRecordSubmission::sealAndSubmit(out.rec, privateKey, reach, out.error, &out.mempoolReason);
    if (!out.sent) out.reason = refusal::not_sent;
    return out;
}
