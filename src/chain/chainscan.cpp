#include "chain/chainscan.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <vector>

#include "chain/rules/chainconstants.h"
#include "chain/rules/recordrules.h"
#include "chain/rules/selector.h"
#include "chain/scanwalk.h"
#include "chain/store/blockdb.h"
#include "chain/store/userdb.h"

namespace {

using scanwalk::connectedEnd;
using scanwalk::currentWalk;
using scanwalk::keptWalk;
using scanwalk::Walk;

// Moves the stored tip to where the walk ended. Under the store lock, so a
// block store or a best-chain rebuild never interleaves; when the store
// changed since the walk (made at generation), the end is found again first.
void repairTip(CBlockDB& db, const Walk& w, std::uint64_t generation) REQUIRES(CChainScan::scanLock()) {
    if (w.numbers.empty()) return;
    std::int64_t end = w.numbers.back();
    if (end == db.getLatestBlockId()) return;
    CLockGuard lock(CBlockDB::storeLock());
    const std::int64_t latest = db.getLatestBlockId();
    if (end == latest) return;
    if (CBlockDB::generation() != generation) end = connectedEnd(db, w);
    if (end > 0 && end != latest) db.setLatestBlockId(end);
}

// Adds the walk's credits of the blocks numbered above the index's scanned
// block id to the user index, in runs of blocks, each run's entries in one
// write with the scanned id of its last block. Returns the entries written.
std::vector<CFunctions::user_structure> creditUserIndex(const Walk& w) {
    std::vector<CFunctions::user_structure> written;
    if (w.numbers.empty() || CUserDB::getDatabase() == nullptr) return written;
    const std::int64_t scanned = CUserDB::getScannedBlockId();
    const std::size_t start =
        static_cast<std::size_t>(std::upper_bound(w.numbers.begin(), w.numbers.end(), scanned) - w.numbers.begin());
    if (start >= w.numbers.size()) return written;

    auto credit = std::lower_bound(w.credits.begin(), w.credits.end(), start,
                                   [](const Walk::Credit& c, std::size_t block) { return c.block < block; });
    std::unordered_map<std::uint32_t, std::size_t> entryOf;  // key id -> index into written
    // The entries credited since the last write, each once; a run of blocks
    // is written in one batch with the last block of the run as the scanned
    // one, so the index never names a block whose credits it lacks.
    constexpr std::size_t kBlocksPerWrite = 4096;
    std::vector<std::size_t> pending;
    std::vector<bool> isPending;
    auto write = [&](std::int64_t scannedTo) {
        std::vector<CFunctions::user_structure> entries;
        entries.reserve(pending.size());
        for (std::size_t at : pending) {
            entries.push_back(written[at]);
            isPending[at] = false;
        }
        pending.clear();
        CUserDB::setUsersScannedTo(entries, scannedTo);
    };
    for (std::size_t bi = start; bi < w.numbers.size(); ++bi) {
        for (; credit != w.credits.end() && credit->block == bi; ++credit) {
            auto found = entryOf.find(credit->key);
            std::size_t at;
            if (found == entryOf.end()) {
                const std::string& key = w.keys[credit->key];
                CFunctions::user_structure entry = CUserDB::getUser(key);
                if (entry.public_key != key) entry.public_key = key;
                at = written.size();
                written.push_back(std::move(entry));
                isPending.push_back(false);
                entryOf.emplace(credit->key, at);
            } else {
                at = found->second;
            }
            written[at].balance += credit->amount;
            if (!isPending[at]) {
                isPending[at] = true;
                pending.push_back(at);
            }
        }
        if ((bi - start + 1) % kBlocksPerWrite == 0 || bi + 1 == w.numbers.size()) write(w.numbers[bi]);
    }
    return written;
}

}  // namespace

CRecursiveMutex CChainScan::scanMutex;

CRecursiveMutex& CChainScan::scanLock() { return scanMutex; }

void CChainScan::clearCache() {
    CLockGuard lock(scanLock());
    keptWalk().clear();
}

void CChainScan::scanChain(const std::string& key, block_listing* listing) {
    CFunctions& s = status_;
    s.scannedUsers.clear();
    s.queriedJoined = false;
    s.queriedActive = false;
    s.queriedNeedsHeartbeat = false;
    s.heartbeatSeen = false;
    s.queriedLastHeartbeat = -1;
    s.totalIssued = 0;
    s.memberCount = 0;
    CSelector::clearUsers();

    CBlockDB db;
    {
        CLockGuard lock(scanLock());
        const Walk* walk = currentWalk(db, listing);
        if (!walk) return;
        s.scannedUsers = creditUserIndex(*walk);
        repairTip(db, *walk, keptWalk().generation());
    }

    applyLedgerState(s, CLedgerState::build(db, key, -1));
}

void CChainScan::applyLedgerState(CFunctions& s, const CLedgerState::state& state) {
    s.queriedBalance = state.queriedBalance;
    s.totalIssued = state.totalIssued;
    s.memberCount = static_cast<double>(state.memberList.size());
    s.queriedJoined = state.queriedJoined;
    s.queriedActive = state.queriedActive;
    s.queriedNeedsHeartbeat = state.queriedNeedsHeartbeat;
    s.heartbeatSeen = state.heartbeatSeen;
    s.queriedLastHeartbeat = state.queriedLastHeartbeat;
    s.lastScannedBlock = state.lastBlock;
    CSelector::setUsers(state.activeMemberKeys);
}

CFunctions::block_structure CChainScan::getLastBlock(const std::string&) const { return status_.lastScannedBlock; }

double CChainScan::accountBalanceAtBlockForCarryForward(CBlockDB& db, const std::string& key, std::int64_t block) {
    if (key.empty()) return 0;
    CLockGuard lock(scanLock());
    if (db.getFirstBlockId() < 0 || db.getLatestBlockId() < 0) return 0;
    const Walk* walk = currentWalk(db, nullptr);
    return walk ? walk->ruleBalanceAt(key, block) : 0;
}

bool CChainScan::carryForwardSnapshotMatches(CBlockDB& db, const CFunctions::record_structure& record) {
    return recordrules::carryForwardSnapshotMatches(record, [&](std::int64_t checkpoint) {
        return accountBalanceAtBlockForCarryForward(db, record.rcvkey, checkpoint);
    });
}

void CChainScan::keepWalkOf(std::size_t count,
                            const std::function<const CFunctions::block_structure&(std::size_t)>& blockAt) {
    if (!scanLock().try_lock()) return;
    CLockGuard lock(scanLock(), std::adopt_lock);
    CBlockDB db;
    scanwalk::keepWalkOf(db, count, blockAt);
}

bool CChainScan::IsChainUpToDate() { return CBlockDB().getLatestBlockId() >= 0; }

double CChainScan::SyncProgress() { return IsChainUpToDate() ? 100.0 : 0.0; }
