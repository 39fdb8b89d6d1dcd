// The connected-chain rules: a candidate chain, from its own first block to
// its last, replayed in memory as one branch with every consensus rule
// applied to every block. The best-chain rebuild calls this with the chain it
// has picked; only a chain that passes becomes canonical.
//
// The block and record rules are those of CBlockRules with its
// connected-chain options; blockrules.h lists where they differ on purpose
// from the storage rules (validateBlockForStorage). In short: every rule
// applies to every block, whatever the stored tip; membership and names
// follow the branch record by record; the candidate's first block names no
// parent; the creator test reads snapshots of the candidate itself.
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
#include "chain/replay/connectedchain.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "chain/rules/blockrules.h"
#include "chain/rules/hashset.h"
#include "chain/rules/selector.h"
#include "ledger/ecdsacrypto.h"
#include "ledger/networkconfig.h"
#include "ledger/textutil.h"

namespace {

using block = CFunctions::block_structure;
using record = CFunctions::record_structure;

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
// heartbeats read as of the block numbered asOf (CBlockRules::isActiveMember).
// `validUpTo` receives the highest activity threshold
// (CBlockRules::activityThreshold) for which the same list holds.
void activeMemberKeysForBlock(const std::vector<BranchMember>& members, size_t count, bool heartbeatSeen,
                              std::int64_t asOf, std::int64_t blockNumber, std::vector<std::string>& keys,
                              std::int64_t& validUpTo) {
    keys.clear();
    validUpTo = kNoLimit;
    for (size_t i = 0; i < count; ++i) {
        const std::int64_t last = heartbeatSeen ? lastHeartbeatAsOf(members[i], asOf) : -1;
        if (!CBlockRules::isActiveMember(heartbeatSeen, last, blockNumber)) continue;
        keys.push_back(members[i].key);
        if (heartbeatSeen) validUpTo = std::min(validUpTo, last);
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
    CPackedHash digest;  // kChainHash
};

}  // namespace

// The branch, as the record rules read and change it.
struct CConnectedChain::replay_state final : CBlockRules::ledger_view {
    CNetworkConfig config;
    std::string recoveryKey;  // set by the first block
    std::int64_t firstNumber = -1;

    std::unordered_map<std::string, double> balances;
    std::unordered_map<std::string, std::int64_t> nonces;
    std::vector<BranchMember> members;
    std::unordered_map<std::string, size_t> memberIndex;
    std::map<std::string, std::string> nameOwners;  // normalized name -> key
    // Every record hash of the branch, with the position of the block holding it.
    CHashMap<std::uint32_t> chainHashes;
    std::unordered_set<std::string> carryForwardKeys;
    bool heartbeatSeen = false;
    // Moves whenever a member joins or sends a heartbeat, or a block is taken
    // back: the members' activity may have changed. Never moves backwards.
    std::uint64_t activityVersion = 0;

    // Per accepted block.
    std::vector<BranchSnapshot> snapshots;
    // Block hashes; a text that is no 64-digit lower-case hex is kept whole
    // in hashTexts as well.
    std::vector<CPackedHash> hashes;
    std::unordered_map<size_t, std::string> hashTexts;

    std::string hashText(size_t i) const {
        if (hashes[i].isNormal()) return hashes[i].text();
        return hashTexts.at(i);
    }
    // Blocks in a row, ending with this one, that the recovery key created; at most 10.
    std::vector<std::uint8_t> recoveryRun;
    // The changes of the last accepted blocks, oldest first; the changes of
    // the block being replayed go to `current` until it is accepted.
    std::deque<std::vector<Undo>> undo;
    std::vector<Undo> current;

    ActiveKeyCache primaryCache, fallbackCache;

    explicit replay_state(const CNetworkConfig& c) : config(c) {}

    long memberIndexByKey(const std::string& key) const {
        auto it = memberIndex.find(key);
        return it == memberIndex.end() ? -1 : static_cast<long>(it->second);
    }

    double balance(const std::string& key) const override {
        auto it = balances.find(key);
        return it == balances.end() ? 0 : it->second;
    }

    std::int64_t lastNonce(const std::string& key) const override {
        auto it = nonces.find(key);
        return it == nonces.end() ? 0 : it->second;
    }

    bool isMember(const std::string& key) const override { return memberIndexByKey(key) >= 0; }

    const std::string* nameOwner(const std::string& norm) const override {
        auto it = nameOwners.find(norm);
        return it == nameOwners.end() ? nullptr : &it->second;
    }

    std::string memberName(const std::string& key) const override {
        const long index = memberIndexByKey(key);
        return index < 0 ? std::string() : members[static_cast<size_t>(index)].name;
    }

    // The digest of the record hash last looked up: the rules add a record's
    // hash right after looking it up.
    mutable std::string lookedUpHash;
    mutable CPackedHash lookedUpDigest;
    const CPackedHash& recordDigest(const std::string& hash) const {
        if (hash != lookedUpHash) {
            lookedUpDigest = CPackedHash::of(hash);
            lookedUpHash.assign(hash);
        }
        return lookedUpDigest;
    }

    // The block being replayed takes the next position.
    CBlockRules::hash_seen seenHash(const std::string& hash) const override {
        auto it = chainHashes.find(recordDigest(hash));
        if (it == chainHashes.end()) return CBlockRules::hash_seen::kNew;
        return it->second == hashes.size() ? CBlockRules::hash_seen::kInBlock : CBlockRules::hash_seen::kInChain;
    }

    bool carryForwardCredited(const std::string& key) const override { return carryForwardKeys.count(key) != 0; }

    void addBalance(const std::string& key, double delta) override {
        auto [it, inserted] = balances.emplace(key, 0.0);
        Undo u{Undo::kBalance};
        u.key = key;
        u.had = !inserted;
        u.amount = it->second;
        current.push_back(std::move(u));
        it->second += delta;
    }

    void setNonce(const std::string& key, std::int64_t nonce) override {
        auto [it, inserted] = nonces.emplace(key, 0);
        Undo u{Undo::kNonce};
        u.key = key;
        u.had = !inserted;
        u.integer = it->second;
        current.push_back(std::move(u));
        it->second = nonce;
    }

    void addHash(const std::string& hash) override {
        Undo u{Undo::kChainHash};
        u.digest = recordDigest(hash);
        chainHashes.emplace(u.digest, static_cast<std::uint32_t>(hashes.size()));
        current.push_back(std::move(u));
    }

    void setNameOwner(const std::string& norm, const std::string* owner) override {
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

    void setMemberName(const std::string& key, const std::string& name) override {
        const long index = memberIndexByKey(key);
        if (index < 0) return;
        BranchMember& m = members[static_cast<size_t>(index)];
        Undo u{Undo::kMemberName};
        u.index = static_cast<size_t>(index);
        u.text = m.name;
        current.push_back(std::move(u));
        m.name = name;
    }

    void join(const std::string& key, std::int64_t number) override {
        BranchMember m;
        m.key = key;
        m.joinedBlock = number;
        memberIndex.emplace(key, members.size());
        members.push_back(std::move(m));
        ++activityVersion;
        current.push_back(Undo{Undo::kMemberJoined});
    }

    void heartbeat(const std::string& key, std::int64_t number) override {
        const long found = memberIndexByKey(key);
        if (found < 0) return;
        const size_t index = static_cast<size_t>(found);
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

    void markCarryForwardCredited(const std::string& key) override {
        if (!carryForwardKeys.insert(key).second) return;
        Undo u{Undo::kCarryForward};
        u.key = key;
        current.push_back(std::move(u));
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

    bool append(const block& b, std::string& reason, bool formChecked);
};

bool CConnectedChain::replay_state::append(const block& b, std::string& reason, bool formChecked) {
    reason.clear();
    current.clear();
    const size_t i = hashes.size();
    if (!formChecked && !CBlockRules::checkBlockIntegrity(b, reason)) return false;

    if (i == 0) {
        // Unlike storage, which takes any block with a previous id below 1
        // for a genesis: the candidate's first block names no parent.
        if (b.previous_block_id > 0 || !b.previous_block_hash.empty())
            return refuse(reason, CBlockRules::GENESIS_HAS_PARENT);
        if (!config.genesisMatches(b.number, b.hash)) return refuse(reason, CBlockRules::GENESIS_MISMATCH);
        recoveryKey = CBlockRules::configuredRecoveryPublicKey(config, b.creator_key);
        firstNumber = b.number;
    } else {
        const std::int64_t parentNumber = snapshots.back().blockNumber;
        const std::string parentHash = hashText(hashes.size() - 1);
        if (b.previous_block_id != parentNumber) return refuse(reason, CBlockRules::PREVIOUS_ID_NOT_PARENT);
        if (b.previous_block_id >= b.number) return refuse(reason, CBlockRules::PREVIOUS_NOT_BEFORE);
        if (b.previous_block_hash != parentHash) return refuse(reason, CBlockRules::PREVIOUS_HASH_NOT_PARENT);

        // The creator test runs before this block's records, so the
        // fallback list is the branch after the parent.
        const size_t at = selectionSnapshotForBlock(snapshots, b.number, firstNumber);
        const BranchSnapshot& snap = snapshots[at];
        const std::string seed = hashText(at);
        if (seed.empty()) return refuse(reason, CBlockRules::CHECKPOINT_MISSING);
        const std::int64_t recoveryCount = recoveryRun.back();
        const std::int64_t threshold = CBlockRules::activityThreshold(b.number);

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
        if (!CBlockRules::checkCreator(b, seed, primary, parentHash, fallback, recoveryKey, recoveryCount, reason)) {
            revert(current);
            return false;
        }
    }

    CBlockRules::block_scope scope = CBlockRules::scopeOf(b, i == 0);
    CBlockRules::rule_options options = CBlockRules::connectedChainOptions();
    options.formChecked = formChecked;
    if (!CBlockRules::admitRecords(*this, scope, b, options, reason)) {
        revert(current);
        return false;
    }

    BranchSnapshot snap;
    snap.blockNumber = b.number;
    snap.memberCount = members.size();
    snap.heartbeatSeen = heartbeatSeen;
    snapshots.push_back(snap);
    hashes.push_back(CPackedHash::of(b.hash));
    if (!hashes.back().isNormal()) hashTexts[i] = b.hash;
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

CConnectedChain::CConnectedChain(const CNetworkConfig& config) : state_(std::make_unique<replay_state>(config)) {}
CConnectedChain::~CConnectedChain() = default;

std::unique_ptr<CConnectedChain> CConnectedChain::clone() const {
    auto copy = std::make_unique<CConnectedChain>(state_->config);
    *copy->state_ = *state_;
    return copy;
}

bool CConnectedChain::append(const block& b, std::string& reason, bool formChecked) {
    return state_->append(b, reason, formChecked);
}

bool CConnectedChain::pop() {
    replay_state& s = *state_;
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
    const replay_state& s = *state_;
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
        for (const auto& [h, at] : s.chainHashes) lines.push_back("record " + h.text() + " " + std::to_string(at));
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
