// The chain scan's kept walk: one walk of the stored chain from its first
// block along the next-block links, with everything the scan and the
// carry-forward balance rule set take from it: the blocks walked, the
// credits for the user index (each record once by hash; an issue above 1 or
// below 0 counts 1; a basic carry-forward record earns its sender 1 once per
// carry-forward key when its snapshot test holds) and the rule set's balance
// history.
//
// The walk is kept process-wide. At an unchanged store generation it is
// taken as it is; after blocks were added on the walked chain it is
// continued from its last block; anything else (and every listed walk,
// which shows every block) walks afresh. Its results are those of a fresh
// walk in every case.
//
// Only the chain scan's own files include this header; every call holds
// CChainScan::scanLock().
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "chain/chainscan.h"
#include "chain/replay/keptwalk.h"
#include "chain/rules/hashset.h"
#include "ledger/functions.h"
#include "ledger/threadsafety.h"

namespace scanwalk {

using Block = CFunctions::block_structure;
using Record = CFunctions::record_structure;

// One walk of the chain with everything the scan and the carry-forward rule
// set take from it. Process-wide (keptWalk()) and used only under the scan
// lock.
struct Walk {
    // What the walk saw of the store (its generation and trail are kept
    // beside it, in keptWalk(); the last block number in it is
    // numbers.back()).
    std::int64_t latest = -1;            // the latest block number the rule set stopped at
    std::int64_t frozenAt = -1;          // index of the block after which the rule set stopped, -1 none
    bool snapshotWithoutLatest = false;  // a snapshot test met a store without latest block
    std::vector<std::int64_t> numbers;   // the blocks walked, in order
    Block lastBlock;

    // Keys met, numbered once.
    std::vector<std::string> keys;
    std::unordered_map<std::string, std::uint32_t> keyIds;

    // The scan's rules: records met once by hash, carry-forward keys that
    // earned credit, and the credits in walk order.
    CHashSet seen;
    std::unordered_set<std::string> creditedCarryForwardKeys;
    struct Credit {
        std::uint32_t block;  // index into numbers
        std::uint32_t key;
        double amount;
    };
    std::vector<Credit> credits;

    // The carry-forward rule set: running balances and, per key, its
    // balance after each block that changed it.
    std::vector<double> ruleBalance;
    std::vector<std::vector<std::pair<std::int64_t, double>>> ruleHistory;
    std::vector<std::uint32_t> touchedAt;  // per key: 1 + index of the last block that changed it
    std::unordered_set<std::string> ruleCarryForwardKeys;

    std::uint32_t keyId(const std::string& key) {
        auto found = keyIds.find(key);
        if (found != keyIds.end()) return found->second;
        std::uint32_t id = static_cast<std::uint32_t>(keys.size());
        keys.push_back(key);
        keyIds.emplace(key, id);
        ruleBalance.push_back(0);
        ruleHistory.emplace_back();
        touchedAt.push_back(0);
        return id;
    }

    bool ruleStopped() const { return frozenAt >= 0; }

    // The rule set's balance of key after the walked blocks numbered up to n.
    double ruleBalanceAt(const std::string& key, std::int64_t n) const {
        if (key.empty() || latest < 0) return 0;
        auto found = keyIds.find(key);
        if (found == keyIds.end()) return 0;
        const auto& h = ruleHistory[found->second];
        auto it = std::upper_bound(h.begin(), h.end(), n, [](std::int64_t v, const std::pair<std::int64_t, double>& e) {
            return v < e.first;
        });
        return it == h.begin() ? 0 : std::prev(it)->second;
    }
};

// The one kept walk, with the store generation it was last brought to and
// its trail.
CKeptWalk<Walk>& keptWalk() REQUIRES(CChainScan::scanLock());

// The walk of the store as it is now: the kept one when the store has not
// changed, the kept one continued when only blocks were added on it, else a
// new one (always new when a listing is given, which is handed every block
// walked, then end()). Null for a store without first block. The walk stays
// keptWalk().value() until the next call.
Walk* currentWalk(CBlockDB& db, CChainScan::block_listing* listing) REQUIRES(CChainScan::scanLock());

// Makes the kept walk from `count` blocks the caller holds, in walk order
// (blockAt(0) the first block), as currentWalk would walk them, then goes
// on along any link past the last one; CChainScan::keepWalkOf tells when.
// Keeps nothing when blockAt(0) is not the store's first block.
void keepWalkOf(CBlockDB& db, std::size_t count, const std::function<const Block&(std::size_t)>& blockAt)
    REQUIRES(CChainScan::scanLock());

// Where the links from the first block end now; -1 when nothing is reached.
// Called with a walk that visited a block.
std::int64_t connectedEnd(CBlockDB& db, const Walk& w) REQUIRES(CChainScan::scanLock());

}  // namespace scanwalk
