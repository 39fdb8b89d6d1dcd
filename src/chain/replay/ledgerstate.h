// The chain replayed into figures: balances, transfer nonces, members, public
// names, heartbeats, carry-forward credits and totals.
//
// One replay engine serves every caller. Its slot-independent result for a
// stretch of chain (the `core`) is shared, never copied, between the states
// handed out; the figures that depend on the current slot or on a queried key
// are worked out on top of it for each call. The core of the tip is extended
// block by block as the chain grows instead of being replayed from the start.
//
// The engine's parts live beside this file, behind headers only they
// include: blockreplay (what one block does to a core), lineage (the record
// hashes and balance history the cores of one line of chain share) and
// corecache (the cores kept by walk, under the build lock). ledgerstate.cpp
// holds the states handed out and the seeding of the cache by its callers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "chain/rules/recordrules.h"
#include "ledger/functions.h"

class CBlockDB;

class CLedgerState {
public:
    using member_state = recordrules::member_state;

    // Record hashes and carry-forward snapshots of one line of chain, shared
    // by all the cores along it. Entries are only appended; each core sees
    // the prefix that was there when it was made.
    struct lineage;

    // The record hashes a state has replayed: a read-only view of its
    // lineage, cheap to copy.
    class hash_set {
    public:
        hash_set() = default;
        hash_set(std::shared_ptr<const lineage> lin, std::uint64_t upto) : lin_(std::move(lin)), upto_(upto) {}
        bool contains(const std::string& hash) const;
        size_t count(const std::string& hash) const { return contains(hash) ? 1 : 0; }
        size_t size() const { return static_cast<size_t>(upto_); }
        bool empty() const { return upto_ == 0; }

    private:
        std::shared_ptr<const lineage> lin_;
        std::uint64_t upto_ = 0;
    };

    struct state {
        std::map<std::string, double> balances;
        std::map<std::string, std::int64_t> lastTransferNonce;
        std::map<std::string, std::string> memberNames;
        hash_set acceptedHashes;
        std::set<std::string> carryForwardKeys;
        std::vector<member_state> memberList;
        std::vector<std::string> activeMemberKeys;
        double totalIssued = 0;
        double totalBalance = 0;
        double queriedBalance = 0;
        bool queriedJoined = false;
        bool queriedActive = false;
        bool queriedNeedsHeartbeat = false;
        bool heartbeatSeen = false;
        std::int64_t queriedLastHeartbeat = -1;
        std::int64_t firstBlockId = -1;
        std::int64_t stopBlockId = -1;
        std::int64_t blockCount = 0;
        CFunctions::block_structure lastBlock;
    };

    // The replay of one stretch of chain from the first block, independent of
    // the current slot and of any queried key.
    struct core {
        std::map<std::string, double> balances;
        std::map<std::string, std::int64_t> lastTransferNonce;
        std::set<std::string> carryForwardKeys;
        std::vector<member_state> memberList;  // lastHeartbeat kept current
        std::unordered_map<std::string, size_t> memberIndex;
        std::map<std::string, std::string> nameOwners;  // normalized name -> key
        std::unordered_map<std::string, std::int64_t> lastHeartbeatBySender;
        double totalIssued = 0;
        double totalBalance = 0;
        bool heartbeatSeen = false;
        std::int64_t firstBlockId = -1;
        std::int64_t stopBlockId = -1;
        std::int64_t blockCount = 0;
        CFunctions::block_structure lastBlock;
        std::string firstHash;  // hash of the first block replayed

        std::shared_ptr<lineage> lin;
        std::uint64_t hashCount = 0;  // hashes of the lineage this core sees
        std::uint64_t token = 0;      // identity, to tell the lineage's tail

        bool hasHash(const std::string& hash) const;
        hash_set hashes() const { return hash_set(lin, hashCount); }
        // The balance of key by issue, transfer and vote records alone after
        // the last replayed block numbered at most `block`; 0 when none.
        double basicBalanceAt(const std::string& key, std::int64_t block) const;
        bool isMember(const std::string& key) const { return memberIndex.count(key) != 0; }
        // The balance of key after the last replayed block; 0 for a key
        // the chain never credited.
        double balanceOf(const std::string& key) const {
            const auto it = balances.find(key);
            return it == balances.end() ? 0.0 : it->second;
        }
        // The public names of the members that set one, by key.
        std::map<std::string, std::string> memberNames() const;
        // The public name of key as memberNames() holds it; empty for a key
        // that set none or is no member.
        std::string nameOf(const std::string& key) const;
    };
    using core_ptr = std::shared_ptr<const core>;

    // The figures of one queried key that a state carries (its queried*
    // members), worked out at slot `now`.
    struct key_figures {
        double balance = 0;
        bool joined = false;
        bool active = false;
        bool needsHeartbeat = false;
        std::int64_t lastHeartbeat = -1;
    };

    static state build(CBlockDB& db, const std::string& key, std::int64_t limit);
    static double balanceAtBlock(CBlockDB& db, const std::string& key, std::int64_t block);
    static std::int64_t confirmedStopBlock(CBlockDB& db, int confirmations);
    // The first block's number as db.getFirstBlockId() gives it, read once
    // per store generation with the tip's (the ends every replay starts from).
    static std::int64_t firstBlockId(CBlockDB& db);
    static std::vector<std::string> activeMemberKeysAt(const state& s, std::int64_t block);
    // The same for the state a core gives, read from the core itself.
    static std::vector<std::string> activeMemberKeysAt(const core& c, std::int64_t block);

    // The engine. The core of the replay up to `limit` (the tip when limit is
    // 0 or below), or null for an empty store. byLinks, when given, tells
    // whether the walk reached its end by "next:" entries alone (a walk
    // that holds until such an entry is rewritten).
    static core_ptr buildCore(CBlockDB& db, std::int64_t limit, bool* byLinks = nullptr);
    // The walk from `first` that replays every block up to number `through`,
    // past the tip too when links lead there.
    static core_ptr walkCore(CBlockDB& db, std::int64_t first, std::int64_t through);
    // The core of no block at all: where a genesis block starts.
    static core_ptr emptyCore();
    // The core after one more block. `db` answers nothing here: the block's
    // carry-forward checkpoints are measured against the core itself.
    static core_ptr extendCore(const core_ptr& parent, const CFunctions::block_structure& block);
    // Moves `c` on to the core after `block`, as extendCore gives it, for a
    // caller that carries one state along a run of blocks. When c has
    // exactly `holders` references, all of them the caller's (it keeps the
    // ones it does not own from being read meanwhile), and c is the tail of
    // its lineage, the core grows in place: no copy of it is made and none
    // freed. Otherwise c becomes an extended copy, and every other holder
    // of the old core sees it unchanged. True when it grew in place.
    static bool advanceCore(core_ptr& c, const CFunctions::block_structure& block, long holders);
    // A copy of `c` that keeps what c holds now while c grows on in place:
    // it sees the prefix of the lineage c sees, and never takes its tail.
    static core_ptr snapshotCore(const core& c);
    // The state a caller sees: the core with the figures of `key` at slot `now`.
    static state stateFromCore(const core& c, const std::string& key, std::int64_t now);
    // The figures of `key` that stateFromCore(c, key, now) gives, without
    // copying the core: for a caller that wants one key's figures (all
    // defaults for an empty key).
    static key_figures figuresOf(const core& c, const std::string& key, std::int64_t now);

    // A replay that its owner drives along a walk of its own, one block at a
    // time, growing one core in place on a lineage of its own that no cache
    // holds: after each block, now() is the core that buildCore gives for a
    // walk that ends there. For a view that reads the replay at many points
    // of one walk. Not for use by two threads at once.
    class private_replay {
    public:
        private_replay();
        // Replays the next block of the walk (the first block first).
        void apply(const CFunctions::block_structure& block);
        const core& now() const { return *core_; }

    private:
        std::shared_ptr<core> core_;
    };

    // The record rules the replay applies, under the names the ledger's
    // callers use; each is defined once, in chain/rules/recordrules.h.
    static std::string normalizedPublicName(const std::string& name) { return recordrules::normalizedPublicName(name); }
    static std::int64_t parseCarryForwardValueLong(const std::string& value, const std::string& field) {
        return recordrules::parseCarryForwardValueLong(value, field);
    }
    static bool isBasicCarryForwardRecord(const CFunctions::record_structure& record, std::int64_t blockNumber) {
        return recordrules::isBasicCarryForwardRecord(record, blockNumber);
    }
    // The ledger's snapshot test for a carry-forward record: its checkpoint
    // is 0 or above and its amount is the recipient's balanceAtBlock at the
    // checkpoint within the amount tolerance.
    static bool carryForwardSnapshotMatches(CBlockDB& db, const CFunctions::record_structure& record);
    static std::string carryForwardKey(const CFunctions::record_structure& record) {
        return recordrules::carryForwardKey(record);
    }

    // Keeps `c`, a state made ahead of storage by extendCore block by block
    // from a walk's core (the storage validator's run on the tip), as the
    // walk's core of its last block, so that the next build of the tip goes
    // on from it instead of replaying those blocks a second time. The caller
    // vouches that a walk of the store by "next:" entries alone now reaches
    // c's last block along the blocks c replayed (the walk reached the run's
    // first parent so, and the run's blocks were just written with the
    // links to them).
    static void keepExtendedTip(const core_ptr& c);
    // Keeps the replay of the chain that the store's "next:" entries lead
    // along from its first block, made from blocks the caller holds already
    // (the best-chain rebuild, which has just read and written that chain),
    // so that the next replays go on from it instead of walking the store
    // from the first block: blockAt(i) gives the i-th of `count` blocks,
    // first block first. Keeps, as walks of the current link epoch, the core
    // after the last block and the cores after the last block numbered at
    // most each of `boundaries`. The caller vouches that a walk of the store
    // now visits exactly these blocks.
    static void keepReplayOf(std::size_t count,
                             const std::function<const CFunctions::block_structure&(std::size_t)>& blockAt,
                             std::vector<std::int64_t> boundaries);

    // Drops every cached core (tests and benchmarks).
    static void clearCache();
};
