// A membership record of the wallet's key, for the API's "/api/wallet/join"
// and "/api/wallet/setname" and the console's "join" and "setname": the
// name rule, the membership the record needs, the name being free, then the
// seal and the hand-over for gossip. Each caller formats the result its own
// way and shows the two name refusals with the texts below.
//
// Whether the key has joined is the caller's input: the API reads it from
// the ledger at the tip, the console from its status scan, each showing the
// user the view it shows elsewhere.
#pragma once

#include <string>

#include "ledger/functions.h"
#include "net/gossipqueue.h"

class CBlockDB;

class CNameRecord {
public:
    using record = CFunctions::record_structure;

    // What the name is refused with, by every caller.
    static constexpr const char* BAD_NAME_TEXT = "Use 3-32 characters: letters, numbers, dash, or underscore.";
    static constexpr const char* NAME_TAKEN_TEXT = "That public name is already taken.";

    enum class kind {
        join,      // JOIN_NETWORK: the key must not have joined yet
        set_name,  // UPDATE_NAME: the key must have joined
    };

    // Why no record was sent; none when one was.
    enum class refusal {
        none,
        bad_name,        // not a public name (CLedgerState::normalizedPublicName is empty)
        already_joined,  // a join for a key that has joined
        not_joined,      // a name update for a key that has not
        name_taken,      // another member holds the name (CWalletFigures::publicNameAvailable)
        not_sent,        // signing or the submission failed; error says why
    };

    struct result {
        bool sent = false;
        refusal reason = refusal::none;
        std::string error;          // not_sent: the reason
        std::string mempoolReason;  // not_sent: why the mempool refused the record, when it did
        record rec;                 // sent: the sealed record as queued
    };

    // True when name is a public name by the ledger's one rule.
    static bool validName(const std::string& name);

    // Which refusal a request that breaks both shows: one for a key whose
    // membership is wrong under a name another member holds.
    enum class precedence {
        membership_first,  // the API, and the console's "setname" (which asks before the name)
        name_first,        // the console's "join": the whole name is checked before the membership
    };

    // Builds the record of `what` for publicKey under `name` and submits it
    // (CRecordSubmission::submit, to `reach`), after the checks: the name
    // rule first, then the membership (`joined`: whether the key has joined,
    // in the caller's view) and the name being free at the tip, in the
    // order `order` gives.
    static result submit(CBlockDB& db, kind what, const std::string& name, const std::string& privateKey,
                         const std::string& publicKey, bool joined, CGossipQueue::reach reach,
                         precedence order = precedence::membership_first);
};
