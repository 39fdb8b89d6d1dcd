// A carry-forward claim of the wallet's key, for the console's
// "carryforward" and the daily carry-forward worker: the checkpoint 30 days
// of slots behind the connected tip, its period, whether the ledger has
// accepted a claim for that period already, the balance at the checkpoint,
// then the CARRY_FORWARD record sealed and handed over for gossip. The
// console prints the figures of the result; the worker only counts it.
//
// The two callers send to the same reach (the gossip peers) and differ in
// one input, the rule set, which decides two steps: the console counts the
// checkpoint balance by the ledger's rules and claims even while a claim for
// the period is pending; the worker counts it by the chain scan's
// carry-forward rules and waits while a claim for the period is pending in
// the mempool.
#pragma once

#include <cstdint>
#include <string>

#include "chain/walletfigures.h"
#include "ledger/functions.h"
#include "net/gossipqueue.h"

class CCarryForwardClaim {
public:
    using record = CFunctions::record_structure;

    // ledger: CLedgerState::balanceAtBlock, and a pending claim does not
    // stop a new one; chain_scan: CChainScan::accountBalanceAtBlockForCarryForward,
    // and a pending claim for the period stops it. "Accepted already" holds
    // claims to the same rules (CWalletFigures::acceptedCarryForwardExists).
    using rule_set = CWalletFigures::carry_forward_rules;

    // Why no claim was sent; none when one was.
    enum class refusal {
        none,
        no_key,            // the public key is empty
        no_chain,          // no first or no connected block
        too_young,         // the age or period setting is below 1, or the span is shorter than the age
        accepted_already,  // the chain holds a claim of the key for the period that holds by the rules
        pending_already,   // chain_scan only: a claim for the period is in the mempool
        not_positive,      // nothing held at the checkpoint
        not_sent,          // signing or the submission failed; error says why
    };

    struct result {
        bool sent = false;
        refusal reason = refusal::none;
        std::string error;           // not_sent: the reason
        std::string mempoolReason;   // not_sent: why the mempool refused the record, when it did
        std::string storageProfile;  // CNetworkConfig::normalizedStorageProfile of "varnel.conf"
        std::int64_t age = 0;        // the checkpoint age in blocks, from "varnel.conf"
        std::int64_t span = 0;       // connected tip less the first block number
        std::int64_t checkpoint = -1;
        std::int64_t period = -1;
        double balance = 0;  // at the checkpoint, by the rule set
        record rec;          // sent: the sealed record as queued
    };

    // Claims the key's carry-forward for the checkpoint's period when the
    // checks above pass, in that order, reading "varnel.conf" for the age
    // and the period length. The figures are filled as far as the checks
    // got.
    static result claim(const std::string& privateKey, const std::string& publicKey, rule_set rules,
                        CGossipQueue::reach reach);

    // A CARRY_FORWARD of `key` (as recipient) for `period` is pending in the
    // mempool (whose listing prunes what the chain already holds).
    static bool pendingExists(const std::string& key, std::int64_t period);
    // "checkpoint=" checkpoint ";period=" period ";reward=1".
    static std::string claimValue(std::int64_t checkpoint, std::int64_t period);
};
