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
#include "chain/connectedchain.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "chain/chainconstants.h"
#include "chain/chainvalidator.h"
#include "chain/ledgerstate.h"
#include "chain/selector.h"
#include "ledger/ecdsacrypto.h"
#include "ledger/networkconfig.h"

namespace {

using block = CFunctions::block_structure;
using record = CFunctions::record_structure;

constexpr std::int64_t kNoLimit = std::numeric_limits<std::int64_t>::max();

// A hash text kept in 33 bytes: a 64-digit lower-case hex text (every record
// and block hash that passed its checks) as its 32 bytes, any other text as
// its SHA-256 marked apart. A replay keeps one per record and per block, so
// the saving is most of the replay's memory.
struct Digest {
    std::array<unsigned char, 33> bytes{};
    bool operator==(const Digest& o) const { return bytes == o.bytes; }
};

struct DigestHash {
    std::size_t operator()(const Digest& d) const noexcept {
        std::size_t h;
        std::memcpy(&h, d.bytes.data() + 1, sizeof h);
        return h;
    }
};

int lowerHexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// True when text is 64 lower-case hex digits; out receives their bytes.
bool decodeLowerHex(const std::string& text, Digest& out) {
    if (text.size() != 64) return false;
    for (size_t i = 0; i < 32; ++i) {
        const int hi = lowerHexValue(text[2 * i]), lo = lowerHexValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.bytes[i + 1] = static_cast<unsigned char>(hi << 4 | lo);
    }
    out.bytes[0] = 0;
    return true;
}

Digest digestOf(const std::string& text) {
    Digest d;
    if (decodeLowerHex(text, d)) return d;
    const std::string sha = CECDSACrypto::sha256Hex(text);
    decodeLowerHex(sha, d);
    d.bytes[0] = 1;
    return d;
}

std::string digestText(const Digest& d) {
    static const char* const digits = "0123456789abcdef";
    std::string out(d.bytes[0] == 0 ? "" : "sha256:");
    for (size_t i = 1; i < d.bytes.size(); ++i) {
        out += digits[d.bytes[i] >> 4];
        out += digits[d.bytes[i] & 15];
    }
    return out;
}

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
    size_t memberCount = 0;
    bool heartbeatSeen = false;
};

// The last heartbeat of a member as of the block numbered asOf.
std::int64_t lastHeartbeatAsOf(const BranchMember& m, std::int64_t asOf) {
    if (m.heartbeats.empty() || m.heartbeats.back() <= asOf) return m.lastHeartbeat;
    auto it = std::upper_bound(m.heartbeats.begin(), m.heartbeats.end(), asOf);
    return it == m.heartbeats.begin() ? -1 : *(it - 1);
}

// The position of the snapshot whose figures select the creator of
// `blockNumber`: the last one not above the selection boundary, else the
// first. Block numbers rise along an accepted branch, so the snapshots are
// sorted by number. Call with at least one snapshot.
size_t selectionSnapshotForBlock(const std::vector<BranchSnapshot>& snapshots, std::int64_t blockNumber,
                                 std::int64_t first) {
    const std::int64_t boundary = CSelector::getSelectionBoundaryBlock(blockNumber, first);
    auto it = std::upper_bound(snapshots.begin(), snapshots.end(), boundary,
                               [](std::int64_t b, const BranchSnapshot& s) { return b < s.blockNumber; });
    return it == snapshots.begin() ? 0 : static_cast<size_t>(it - 1 - snapshots.begin());
}

// The keys of the first `count` members active at `blockNumber`, their
// heartbeats read as of the block numbered asOf: every key when no member
// heartbeat was seen, else those whose last heartbeat is at least
// blockNumber - kActivityWindowSlots. `validUpTo` receives the highest
// activity threshold (blockNumber - kActivityWindowSlots) for which the same
// list holds.
void activeMemberKeysForBlock(const std::vector<BranchMember>& members, size_t count, bool heartbeatSeen,
                              std::int64_t asOf, std::int64_t blockNumber, std::vector<std::string>& keys,
                              std::int64_t& validUpTo) {
    keys.clear();
    validUpTo = kNoLimit;
    const std::int64_t threshold = blockNumber - chainconstants::kActivityWindowSlots;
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

// An active-key list kept while it stays the same. Along the chain the block
// numbers rise, so the activity threshold only rises: a list made at one
// threshold holds until the threshold passes the oldest last heartbeat in
// it, or until its source (snapshot, or the branch's members) changes. A
// block taken back forgets it.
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

// One change of the branch state, kept so that a block can be taken back.
struct Undo {
    enum Kind : std::uint8_t {
        kBalance,        // key: balance before (had = whether it existed)
        kNonce,          // key: nonce before
        kNameOwner,      // key (normalized name): owner before in text
        kMemberName,     // index: name before in text
        kMemberJoined,   // the last member joined
        kHeartbeat,      // index: last heartbeat before in integer, pushed = history grew
        kHeartbeatSeen,  // flag before in had
        kChainHash,      // key: record hash added
        kCarryForward,   // key: carry-forward key added
    };
    explicit Undo(Kind k) : kind(k) {}
    Kind kind;
    bool had = false;
    bool pushed = false;
    size_t index = 0;
    double amount = 0;
    std::int64_t integer = 0;
    std::string key;
    std::string text;
    Digest digest;  // kChainHash
};

}  // namespace

struct CConnectedChain::State {
    CNetworkConfig config;
    std::string recoveryKey;  // set by the first block
    std::int64_t firstNumber = -1;

    std::unordered_map<std::string, double> balances;
    std::unordered_map<std::string, std::int64_t> nonces;
    std::vector<BranchMember> members;
    std::unordered_map<std::string, size_t> memberIndex;
    std::map<std::string, std::string> nameOwners;  // normalized name -> key
    // Every record hash of the branch, with the position of the block holding it.
    std::unordered_map<Digest, std::uint32_t, DigestHash> chainHashes;
    std::unordered_set<std::string> carryForwardKeys;
    bool heartbeatSeen = false;
    // Moves whenever a member joins or sends a heartbeat, or a block is taken
    // back: the members' activity may have changed. Never moves backwards.
    std::uint64_t activityVersion = 0;

    // Per accepted block.
    std::vector<BranchSnapshot> snapshots;
    // Block hashes; a text that is no 64-digit lower-case hex is kept whole
    // in hashTexts as well.
    std::vector<Digest> hashes;
    std::unordered_map<size_t, std::string> hashTexts;

    std::string hashText(size_t i) const {
        if (hashes[i].bytes[0] == 0) return digestText(hashes[i]);
        return hashTexts.at(i);
    }
    // Blocks in a row, ending with this one, that the recovery key created; at most 10.
    std::vector<std::uint8_t> recoveryRun;
    // The changes of the last accepted blocks, oldest first; the changes of
    // the block being replayed go to `current` until it is accepted.
    std::deque<std::vector<Undo>> undo;
    std::vector<Undo> current;

    ActiveKeyCache primaryCache, fallbackCache;
    CFunctions functions;
    CECDSACrypto crypto;

    explicit State(const CNetworkConfig& c) : config(c) {}

    long memberIndexByKey(const std::string& key) const {
        auto it = memberIndex.find(key);
        return it == memberIndex.end() ? -1 : static_cast<long>(it->second);
    }

    double balanceOf(const std::string& key) const {
        auto it = balances.find(key);
        return it == balances.end() ? 0 : it->second;
    }

    void addBalance(const std::string& key, double delta) {
        auto [it, inserted] = balances.emplace(key, 0.0);
        Undo u{Undo::kBalance};
        u.key = key;
        u.had = !inserted;
        u.amount = it->second;
        current.push_back(std::move(u));
        it->second += delta;
    }

    void setNonce(const std::string& key, std::int64_t nonce) {
        auto [it, inserted] = nonces.emplace(key, 0);
        Undo u{Undo::kNonce};
        u.key = key;
        u.had = !inserted;
        u.integer = it->second;
        current.push_back(std::move(u));
        it->second = nonce;
    }

    void setNameOwner(const std::string& norm, const std::string* owner) {
        auto it = nameOwners.find(norm);
        Undo u{Undo::kNameOwner};
        u.key = norm;
        u.had = it != nameOwners.end();
        if (u.had) u.text = it->second;
        current.push_back(std::move(u));
        if (owner)
            nameOwners[norm] = *owner;
        else if (it != nameOwners.end())
            nameOwners.erase(it);
    }

    bool nameTakenByAnother(const std::string& name, const std::string& key) const {
        const std::string norm = CChainValidator::normalizedPublicName(name);
        if (norm.empty()) return false;
        if (norm == "#invalid") return true;
        auto it = nameOwners.find(norm);
        return it != nameOwners.end() && it->second != key;
    }

    // Claims `name` for the member `key`, releasing the member's old name.
    bool claimName(const std::string& key, const std::string& name) {
        const std::string norm = CChainValidator::normalizedPublicName(name);
        if (norm.empty() || norm == "#invalid") return false;
        const long index = memberIndexByKey(key);
        if (index < 0) return false;
        if (nameTakenByAnother(name, key)) return false;
        BranchMember& m = members[static_cast<size_t>(index)];
        const std::string old = CChainValidator::normalizedPublicName(m.name);
        auto held = nameOwners.find(old);
        if (!old.empty() && held != nameOwners.end() && held->second == key) setNameOwner(old, nullptr);
        Undo u{Undo::kMemberName};
        u.index = static_cast<size_t>(index);
        u.text = m.name;
        current.push_back(std::move(u));
        m.name = name;
        setNameOwner(norm, &key);
        return true;
    }

    void join(const std::string& key, std::int64_t number) {
        BranchMember m;
        m.key = key;
        m.joinedBlock = number;
        memberIndex.emplace(key, members.size());
        members.push_back(std::move(m));
        ++activityVersion;
        current.push_back(Undo{Undo::kMemberJoined});
    }

    void heartbeat(size_t index, std::int64_t number) {
        BranchMember& m = members[index];
        Undo u{Undo::kHeartbeat};
        u.index = index;
        u.integer = m.lastHeartbeat;
        m.lastHeartbeat = number;
        u.pushed = m.heartbeats.empty() || m.heartbeats.back() != number;
        if (u.pushed) m.heartbeats.push_back(number);
        current.push_back(std::move(u));
        Undo seen{Undo::kHeartbeatSeen};
        seen.had = heartbeatSeen;
        current.push_back(std::move(seen));
        heartbeatSeen = true;
        ++activityVersion;
    }

    // Takes back the changes of one block, newest first.
    void revert(std::vector<Undo>& changes) {
        for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
            Undo& u = *it;
            switch (u.kind) {
                case Undo::kBalance:
                    if (u.had)
                        balances[u.key] = u.amount;
                    else
                        balances.erase(u.key);
                    break;
                case Undo::kNonce:
                    if (u.had)
                        nonces[u.key] = u.integer;
                    else
                        nonces.erase(u.key);
                    break;
                case Undo::kNameOwner:
                    if (u.had)
                        nameOwners[u.key] = std::move(u.text);
                    else
                        nameOwners.erase(u.key);
                    break;
                case Undo::kMemberName: members[u.index].name = std::move(u.text); break;
                case Undo::kMemberJoined:
                    memberIndex.erase(members.back().key);
                    members.pop_back();
                    break;
                case Undo::kHeartbeat: {
                    BranchMember& m = members[u.index];
                    m.lastHeartbeat = u.integer;
                    if (u.pushed) m.heartbeats.pop_back();
                    break;
                }
                case Undo::kHeartbeatSeen: heartbeatSeen = u.had; break;
                case Undo::kChainHash: chainHashes.erase(u.digest); break;
                case Undo::kCarryForward: carryForwardKeys.erase(u.key); break;
            }
        }
        changes.clear();
        ++activityVersion;
        primaryCache.filled = false;
        fallbackCache.filled = false;
    }

    bool refuse(std::string& reason, const char* text) {
        reason = text;
        revert(current);
        return false;
    }

    bool append(const block& b, std::string& reason);
};

bool CConnectedChain::State::append(const block& b, std::string& reason) {
    reason.clear();
    current.clear();
    const size_t i = hashes.size();
    if (!CChainValidator::checkBlockIntegrity(b, reason)) return false;

    if (i == 0) {
        // Unlike storage, which takes any block with a previous id below 1
        // for a genesis: the candidate's first block names no parent.
        if (b.previous_block_id > 0 || !b.previous_block_hash.empty())
            return refuse(reason, "genesis block has a parent");
        if (!config.genesisMatches(b.number, b.hash)) return refuse(reason, "genesis block does not match varnel.conf");
        recoveryKey = CChainValidator::configuredRecoveryPublicKey(config, b.creator_key);
        firstNumber = b.number;
    } else {
        const std::int64_t parentNumber = snapshots.back().blockNumber;
        const std::string parentHash = hashText(hashes.size() - 1);
        if (b.previous_block_id != parentNumber) return refuse(reason, "previous block id does not match parent");
        if (b.previous_block_id >= b.number) return refuse(reason, "previous block id is not before block number");
        if (b.previous_block_hash != parentHash) return refuse(reason, "previous block hash does not match parent");

        // The creator test runs before this block's records, so the
        // fallback list is the branch after the parent.
        const size_t at = selectionSnapshotForBlock(snapshots, b.number, firstNumber);
        const BranchSnapshot& snap = snapshots[at];
        const std::string seed = hashText(at);
        if (seed.empty()) return refuse(reason, "selection checkpoint is missing");
        const std::int64_t recoveryCount = recoveryRun.back();
        const std::int64_t threshold = b.number - chainconstants::kActivityWindowSlots;

        // Without a heartbeat the list is the first memberCount keys,
        // whichever snapshot it comes from.
        const std::uint64_t primarySource = snap.heartbeatSeen ? (static_cast<std::uint64_t>(at) << 1) | 1
                                                               : static_cast<std::uint64_t>(snap.memberCount) << 1;
        const std::vector<std::string>& primary =
            primaryCache.get(primarySource, threshold, [&](std::vector<std::string>& keys, std::int64_t& upTo) {
                activeMemberKeysForBlock(members, snap.memberCount, snap.heartbeatSeen, snap.blockNumber, b.number,
                                         keys, upTo);
            });
        // The fallback list decides only when the primary one is empty (the
        // snapshot's hash, the primary seed, is never empty here).
        static const std::vector<std::string> noKeys;
        const std::vector<std::string>& fallback =
            primary.empty() ? fallbackCache.get(activityVersion, threshold,
                                                [&](std::vector<std::string>& keys, std::int64_t& upTo) {
                                                    activeMemberKeysForBlock(members, members.size(), heartbeatSeen,
                                                                             kNoLimit, b.number, keys, upTo);
                                                })
                            : noKeys;
        const std::string creator = CSelector::getAuthorizedCreatorForBlock(
            b.number, seed, primary, parentHash, fallback, recoveryKey, recoveryCount, nullptr, nullptr);
        if (creator.empty()) return refuse(reason, "no active members or recovery creator can create blocks");
        if (creator != b.creator_key) return refuse(reason, "block creator is not selected for this slot");
    }

    const bool hasRoot = !b.records_merkle_root.empty();
    for (const record& r : b.records) {
        if (!functions.isRecordSizeValid(r)) return refuse(reason, "record is oversized");
        if (r.hash.empty() || r.hash != functions.getRecordHash(r)) return refuse(reason, "record hash mismatch");
        const Digest digest = digestOf(r.hash);
        auto seen = chainHashes.emplace(digest, static_cast<std::uint32_t>(i));
        if (!seen.second) {
            if (seen.first->second == i) return refuse(reason, "duplicate record hash in block");
            return refuse(reason, "duplicate record hash already exists in chain");
        }
        {
            Undo u{Undo::kChainHash};
            u.digest = digest;
            current.push_back(std::move(u));
        }
        if (CChainValidator::recordRequiresSenderSignature(r)) {
            if (r.sndkey.empty()) return refuse(reason, "record sender key is missing");
            if (r.sig.empty() || !crypto.VerifyMessageCompressed(r.hash, r.sig, r.sndkey))
                return refuse(reason, "record signature is invalid");
        }

        switch (r.typ) {
            case CFunctions::ISSUE_CURRENCY:
                if (!std::isfinite(r.amt) || r.amt < 0 || r.amt > 1) return refuse(reason, "issue amount is invalid");
                if (r.sndkey != b.creator_key || r.rcvkey != b.creator_key)
                    return refuse(reason, "issue reward must pay the block creator");
                // Added as it is: the check above keeps it within 0 to 1.
                addBalance(r.rcvkey, r.amt);
                break;

            case CFunctions::TRANSFER_CURRENCY: {
                if (!std::isfinite(r.amt) || !std::isfinite(r.fee) || r.amt <= 0 || r.fee < 0)
                    return refuse(reason, "transfer amount or fee is invalid");
                if (hasRoot) {
                    auto n = nonces.find(r.sndkey);
                    if (r.nonce != (n == nonces.end() ? 0 : n->second) + 1)
                        return refuse(reason, "transfer nonce is invalid");
                }
                const double debit = r.sndkey == r.rcvkey ? r.fee : r.amt + r.fee;
                if (debit > balanceOf(r.sndkey) + chainconstants::kAmountTolerance) return refuse(reason, "transfer overspends sender balance");
                addBalance(r.rcvkey, r.amt);
                addBalance(r.sndkey, -(r.amt + r.fee));
                addBalance(b.creator_key, r.fee);
                if (hasRoot) setNonce(r.sndkey, r.nonce);
                break;
            }

            case CFunctions::VOTE:
                if (!std::isfinite(r.fee) || r.fee < 0 || r.fee > balanceOf(r.sndkey) + chainconstants::kAmountTolerance)
                    return refuse(reason, "vote fee overspends sender balance");
                addBalance(r.sndkey, -r.fee);
                addBalance(b.creator_key, r.fee);
                break;

            case CFunctions::JOIN_NETWORK: {
                const bool member = memberIndexByKey(r.sndkey) >= 0;
                // The first block may repeat a join; later blocks may not.
                if (i > 0 && member) return refuse(reason, "member already joined");
                if (!r.name.empty() && nameTakenByAnother(r.name, r.sndkey))
                    return refuse(reason, "public name is unavailable");
                // As in the ledger, only a key's first join claims its name,
                // so the names here stay those the ledger shows.
                if (!member) {
                    join(r.sndkey, b.number);
                    if (!r.name.empty() && !claimName(r.sndkey, r.name))
                        return refuse(reason, "public name is unavailable");
                }
                break;
            }

            case CFunctions::UPDATE_NAME:
                if (memberIndexByKey(r.sndkey) < 0) return refuse(reason, "name update sender is not a member");
                if (r.name.empty() || !claimName(r.sndkey, r.name)) return refuse(reason, "public name is unavailable");
                break;

            case CFunctions::HEART_BEAT: {
                const long index = memberIndexByKey(r.sndkey);
                if (index < 0) {
                    if (i > 0) return refuse(reason, "heartbeat sender is not a member");
                    // A non-member's heartbeat in the first block is accepted
                    // but never counts (the ledger counts it).
                    break;
                }
                heartbeat(static_cast<size_t>(index), b.number);
                break;
            }

            case CFunctions::CARRY_FORWARD: {
                const std::int64_t checkpoint = CLedgerState::parseCarryForwardValueLong(r.value, "checkpoint");
                const std::int64_t period = CLedgerState::parseCarryForwardValueLong(r.value, "period");
                if (!std::isfinite(r.amt) || r.amt < 0 || checkpoint < 0 || period < 0 || checkpoint >= b.number)
                    return refuse(reason, "carry-forward amount is invalid");
                // No snapshot test here, unlike the ledger; the self-claim
                // rule is the ledger's.
                if (r.sndkey == r.rcvkey && r.amt > 0) {
                    std::string key = CLedgerState::carryForwardKey(r);
                    if (!key.empty() && carryForwardKeys.insert(key).second) {
                        Undo u{Undo::kCarryForward};
                        u.key = std::move(key);
                        current.push_back(std::move(u));
                        addBalance(r.sndkey, 1);
                    }
                }
                break;
            }

            case CFunctions::PERIOD_SUMMARY: return refuse(reason, "period summary records are not accepted");

            default: return refuse(reason, "unknown record type");
        }
    }

    BranchSnapshot snap;
    snap.blockNumber = b.number;
    snap.memberCount = members.size();
    snap.heartbeatSeen = heartbeatSeen;
    snapshots.push_back(snap);
    hashes.push_back(digestOf(b.hash));
    if (hashes.back().bytes[0] != 0) hashTexts[i] = b.hash;
    const bool byRecovery = !recoveryKey.empty() && b.creator_key == recoveryKey;
    const std::uint8_t before = recoveryRun.empty() ? 0 : recoveryRun.back();
    recoveryRun.push_back(
        byRecovery ? static_cast<std::uint8_t>(std::min<std::int64_t>(before + 1, CSelector::getRecoveryWindowBlocks()))
                   : 0);
    undo.push_back(std::move(current));
    current.clear();
    if (undo.size() > UNDO_DEPTH) undo.pop_front();
    return true;
}

CConnectedChain::CConnectedChain(const CNetworkConfig& config) : state_(std::make_unique<State>(config)) {}
CConnectedChain::~CConnectedChain() = default;

bool CConnectedChain::append(const block& b, std::string& reason) { return state_->append(b, reason); }

bool CConnectedChain::pop() {
    State& s = *state_;
    if (s.undo.empty() || s.hashes.empty()) return false;
    s.revert(s.undo.back());
    s.undo.pop_back();
    s.snapshots.pop_back();
    s.hashTexts.erase(s.hashes.size() - 1);
    s.hashes.pop_back();
    s.recoveryRun.pop_back();
    if (s.hashes.empty()) {
        s.recoveryKey.clear();
        s.firstNumber = -1;
    }
    return true;
}

size_t CConnectedChain::size() const { return state_->hashes.size(); }
size_t CConnectedChain::undoable() const { return state_->undo.size(); }
std::string CConnectedChain::hashAt(size_t index) const {
    if (index >= state_->hashes.size()) return std::string();
    return state_->hashText(index);
}

std::string CConnectedChain::fingerprint() const {
    const State& s = *state_;
    std::string out = "first " + std::to_string(s.firstNumber) + " recovery " + s.recoveryKey + " seen " +
                      (s.heartbeatSeen ? "1" : "0") + "\n";
    auto sortedLines = [&](auto&& each) {
        std::vector<std::string> lines;
        each(lines);
        std::sort(lines.begin(), lines.end());
        for (const std::string& l : lines) out += l + "\n";
    };
    sortedLines([&](auto& lines) {
        for (const auto& [k, v] : s.balances) {
            char exact[64];
            std::snprintf(exact, sizeof exact, "%a", v);  // every bit of the figure
            lines.push_back("balance " + k + " " + exact);
        }
    });
    sortedLines([&](auto& lines) {
        for (const auto& [k, v] : s.nonces) lines.push_back("nonce " + k + " " + std::to_string(v));
    });
    for (const BranchMember& m : s.members) {
        out += "member " + m.key + " " + m.name + " " + std::to_string(m.joinedBlock) + " " +
               std::to_string(m.lastHeartbeat);
        for (std::int64_t h : m.heartbeats) out += " " + std::to_string(h);
        out += "\n";
    }
    for (const auto& [name, key] : s.nameOwners) out += "name " + name + " " + key + "\n";
    sortedLines([&](auto& lines) {
        for (const auto& [h, at] : s.chainHashes) lines.push_back("record " + digestText(h) + " " + std::to_string(at));
    });
    sortedLines([&](auto& lines) {
        for (const std::string& k : s.carryForwardKeys) lines.push_back("carry " + k);
    });
    for (size_t i = 0; i < s.hashes.size(); ++i)
        out += "block " + s.hashText(i) + " " + std::to_string(s.snapshots[i].blockNumber) + " " +
               std::to_string(s.snapshots[i].memberCount) + " " + (s.snapshots[i].heartbeatSeen ? "1" : "0") + " " +
               std::to_string(s.recoveryRun[i]) + "\n";
    return out;
}

bool CChainValidator::validateConnectedChain(const std::vector<block>& chain, std::string& reason,
                                             size_t* refusedIndex) {
    reason.clear();
    if (refusedIndex) *refusedIndex = chain.size();
    if (chain.empty()) {
        reason = "candidate chain is empty";
        if (refusedIndex) *refusedIndex = 0;
        return false;
    }
    CConnectedChain replay(CNetworkConfig::load("varnel.conf"));
    for (size_t i = 0; i < chain.size(); ++i) {
        if (!replay.append(chain[i], reason)) {
            if (refusedIndex) *refusedIndex = i;
            return false;
        }
    }
    return true;
}
