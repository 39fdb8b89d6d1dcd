/*
 * Runs one daily cycle for the whole process: its first step loads the wallet's keys, its second
 * claims a carry-forward with them. The thread, stop() and setWait() all reach the same cycle
 * object, which is built on first use around the run flag.
 */
#include "node/carryforward.h"

#include "ledger/wallet.h"
#include "service/carryforwardclaim.h"

#include <string>
#include <utility>

std::atomic<bool> CCarryforward::isRunningX{true};

namespace {

CDailyCycle& cycle() {
    static CDailyCycle daily(CCarryforward::isRunningX);
    return daily;
}

}  // namespace

void CCarryforward::carryforwardThread(int, char**) {
    std::string privateKey, publicKey;  // kept across cycles
    cycle().run(
        [&] {
            if (!CWallet::fileExists(CWallet::LEGACY_WALLET_FILE)) return;
            std::string priv, pub;
            // Read into temporaries, so a failed read leaves the previous cycle's pair whole.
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

bool CCarryforward::queueCarryForwardIfDue(const std::string& privateKey, const std::string& publicKey) {
    // Still empty until a wallet has been read.
    if (privateKey.empty()) return false;
    return CCarryForwardClaim::claim(privateKey, publicKey, CCarryForwardClaim::rule_set::chain_scan,
                                     CGossipQueue::reach::peers)
        .sent;
}
