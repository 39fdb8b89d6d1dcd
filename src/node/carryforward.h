// The carry-forward worker: once a day, an hour into its daily cycle, it
// submits a signed CARRY_FORWARD record for the wallet's active account when
// one is due: a snapshot of the account's balance at a checkpoint block 30
// days of slots behind the connected tip, which earns the account one unit
// per 30-day period once the ledger accepts it.
//
// A record is due when the chain spans at least the checkpoint age, no
// accepted carry-forward of the account for the checkpoint's period is in
// the chain and none is in the mempool, and the account held something at
// the checkpoint. Its amount is counted by the chain scan's carry-forward
// balance rule set (CChainScan::accountBalanceAtBlockForCarryForward), the
// one the scan checks a claim's snapshot by; the console's "carryforward"
// command counts by the ledger state's own rule set instead
// (CLedgerState::balanceAtBlock). Nothing is logged or printed.
#pragma once

#include <atomic>
#include <cstdint>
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

    // Queues and announces the account's carry-forward when one is due (see
    // above). True when a record was queued; a record the mempool refuses is
    // neither announced nor retried before the next cycle.
    static bool queueCarryForwardIfDue(const std::string& privateKey, const std::string& publicKey);
    // A CARRY_FORWARD of `key` (as recipient) for `period` is on the chain
    // walked from the first block to the stored tip (at most CBlockDB::kMaxWalkSteps blocks):
    // basic for its block and with an amount that matches the rule set's
    // balance at its checkpoint. Repeated record hashes count too.
    static bool acceptedCarryForwardExists(const std::string& key, std::int64_t period);
    // A CARRY_FORWARD of `key` (as recipient) for `period` is pending in the
    // mempool (whose listing prunes what the chain already holds).
    static bool pendingCarryForwardExists(const std::string& key, std::int64_t period);
    // "checkpoint=" checkpoint ";period=" period ";reward=1".
    static std::string carryForwardValue(std::int64_t checkpoint, std::int64_t period);

    // What the worker hands a queued record to: the peer client's gossip,
    // unless a test puts its own in (null restores the gossip).
    using broadcast_function = void (*)(const record&);
    static void setBroadcast(broadcast_function broadcast);
    // Replaces the thread's waits (tests); empty restores the real ones.
    static void setWait(CDailyCycle::wait_function wait);
};
