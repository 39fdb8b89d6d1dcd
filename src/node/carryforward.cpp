#include "node/carryforward.h"

#include "chain/store/blockdb.h"
#include "chain/chainscan.h"
#include "chain/replay/chainwalker.h"
#include "chain/replay/connectedtip.h"
#include "chain/replay/ledgerstate.h"
#include "chain/mempool.h"
#include "ledger/networkconfig.h"
#include "ledger/wallet.h"
#include "net/recordsubmission.h"
#include "node/blockbuilder.h"

#include <string>
#include <utility>

std::atomic<bool> CCarryforward::isRunningX{true};

namespace {

using record = CFunctions::record_structure;

CDailyCycle& cycle() {
    static CDailyCycle daily(CCarryforward::isRunningX);
    return daily;
}

// A CARRY_FORWARD that names `key` as its recipient and `period` in its value.
bool claimsPeriod(const record& r, const std::string& key, std::int64_t period) {
    return r.typ == CFunctions::CARRY_FORWARD && r.rcvkey == key &&
           CLedgerState::parseCarryForwardValueLong(r.value, "period") == period;
}

}  // namespace

void CCarryforward::carryforwardThread(int, char**) {
    std::string privateKey, publicKey;  // kept across cycles
    cycle().run(
        [&] {
            if (!CWallet::fileExists(CWallet::LEGACY_WALLET_FILE)) return;
            std::string priv, pub;
            if (CWallet::read(priv, pub)) {
                privateKey = priv;
                publicKey = pub;
            }
        },
        [&] { queueCarryForwardIfDue(privateKey, publicKey); });
}

void CCarryforward::stop() {
    if (isRunningX.load()) cycle().stop();
}

void CCarryforward::setWait(CDailyCycle::wait_function wait) { cycle().setWait(std::move(wait)); }

std::string CCarryforward::carryForwardValue(std::int64_t checkpoint, std::int64_t period) {
    return "checkpoint=" + std::to_string(checkpoint) + ";period=" + std::to_string(period) + ";reward=1";
}

bool CCarryforward::acceptedCarryForwardExists(const std::string& key, std::int64_t period) {
    if (key.empty()) return false;
    CBlockDB db;
    const std::int64_t first = db.getFirstBlockId();
    const std::int64_t latest = db.getLatestBlockId();
    if (first < 0 || latest < 0) return false;
    CFunctions::block_structure current = db.getBlock(first);
    if (current.number <= 0) return false;

    auto holdsClaim = [&](const CFunctions::block_structure& b) {
        for (const record& r : b.records)
            if (claimsPeriod(r, key, period) && CLedgerState::isBasicCarryForwardRecord(r, b.number) &&
                CChainScan::carryForwardSnapshotMatches(db, r))
                return true;
        return false;
    };
    if (holdsClaim(current)) return true;
    // The walk of CChainWalker::walkOn, left at the first claim found.
    CChainWalker walker(db);
    for (std::int64_t visited = 1; visited < CBlockDB::kMaxWalkSteps && current.number != latest; ++visited) {
        CFunctions::block_structure next = walker.step(current);
        if (CChainWalker::linksEnd(current, next)) break;
        if (holdsClaim(next)) return true;
        current = std::move(next);
    }
    return false;
}

bool CCarryforward::pendingCarryForwardExists(const std::string& key, std::int64_t period) {
    for (const record& r : CMempool().peekQueueRecords())
        if (claimsPeriod(r, key, period)) return true;
    return false;
}

bool CCarryforward::queueCarryForwardIfDue(const std::string& privateKey, const std::string& publicKey) {
    const CNetworkConfig config = CNetworkConfig::load(CNetworkConfig::CONFIG_FILE);
    const std::int64_t age = config.carryForwardCheckpointAgeBlocks();
    const std::int64_t periodLength = config.carryForwardPeriodBlocks();
    CBlockDB db;
    const std::int64_t first = db.getFirstBlockId();
    const std::int64_t latest = CConnectedTip::current(db).number;
    if (privateKey.empty() || publicKey.empty() || first < 0 || latest < 0 || age < 1 || periodLength < 1 ||
        latest - first < age)
        return false;

    const std::int64_t checkpoint = latest - age;
    const std::int64_t period = checkpoint / periodLength;
    if (acceptedCarryForwardExists(publicKey, period) || pendingCarryForwardExists(publicKey, period)) return false;

    const double balance = CChainScan::accountBalanceAtBlockForCarryForward(db, publicKey, checkpoint);
    if (!(balance > 0)) return false;

    record r = CFunctions::newOwnRecord(CFunctions::CARRY_FORWARD, publicKey);
    r.nonce = 0;
    r.amt = balance;
    r.fee = 0;
    r.rcvkey = publicKey;
    r.name = "carry-forward";
    r.value = carryForwardValue(checkpoint, period);
    CFunctions::sealRecord(r, privateKey);
    std::string error;
    return CRecordSubmission::submit(r, CGossipQueue::reach::peers, error);
}
