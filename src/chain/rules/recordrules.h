// The rules of single records that the block rules and the ledger replay both
// apply: public names, carry-forward value fields and keys, and the state of
// one member. They sit below both so that each rule has one home.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>

#include "chain/rules/chainconstants.h"
#include "ledger/functions.h"

namespace recordrules {

// One member as the replay keeps it: the joining key, its public name, the
// block of its join and its last heartbeat.
struct member_state {
    std::string memberKey;
    std::string publicName;
    std::int64_t joinedBlock = -1;
    std::int64_t lastHeartbeat = -1;
    bool isActive = false;
};

// Public-name rule: the lower-case form of a name of 3 to 32 letters, digits,
// "-" and "_"; empty for anything else.
std::string normalizedPublicName(const std::string& name);

// A number field ("checkpoint", "period", "reward") of a carry-forward value
// such as "checkpoint=12;period=3": its leading decimal, -1 when the field is
// absent or empty.
std::int64_t parseCarryForwardValueLong(const std::string& value, const std::string& field);

// A carry-forward record that can earn: sender and recipient set and equal,
// a checkpoint below `blockNumber`, a period of 0 or more and an amount above 0.
bool isBasicCarryForwardRecord(const CFunctions::record_structure& record, std::int64_t blockNumber);

// Recipient + ":" + period; empty without recipient or with a negative period.
std::string carryForwardKey(const CFunctions::record_structure& record);

// The snapshot test of a carry-forward record: its checkpoint is 0 or above
// and its amount lies within the amount tolerance (chainconstants.h) of
// `balanceAt(checkpoint)`, the recipient's balance after the blocks numbered
// up to the checkpoint as the caller's rule set counts it. balanceAt is
// called only for a checkpoint of 0 or above.
template <class BalanceAt>
bool carryForwardSnapshotMatches(const CFunctions::record_structure& record, BalanceAt balanceAt) {
    const std::int64_t checkpoint = parseCarryForwardValueLong(record.value, "checkpoint");
    if (checkpoint < 0) return false;
    return std::fabs(record.amt - balanceAt(checkpoint)) < chainconstants::kAmountTolerance;
}

// The amount an issue record adds to its recipient's balance when replayed:
// an amount above 1 or below 0 counts 1, any other as it is. The storage
// rules refuse such issues (issueAmountOutOfRange); the replay reads
// whatever the store holds and refuses nothing, so it caps them instead.
double cappedIssueAmount(double amount);
// True for an issue amount above 1 or below 0: one that the replay caps and
// the storage rules refuse.
bool issueAmountOutOfRange(double amount);

// The carry-forward key under which a record in a block numbered
// `blockNumber` earns its sender a unit: its carryForwardKey when the record
// is basic and its amount is, within the amount tolerance, the balance that
// snapshot(recipient, checkpoint) gives (the recipient's balance by issue,
// transfer and vote records after the checkpoint). Empty when it earns
// nothing; a key earns once, which the caller keeps track of.
std::string carryForwardEarningKey(const CFunctions::record_structure& record, std::int64_t blockNumber,
                                   const std::function<double(const std::string&, std::int64_t)>& snapshot);

// True for a record whose fee goes to the creator of its block: a
// TRANSFER_CURRENCY or VOTE with a fee above 0.
bool paysCreatorFee(const CFunctions::record_structure& record);

}  // namespace recordrules
