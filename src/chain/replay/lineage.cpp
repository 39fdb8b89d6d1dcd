/*
 * Lets cores that share a stretch of chain share one lineage instead of each holding its own
 * hashes and balances. A core is extended by copying it under a fresh token and moving the tail to
 * that copy, or by splitting off the visible prefix when the tail is elsewhere. Readers take the
 * shared lock and cut what they find to their own core's extent, so later appends stay invisible
 * to them.
 */
#include "chain/replay/lineage.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace ledgerreplay {
namespace {

// Starts at 1, so the 0 in a new lineage's tailToken matches no token handed out here.
std::atomic<std::uint64_t> g_nextToken{1};

// Makes c the tail of a lineage it may append to: its own when it is the
// tail, else a new one holding the prefix c sees. The caller holds no lock.
void takeTail(core& c, std::uint64_t parentToken, std::int64_t parentLast) {
    if (!c.lin) {
        c.lin = std::make_shared<lineage>();
        c.lin->tailToken = c.token;
        return;
    }
    {
        std::unique_lock<std::shared_mutex> lock(c.lin->mutex);
        // Check and handover share one exclusive lock, so of two copies extending the same parent
        // only one gets the tail; the other copies the prefix.
        if (c.lin->tailToken == parentToken && c.lin->hashCount == c.hashCount) {
            c.lin->tailToken = c.token;
            return;
        }
    }
    auto fresh = std::make_shared<lineage>();
    {
        std::shared_lock<std::shared_mutex> lock(c.lin->mutex);
        // The tail may have appended since the lock above was released; the three limits cut that
        // off.
        for (const auto& [hash, seq] : c.lin->hashSeq)
            if (seq < c.hashCount) fresh->hashSeq.emplace(hash, seq);
        for (const auto& [key, entries] : c.lin->basicHistory) {
            std::vector<std::pair<std::int64_t, double>> kept;
            for (const auto& e : entries)
                if (e.first <= parentLast) kept.push_back(e);
            if (!kept.empty()) fresh->basicHistory.emplace(key, std::move(kept));
        }
        fresh->numbers.assign(c.lin->numbers.begin(),
                              c.lin->numbers.begin() + std::min<size_t>(c.lin->numbers.size(), c.blockCount));
    }
    fresh->hashCount = c.hashCount;
    fresh->tailToken = c.token;
    // Done after the shared lock is released, since this may drop the last reference to the old
    // lineage and its mutex.
    c.lin = std::move(fresh);
}

}  // namespace

std::uint64_t nextToken() { return g_nextToken.fetch_add(1); }

double historyAt(const lineage& lin, const std::string& key, std::int64_t blockNumber) {
    auto it = lin.basicHistory.find(key);
    if (it == lin.basicHistory.end()) return 0;
    const auto& h = it->second;
    // Last entry whose block number is at most blockNumber.
    size_t lo = 0, hi = h.size();
    // With blocks 5 and 9 and blockNumber 7, lo ends at 1 and entry 0 is returned.
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (h[mid].first <= blockNumber)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo == 0 ? 0 : h[lo - 1].second;
}

bool ownsTail(const core& c) {
    if (!c.lin) return false;
    std::shared_lock<std::shared_mutex> lock(c.lin->mutex);
    return c.lin->tailToken == c.token && c.lin->hashCount == c.hashCount;
}

std::shared_ptr<core> copyForExtension(const core& parent) {
    auto c = std::make_shared<core>(parent);
    // Must precede takeTail, which records this token as the tail.
    c->token = nextToken();
    takeTail(*c, parent.token, parent.lastBlock.number);
    return c;
}

std::shared_ptr<core> makeEmptyCore(std::int64_t first, std::int64_t stop) {
    auto c = std::make_shared<core>();
    c->firstBlockId = first;
    c->stopBlockId = stop;
    c->token = nextToken();
    takeTail(*c, 0, -1);
    return c;
}

}  // namespace ledgerreplay

using ledgerreplay::historyAt;
using ledgerreplay::makeEmptyCore;
using ledgerreplay::nextToken;

bool CLedgerState::hash_set::contains(const std::string& hash) const {
    if (!lin_ || upto_ == 0) return false;
    std::shared_lock<std::shared_mutex> lock(lin_->mutex);
    auto it = lin_->hashSeq.find(CPackedHash::of(hash));
    // With upto_ 3, orders 0 to 2 are visible.
    return it != lin_->hashSeq.end() && it->second < upto_;
}

bool CLedgerState::core::hasHash(const std::string& hash) const { return hashes().contains(hash); }

double CLedgerState::core::basicBalanceAt(const std::string& key, std::int64_t blockNumber) const {
    if (!lin || key.empty()) return 0;
    std::shared_lock<std::shared_mutex> lock(lin->mutex);
    // Entries past this core's last block belong to its descendants.
    return historyAt(*lin, key, std::min(blockNumber, lastBlock.number));
}

CLedgerState::core_ptr CLedgerState::emptyCore() { return makeEmptyCore(-1, -1); }

CLedgerState::core_ptr CLedgerState::snapshotCore(const core& c) {
    auto s = std::make_shared<core>(c);
    // The new token claims no tail, so the original keeps its right to append.
    s->token = nextToken();
    return s;
}
