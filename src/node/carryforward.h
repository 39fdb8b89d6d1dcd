// The carry-forward worker: once a day, an hour into its daily cycle, it
// submits a signed CARRY_FORWARD record for the wallet's active account when
// one is due: a snapshot of the account's balance at a checkpoint block 30
// days of slots behind the connected tip, which earns the account one unit
// per 30-day period once the ledger accepts it.
//
// The claim is the one the console's "carryforward" makes
// (CCarryForwardClaim) with the chain scan's rule set: due when the chain
// spans at least the checkpoint age, the ledger has credited no claim of
// the account for the checkpoint's period, none is pending in the mempool,
// and the account held something at the checkpoint by the chain scan's
// carry-forward balance (CChainScan::accountBalanceAtBlockForCarryForward).
// Nothing is logged or printed.
#pragma once

#include <atomic>
#include <string>

#include "ledger/functions.h"
#include "node/dailycycle.h"

class CCarryforward {
public:
    using record = CFunctions::record_structure;

    // The run flag: true at program start, cleared once by stop().
    static std::atomic<bool> isRunningX;

    // The thread body; the arguments are not used. Each cycle reads the
    // active account's keys when a wallet exists (without one the previous
    // cycle's keys stay in use), and an hour later queues the account's
    // carry-forward when it is due. Returns once the run flag is cleared,
    // at once also in the middle of a wait.
    void carryforwardThread(int argc, char** argv);
    // Clears the run flag (when set) and ends the thread's wait.
    void stop();

    // Queues the account's carry-forward when one is due (see above) and
    // hands it to the gossip queue (CRecordSubmission::submit). True when a
    // record was queued; a record the mempool refuses is neither announced
    // nor retried before the next cycle.
    static bool queueCarryForwardIfDue(const std::string& privateKey, const std::string& publicKey);

    // Replaces the thread's waits (tests); empty restores the real ones.
    static void setWait(CDailyCycle::wait_function wait);
};
