// The connected-chain rules: a candidate chain, from its own first block to
// its last, replayed in memory as one branch with every consensus rule
// applied to every block. The best-chain rebuild calls this with the chain it
// has picked; only a chain that passes becomes canonical.
//
// Where this replay differs on purpose from the storage rules
// (validateBlockForStorage):
//  - Every rule applies to every block; nothing depends on the stored tip, the
//    stored first block or any cache. Blocks off the stored tip are stored
//    after their integrity, link and record-form checks only, so this is
//    where forks meet the creator, balance, nonce and membership rules.
//  - The first block of the candidate must name no parent at all (no previous
//    id above 0, no previous hash); any later block must link to the block
//    before it in the candidate.
//  - The creator test reads snapshots of the candidate itself, with the
//    candidate's first block for the selection boundary and for the default
//    recovery key.
//  - Period summaries and records of an unknown type are refused in every
//    block.
//  - A carry-forward record's checkpoint and period are checked in every block
//    ("carry-forward amount is invalid"), and its credit needs no snapshot
//    match (below).
//  - Membership and names follow the branch record by record: a key that
//    joins may send a heartbeat or claim a name later in the same block, a
//    name released earlier in a block may be claimed later in it, and a
//    second claim of one name in one block is refused.
//  - A heartbeat of a non-member is refused in every block but the first.
//
// And from the ledger replay (CLedgerState):
//  - A heartbeat of a non-member (possible in the first block only) never
//    counts: it neither sets "heartbeat seen" nor is remembered for a key
//    that joins later. The ledger sets both.
//  - Issue amounts are added as they are; the checks keep them within 0 to 1,
//    where the ledger's limit to 1 changes nothing.
//  - A carry-forward record earns its sender 1 without the ledger's snapshot
//    test (its amount need not match the recipient's balance at the
//    checkpoint). The self-claim rule still holds: only a record whose sender
//    is its recipient, with an amount above 0, earns, once per carry-forward
//    key; any other record earns nothing and takes no key.
//  - An invalid non-empty name, or one taken by another key, refuses the block
//    instead of being ignored.
//  - Repeated record hashes refuse the block instead of being skipped.
#include "chain/chainvalidator.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "chain/ledgerstate.h"
#include "chain/selector.h"
#include "ledger/ecdsacrypto.h"
#include "ledger/networkconfig.h"

namespace {

using block = CFunctions::block_structure;
using record = CFunctions::record_structure;

constexpr double kTolerance = 0.000001;
constexpr std::int64_t kNoLimit = std::numeric_limits<std::int64_t>::max();

// One member of the branch, in order of joining.
struct BranchMember {
    std::string key;
    std::string name;  // the spelling of its accepted claim
    std::int64_t joinedBlock = -1;
    std::int64_t lastHeartbeat = -1;
    // Numbers of the blocks that hold its heartbeats, ascending, so that its
    // last heartbeat as of any earlier block can be read back.
    std::vector<std::int64_t> heartbeats;
};

// The branch after one accepted block, as the creator selection sees it.
// Members only ever join at the end of the list and heartbeats only append to
// a member's history, so "the members after this block" is the first
// memberCount members, each with its last heartbeat not above blockNumber:
// no copy of the member list is kept per block.
struct BranchSnapshot {
    std::int64_t blockNumber = -1;
    const std::string* blockHash = nullptr;  // the block's hash in the candidate
    size_t memberCount = 0;
    bool heartbeatSeen = false;
};

// The last heartbeat of a member as of the block numbered asOf.
std::int64_t lastHeartbeatAsOf(const BranchMember& m, std::int64_t asOf) {
    if (m.heartbeats.empty() || m.heartbeats.back() <= asOf) return m.lastHeartbeat;
    auto it = std::upper_bound(m.heartbeats.begin(), m.heartbeats.end(), asOf);
    return it == m.heartbeats.begin() ? -1 : *(it - 1);
}

// The snapshot whose figures select the creator of `blockNumber`: the last one
// not above the selection boundary, else the first. Block numbers rise along
// an accepted branch, so the snapshots are sorted by number.
const BranchSnapshot* selectionSnapshotForBlock(const std::vector<BranchSnapshot>& snapshots,
                                                std::int64_t blockNumber, std::int64_t first) {
    if (snapshots.empty()) return nullptr;
    const std::int64_t boundary = CSelector::getSelectionBoundaryBlock(blockNumber, first);
    auto it = std::upper_bound(snapshots.begin(), snapshots.end(), boundary,
                               [](std::int64_t b, const BranchSnapshot& s) { return b < s.blockNumber; });
    return it == snapshots.begin() ? &snapshots.front() : &*(it - 1);
}

// The keys of the first `count` members active at `blockNumber`, their
// heartbeats read as of the block numbered asOf: every key when no member
// heartbeat was seen, else those whose last heartbeat is at least
// blockNumber - 5760. `validUpTo` receives the highest activity threshold
// (blockNumber - 5760) for which the same list holds.
void activeMemberKeysForBlock(const std::vector<BranchMember>& members, size_t count, bool heartbeatSeen,
                              std::int64_t asOf, std::int64_t blockNumber, std::vector<std::string>& keys,
                              std::int64_t& validUpTo) {
    keys.clear();
    validUpTo = kNoLimit;
    const std::int64_t threshold = blockNumber - CLedgerState::ACTIVE_WINDOW_BLOCKS;
    for (size_t i = 0; i < count; ++i) {
        if (!heartbeatSeen) {
            keys.push_back(members[i].key);
            continue;
        }
        std::int64_t last = lastHeartbeatAsOf(members[i], asOf);
        if (last >= threshold) {
            keys.push_back(members[i].key);
            validUpTo = std::min(validUpTo, last);
        }
    }
}

// An active-key list kept while it stays the same. Along the candidate the
// block numbers rise, so the activity threshold only rises: a list made at
// one threshold holds until the threshold passes the oldest last heartbeat
// in it, or until its source (snapshot, or the branch's members) changes.
struct ActiveKeyCache {
    bool filled = false;
    std::uint64_t source = 0;
    std::int64_t validUpTo = -1;
    std::vector<std::string> keys;

    template <class Fill>
    const std::vector<std::string>& get(std::uint64_t src, std::int64_t threshold, Fill fill) {
        if (!filled || source != src || threshold > validUpTo) {
            fill(keys, validUpTo);
            source = src;
            filled = true;
        }
        return keys;
    }
};

// Blocks in a row, going back from chain[index], created by `key`; at most 10.
// Every block of the key counts, also one it made as a selected member.
std::int64_t consecutiveRecoveryBlocksInBranch(const std::vector<block>& chain, size_t index,
                                               const std::string& key) {
    if (key.empty()) return 0;
    std::int64_t count = 0;
    for (size_t i = index + 1; i-- > 0 && count < CSelector::getRecoveryWindowBlocks();) {
        if (chain[i].creator_key != key) break;
        ++count;
    }
    return count;
}

struct Branch {
    std::unordered_map<std::string, double> balances;
    std::unordered_map<std::string, std::int64_t> nonces;
    std::vector<BranchMember> members;
    std::unordered_map<std::string, size_t> memberIndex;
    std::map<std::string, std::string> nameOwners;  // normalized name -> key
    // Every record hash of the branch, with the index of the block holding it.
    std::unordered_map<std::string, size_t> chainHashes;
    std::unordered_set<std::string> carryForwardKeys;
    std::vector<BranchSnapshot> snapshots;
    bool heartbeatSeen = false;
    // Changes whenever a member joins or sends a heartbeat: the members'
    // activity may have changed.
    std::uint64_t activityVersion = 0;
};

long branchMemberIndexByKey(const Branch& branch, const std::string& key) {
    auto it = branch.memberIndex.find(key);
    return it == branch.memberIndex.end() ? -1 : static_cast<long>(it->second);
}

bool branchNameTakenByAnother(const Branch& branch, const std::string& name, const std::string& key) {
    const std::string norm = CChainValidator::normalizedPublicName(name);
    if (norm.empty()) return false;
    if (norm == "#invalid") return true;
    auto it = branch.nameOwners.find(norm);
    return it != branch.nameOwners.end() && it->second != key;
}

// Claims `name` for the member `key`, releasing the member's old name.
bool claimBranchName(Branch& branch, const std::string& key, const std::string& name) {
    const std::string norm = CChainValidator::normalizedPublicName(name);
    if (norm.empty() || norm == "#invalid") return false;
    const long index = branchMemberIndexByKey(branch, key);
    if (index < 0) return false;
    if (branchNameTakenByAnother(branch, name, key)) return false;
    BranchMember& m = branch.members[static_cast<size_t>(index)];
    const std::string old = CChainValidator::normalizedPublicName(m.name);
    auto held = branch.nameOwners.find(old);
    if (!old.empty() && held != branch.nameOwners.end() && held->second == key) branch.nameOwners.erase(held);
    m.name = name;
    branch.nameOwners[norm] = key;
    return true;
}

double balanceOf(const Branch& branch, const std::string& key) {
    auto it = branch.balances.find(key);
    return it == branch.balances.end() ? 0 : it->second;
}

bool fail(std::string& reason, size_t* refusedIndex, size_t index, const char* text) {
    reason = text;
    if (refusedIndex) *refusedIndex = index;
    return false;
}

}  // namespace

bool CChainValidator::validateConnectedChain(const std::vector<block>& chain, std::string& reason,
                                             size_t* refusedIndex) {
    reason.clear();
    if (refusedIndex) *refusedIndex = chain.size();
    if (chain.empty()) return fail(reason, refusedIndex, 0, "candidate chain is empty");

    const CNetworkConfig config = CNetworkConfig::load("varnel.conf");
    const block& firstBlock = chain.front();
    const std::string recoveryKey = configuredRecoveryPublicKey(config, firstBlock.creator_key);

    CFunctions functions;
    CECDSACrypto crypto;
    Branch branch;
    branch.snapshots.reserve(chain.size());
    ActiveKeyCache primaryCache, fallbackCache;
    static const std::vector<std::string> noKeys;

    for (size_t i = 0; i < chain.size(); ++i) {
        const block& b = chain[i];
        auto refuse = [&](const char* text) { return fail(reason, refusedIndex, i, text); };

        if (!checkBlockIntegrity(b, reason)) {
            if (refusedIndex) *refusedIndex = i;
            return false;
        }

        if (i == 0) {
            // Unlike storage, which takes any block with a previous id below 1
            // for a genesis: the candidate's first block names no parent.
            if (b.previous_block_id > 0 || !b.previous_block_hash.empty()) return refuse("genesis block has a parent");
            if (!config.genesisMatches(b.number, b.hash)) return refuse("genesis block does not match varnel.conf");
        } else {
            const block& parent = chain[i - 1];
            if (b.previous_block_id != parent.number) return refuse("previous block id does not match parent");
            if (b.previous_block_id >= b.number) return refuse("previous block id is not before block number");
            if (b.previous_block_hash != parent.hash) return refuse("previous block hash does not match parent");

            // The creator test runs before this block's records, so the
            // fallback list is the branch after the parent.
            const BranchSnapshot* snap = selectionSnapshotForBlock(branch.snapshots, b.number, firstBlock.number);
            if (!snap || !snap->blockHash || snap->blockHash->empty()) return refuse("selection checkpoint is missing");
            const std::int64_t recoveryCount = consecutiveRecoveryBlocksInBranch(chain, i - 1, recoveryKey);
            const std::int64_t threshold = b.number - CLedgerState::ACTIVE_WINDOW_BLOCKS;

            // Without a heartbeat the list is the first memberCount keys,
            // whichever snapshot it comes from.
            const std::uint64_t primarySource =
                snap->heartbeatSeen ? (static_cast<std::uint64_t>(snap - branch.snapshots.data()) << 1) | 1
                                    : static_cast<std::uint64_t>(snap->memberCount) << 1;
            const std::vector<std::string>& primary =
                primaryCache.get(primarySource, threshold, [&](std::vector<std::string>& keys, std::int64_t& upTo) {
                    activeMemberKeysForBlock(branch.members, snap->memberCount, snap->heartbeatSeen, snap->blockNumber,
                                             b.number, keys, upTo);
                });
            // The fallback list decides only when the primary one is empty
            // (the snapshot's hash, the primary seed, is never empty here).
            const std::vector<std::string>& fallback =
                primary.empty()
                    ? fallbackCache.get(branch.activityVersion, threshold,
                                        [&](std::vector<std::string>& keys, std::int64_t& upTo) {
                                            activeMemberKeysForBlock(branch.members, branch.members.size(),
                                                                     branch.heartbeatSeen, kNoLimit, b.number, keys,
                                                                     upTo);
                                        })
                    : noKeys;
            const std::string creator =
                CSelector::getAuthorizedCreatorForBlock(b.number, *snap->blockHash, primary, parent.hash, fallback,
                                                        recoveryKey, recoveryCount, nullptr, nullptr);
            if (creator.empty()) return refuse("no active members or recovery creator can create blocks");
            if (creator != b.creator_key) return refuse("block creator is not selected for this slot");
        }

        const bool hasRoot = !b.records_merkle_root.empty();
        for (const record& r : b.records) {
            if (!functions.isRecordSizeValid(r)) return refuse("record is oversized");
            if (r.hash.empty() || r.hash != functions.getRecordHash(r)) return refuse("record hash mismatch");
            auto seen = branch.chainHashes.emplace(r.hash, i);
            if (!seen.second) {
                if (seen.first->second == i) return refuse("duplicate record hash in block");
                return refuse("duplicate record hash already exists in chain");
            }
            if (recordRequiresSenderSignature(r)) {
                if (r.sndkey.empty()) return refuse("record sender key is missing");
                if (r.sig.empty() || !crypto.VerifyMessageCompressed(r.hash, r.sig, r.sndkey))
                    return refuse("record signature is invalid");
            }

            switch (r.typ) {
                case CFunctions::ISSUE_CURRENCY:
                    if (!std::isfinite(r.amt) || r.amt < 0 || r.amt > 1) return refuse("issue amount is invalid");
                    if (r.sndkey != b.creator_key || r.rcvkey != b.creator_key)
                        return refuse("issue reward must pay the block creator");
                    // Added as it is: the check above keeps it within 0 to 1.
                    branch.balances[r.rcvkey] += r.amt;
                    break;

                case CFunctions::TRANSFER_CURRENCY: {
                    if (!std::isfinite(r.amt) || !std::isfinite(r.fee) || r.amt <= 0 || r.fee < 0)
                        return refuse("transfer amount or fee is invalid");
                    if (hasRoot) {
                        auto n = branch.nonces.find(r.sndkey);
                        if (r.nonce != (n == branch.nonces.end() ? 0 : n->second) + 1)
                            return refuse("transfer nonce is invalid");
                    }
                    const double debit = r.sndkey == r.rcvkey ? r.fee : r.amt + r.fee;
                    if (debit > balanceOf(branch, r.sndkey) + kTolerance)
                        return refuse("transfer overspends sender balance");
                    branch.balances[r.rcvkey] += r.amt;
                    branch.balances[r.sndkey] -= r.amt + r.fee;
                    branch.balances[b.creator_key] += r.fee;
                    if (hasRoot) branch.nonces[r.sndkey] = r.nonce;
                    break;
                }

                case CFunctions::VOTE:
                    if (!std::isfinite(r.fee) || r.fee < 0 || r.fee > balanceOf(branch, r.sndkey) + kTolerance)
                        return refuse("vote fee overspends sender balance");
                    branch.balances[r.sndkey] -= r.fee;
                    branch.balances[b.creator_key] += r.fee;
                    break;

                case CFunctions::JOIN_NETWORK: {
                    const bool member = branchMemberIndexByKey(branch, r.sndkey) >= 0;
                    // The first block may repeat a join; later blocks may not.
                    if (i > 0 && member) return refuse("member already joined");
                    if (!r.name.empty() && branchNameTakenByAnother(branch, r.name, r.sndkey))
                        return refuse("public name is unavailable");
                    // As in the ledger, only a key's first join claims its
                    // name, so the names here stay those the ledger shows.
                    if (!member) {
                        BranchMember m;
                        m.key = r.sndkey;
                        m.joinedBlock = b.number;
                        branch.memberIndex.emplace(r.sndkey, branch.members.size());
                        branch.members.push_back(std::move(m));
                        ++branch.activityVersion;
                        if (!r.name.empty() && !claimBranchName(branch, r.sndkey, r.name))
                            return refuse("public name is unavailable");
                    }
                    break;
                }

                case CFunctions::UPDATE_NAME:
                    if (branchMemberIndexByKey(branch, r.sndkey) < 0)
                        return refuse("name update sender is not a member");
                    if (r.name.empty() || !claimBranchName(branch, r.sndkey, r.name))
                        return refuse("public name is unavailable");
                    break;

                case CFunctions::HEART_BEAT: {
                    const long index = branchMemberIndexByKey(branch, r.sndkey);
                    if (index < 0) {
                        if (i > 0) return refuse("heartbeat sender is not a member");
                        // A non-member's heartbeat in the first block is
                        // accepted but never counts (the ledger counts it).
                        break;
                    }
                    BranchMember& m = branch.members[static_cast<size_t>(index)];
                    m.lastHeartbeat = b.number;
                    if (m.heartbeats.empty() || m.heartbeats.back() != b.number) m.heartbeats.push_back(b.number);
                    branch.heartbeatSeen = true;
                    ++branch.activityVersion;
                    break;
                }

                case CFunctions::CARRY_FORWARD: {
                    const std::int64_t checkpoint = CLedgerState::parseCarryForwardValueLong(r.value, "checkpoint");
                    const std::int64_t period = CLedgerState::parseCarryForwardValueLong(r.value, "period");
                    if (!std::isfinite(r.amt) || r.amt < 0 || checkpoint < 0 || period < 0 || checkpoint >= b.number)
                        return refuse("carry-forward amount is invalid");
                    // No snapshot test here, unlike the ledger; the self-claim
                    // rule is the ledger's.
                    if (r.sndkey == r.rcvkey && r.amt > 0) {
                        std::string key = CLedgerState::carryForwardKey(r);
                        if (!key.empty() && branch.carryForwardKeys.insert(std::move(key)).second)
                            branch.balances[r.sndkey] += 1;
                    }
                    break;
                }

                case CFunctions::PERIOD_SUMMARY:
                    return refuse("period summary records are not accepted");

                default:
                    return refuse("unknown record type");
            }
        }

        BranchSnapshot snap;
        snap.blockNumber = b.number;
        snap.blockHash = &b.hash;
        snap.memberCount = branch.members.size();
        snap.heartbeatSeen = branch.heartbeatSeen;
        branch.snapshots.push_back(snap);
    }
    return true;
}
