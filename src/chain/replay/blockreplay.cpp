/*
 * Replays blocks one at a time onto a ledger core and the lineage it points to. applyBlock does
 * the work record by record: it skips hashes already seen, updates members, names, heartbeats and
 * carry-forward credits, then runs the balance effect twice, once for the core's balances and once
 * for the lineage's per-block history. Its callers set the first number and hash before the call,
 * because it raises the block count they test, and the stop number after it.
 */
#include "chain/replay/blockreplay.h"

#include <map>
#include <mutex>
#include <string>

#include "chain/rules/recordrules.h"

namespace ledgerreplay {
namespace {

using record = CFunctions::record_structure;
using block = CFunctions::block_structure;

void addBalanceDelta(std::map<std::string, double>& balances, const std::string& key, double delta) {
    if (key.empty()) return;
    balances[key] += delta;
}

// The balance effect of one record, as additions `add(key, delta)` in a
// fixed order; returns the amount it issues.
template <class Add>
double recordBalanceEffect(const block& b, const record& r, Add add) {
    switch (r.typ) {
        case CFunctions::ISSUE_CURRENCY: {
            const double amount = recordrules::cappedIssueAmount(r.amt);
            add(r.rcvkey, amount);
            return amount;
        }
        case CFunctions::TRANSFER_CURRENCY:
            // A transfer of 10 with fee 0.5 gives the receiver 10, takes 10.5 from the sender and
            // gives the creator 0.5, so the three deltas cancel out.
            add(r.rcvkey, r.amt);
            add(r.sndkey, -(r.amt + r.fee));
            add(b.creator_key, r.fee);
            return 0;
        case CFunctions::VOTE:
            add(r.sndkey, -r.fee);
            add(b.creator_key, r.fee);
            return 0;
        default: return 0;
    }
}

// Returns false and changes nothing when the normalized name is empty, the key is no member or
// another key owns the name. A member may claim its own name again in another spelling.
bool claimPublicName(core& c, const std::string& key, const std::string& name) {
    std::string norm = CLedgerState::normalizedPublicName(name);
    if (norm.empty()) return false;
    auto member = c.memberIndex.find(key);
    if (member == c.memberIndex.end()) return false;
    auto owner = c.nameOwners.find(norm);
    if (owner != c.nameOwners.end() && owner->second != key) return false;
    CLedgerState::member_state& m = c.memberList[member->second];
    std::string old = CLedgerState::normalizedPublicName(m.publicName);
    if (!old.empty()) {
        auto held = c.nameOwners.find(old);
        // The old entry goes before the new one is set: when both normalize to the same text, the
        // reverse order would erase the claim just made.
        if (held != c.nameOwners.end() && held->second == key) c.nameOwners.erase(held);
    }
    m.publicName = name;
    c.nameOwners[norm] = key;
    return true;
}

}  // namespace

void applyBlock(core& c, const block& b) {
    std::unique_lock<std::shared_mutex> lock(c.lin->mutex);
    lineage& lin = *c.lin;
    c.lastBlock = b;
    ++c.blockCount;
    // Cuts the list to the blocks this core had before b: with the count now 5, four numbers stay
    // and b's lands at index 4.
    lin.numbers.resize(static_cast<size_t>(c.blockCount - 1));
    lin.numbers.push_back(b.number);
    for (const record& r : b.records) {
        if (!r.hash.empty()) {
            // A hash the lineage already holds skips the whole record, so a repeat moves no
            // balance, name or nonce. Records with an empty hash are not tested.
            if (!lin.hashSeq.emplace(CPackedHash::of(r.hash), c.hashCount).second) continue;
            ++c.hashCount;
            lin.hashCount = c.hashCount;
        }
        switch (r.typ) {
            case CFunctions::JOIN_NETWORK:
                if (!r.sndkey.empty() && !c.isMember(r.sndkey)) {
                    CLedgerState::member_state m;
                    m.memberKey = r.sndkey;
                    m.joinedBlock = b.number;
                    m.lastHeartbeat = -1;
                    auto hb = c.lastHeartbeatBySender.find(r.sndkey);
                    if (hb != c.lastHeartbeatBySender.end()) m.lastHeartbeat = hb->second;
                    c.memberIndex.emplace(r.sndkey, c.memberList.size());
                    c.memberList.push_back(m);
                    if (!r.name.empty()) claimPublicName(c, r.sndkey, r.name);
                }
                break;
            case CFunctions::UPDATE_NAME:
                if (!r.sndkey.empty() && !r.name.empty()) claimPublicName(c, r.sndkey, r.name);
                break;
            case CFunctions::HEART_BEAT:
                if (!r.sndkey.empty()) {
                    c.heartbeatSeen = true;
                    c.lastHeartbeatBySender[r.sndkey] = b.number;
                    auto m = c.memberIndex.find(r.sndkey);
                    if (m != c.memberIndex.end()) c.memberList[m->second].lastHeartbeat = b.number;
                }
                break;
            case CFunctions::CARRY_FORWARD: {
                const std::string key = recordrules::carryForwardEarningKey(
                    r, b.number,
                    [&](const std::string& who, std::int64_t checkpoint) { return historyAt(lin, who, checkpoint); });
                // The insert succeeds once per key, so a repeated claim credits nothing.
                // recordBalanceEffect does nothing for this type, which keeps the credit out of
                // basicHistory.
                if (!key.empty() && c.carryForwardKeys.insert(key).second) {
                    addBalanceDelta(c.balances, r.sndkey, 1);
                    c.totalIssued += 1;
                }
                break;
            }
            default: break;
        }
        c.totalIssued +=
            recordBalanceEffect(b, r, [&](const std::string& key, double v) { addBalanceDelta(c.balances, key, v); });
        // The basic balances take the same additions, without the
        // carry-forward credits, kept per block for checkpoints.
        recordBalanceEffect(b, r, [&](const std::string& key, double v) {
            if (key.empty()) return;
            auto& h = lin.basicHistory[key];
            double next = (h.empty() ? 0.0 : h.back().second) + v;
            // Keeps one entry per key and block: a sender at 20 that is also the creator and sends
            // 5 with fee 1 to another key goes to 14, then 15, and only 15 stays.
            if (!h.empty() && h.back().first == b.number)
                h.back().second = next;
            else
                h.emplace_back(b.number, next);
        });
        if (r.typ == CFunctions::TRANSFER_CURRENCY) {
            std::int64_t& n = c.lastTransferNonce[r.sndkey];
            if (r.nonce > n) n = r.nonce;
        }
    }
    double sum = 0;
    // Summed afresh from the balances, carry-forward credits included. Deltas for an empty key
    // were dropped, so the sum can differ from totalIssued.
    for (const auto& [key, v] : c.balances) sum += v;
    c.totalBalance = sum;
}

void extendOnto(core& c, const block& b) {
    if (c.firstBlockId < 0) c.firstBlockId = b.number;
    if (c.blockCount == 0) c.firstHash = b.hash;
    applyBlock(c, b);
    c.stopBlockId = b.number;
}

}  // namespace ledgerreplay

using ledgerreplay::applyBlock;
using ledgerreplay::makeEmptyCore;

CLedgerState::private_replay::private_replay() : core_(makeEmptyCore(-1, -1)) {}

void CLedgerState::private_replay::apply(const CFunctions::block_structure& b) {
    if (core_->blockCount == 0) {
        core_->firstBlockId = b.number;
        core_->firstHash = b.hash;
    }
    applyBlock(*core_, b);
    core_->stopBlockId = b.number;
}
