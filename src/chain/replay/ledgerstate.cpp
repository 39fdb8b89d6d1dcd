/*
 * Turns shared replay cores into the states and single figures that callers ask for, and seeds the
 * core cache with replays that callers have already made. A query reads the chain's ends, obtains
 * a core and works out on top of it what depends on the key or the slot, leaving the core
 * unchanged. keepReplayOf and keepExtendedTip work the other way: under the build lock they list
 * cores as resumable, with trails of the current link epoch. chainEnds and coreFor take that lock
 * themselves, so build calls them without it.
 */
#include "chain/replay/ledgerstate.h"

#include <algorithm>
#include <mutex>

#include "chain/replay/blockreplay.h"
#include "chain/replay/corecache.h"
#include "chain/replay/lineage.h"
#include "chain/rules/blockrules.h"
#include "chain/rules/chainconstants.h"
#include "chain/rules/recordrules.h"
#include "chain/rules/selector.h"
#include "chain/store/blockdb.h"
#include "ledger/threadsafety.h"

namespace {

using block = CFunctions::block_structure;
using ledgerreplay::applyBlock;
using ledgerreplay::Cache;
using ledgerreplay::cache;
using ledgerreplay::chainEnds;
using ledgerreplay::coreFor;
using ledgerreplay::g_buildMutex;
using ledgerreplay::makeEmptyCore;
using ledgerreplay::nextToken;
using ledgerreplay::trailOf;

}  // namespace

std::map<std::string, std::string> CLedgerState::core::memberNames() const {
    std::map<std::string, std::string> names;
    for (const member_state& m : memberList)
        if (!m.publicName.empty()) names[m.memberKey] = m.publicName;
    return names;
}

std::string CLedgerState::core::nameOf(const std::string& key) const {
    const auto it = memberIndex.find(key);
    return it == memberIndex.end() ? std::string() : memberList[it->second].publicName;
}

CLedgerState::state CLedgerState::stateFromCore(const core& c, const std::string& key, std::int64_t now) {
    state s;
    s.balances = c.balances;
    s.lastTransferNonce = c.lastTransferNonce;
    s.acceptedHashes = c.hashes();
    s.carryForwardKeys = c.carryForwardKeys;
    s.memberList = c.memberList;
    s.totalIssued = c.totalIssued;
    s.heartbeatSeen = c.heartbeatSeen;
    s.firstBlockId = c.firstBlockId;
    s.stopBlockId = c.stopBlockId;
    s.blockCount = c.blockCount;
    s.lastBlock = c.lastBlock;
    for (member_state& m : s.memberList) {
        if (CBlockRules::isActiveMember(c.heartbeatSeen, m.lastHeartbeat, now)) {
            m.isActive = true;
            s.activeMemberKeys.push_back(m.memberKey);
        }
    }
    s.memberNames = c.memberNames();
    const key_figures f = figuresOf(c, key, now);
    s.queriedJoined = f.joined;
    s.queriedLastHeartbeat = f.lastHeartbeat;
    s.queriedActive = f.active;
    s.queriedNeedsHeartbeat = f.needsHeartbeat;
    s.totalBalance = c.totalBalance;
    // The queried key has an entry in the state's balances, 0 when the
    // chain never credited it.
    if (!key.empty()) s.queriedBalance = s.balances[key];
    return s;
}

CLedgerState::key_figures CLedgerState::figuresOf(const core& c, const std::string& key, std::int64_t now) {
    key_figures f;
    if (key.empty()) return f;
    f.balance = c.balanceOf(key);
    f.joined = c.isMember(key);
    // Looked up whether or not the key has joined; for a key that is no member, active and
    // needsHeartbeat stay false.
    auto hb = c.lastHeartbeatBySender.find(key);
    f.lastHeartbeat = hb == c.lastHeartbeatBySender.end() ? -1 : hb->second;
    if (f.joined) {
        // Without any heartbeat in the chain every member is active and
        // owes one; else a heartbeat is due an hour before activity ends.
        f.active = CBlockRules::isActiveMember(c.heartbeatSeen, f.lastHeartbeat, now);
        // The comparison is strict: a heartbeat exactly kHeartbeatDueSlots old is not yet due, one
        // a slot older is.
        f.needsHeartbeat = !c.heartbeatSeen || !f.active || f.lastHeartbeat < now - chainconstants::kHeartbeatDueSlots;
    }
    return f;
}

CLedgerState::state CLedgerState::build(CBlockDB& db, const std::string& key, std::int64_t limit) {
    const auto [first, tip] = chainEnds(db);
    std::int64_t stop = tip;
    // With the tip at 500, a limit of 300 stops at 300, while 900 or 0 stops at 500. Without a
    // tip, a positive limit becomes the stop.
    if (limit > 0 && (stop < 0 || stop > limit)) stop = limit;
    if (first < 0 || stop < 0) {
        state s;
        s.firstBlockId = first;
        s.stopBlockId = stop;
        return s;
    }
    core_ptr c = coreFor(db, first, stop, limit, tip);
    return stateFromCore(*c, key, CSelector::getCurrentTimeBlock());
}

double CLedgerState::balanceAtBlock(CBlockDB& db, const std::string& key, std::int64_t blockNumber) {
    if (key.empty()) return 0;
    const auto [first, tip] = chainEnds(db);
    if (first < 0 || tip < 0 || blockNumber < first) return 0;
    // The tip's core answers for every checkpoint, because its lineage holds the balance history.
    // No core is built per block asked for, and a number past the tip gives the latest basic
    // balance.
    core_ptr c = buildCore(db, -1);
    return c ? c->basicBalanceAt(key, blockNumber) : 0;
}

bool CLedgerState::carryForwardSnapshotMatches(CBlockDB& db, const CFunctions::record_structure& record) {
    return recordrules::carryForwardSnapshotMatches(
        record, [&](std::int64_t checkpoint) { return balanceAtBlock(db, record.rcvkey, checkpoint); });
}

std::int64_t CLedgerState::firstBlockId(CBlockDB& db) { return chainEnds(db).first; }

std::int64_t CLedgerState::confirmedStopBlock(CBlockDB& db, int confirmations) {
    const auto [first, latest] = chainEnds(db);
    if (first < 0 || latest < 0) return -1;
    if (confirmations <= 0) return latest;
    core_ptr c = buildCore(db, -1);
    if (!c || !c->lin) return first - 1;
    // Other cores may append to the same lineage meanwhile, so its numbers are read under its
    // mutex.
    std::shared_lock<std::shared_mutex> lock(c->lin->mutex);
    std::int64_t n = c->blockCount;
    // Counts blocks by position, since numbers may have gaps. With blocks 10, 12, 15 and 20 and 2
    // confirmations, index 4 - 2 - 1 = 1 gives 12, which has two blocks on top. With 4
    // confirmations no block qualifies and the answer is 9.
    if (confirmations < n) return c->lin->numbers[static_cast<size_t>(n - confirmations - 1)];
    return first - 1;
}

// A number below 1 means the state's own stop. Another number only moves the slot that activity is
// measured at: members and heartbeats remain those of the whole replay.
std::vector<std::string> CLedgerState::activeMemberKeysAt(const state& s, std::int64_t blockNumber) {
    if (blockNumber < 1) blockNumber = s.stopBlockId;
    return CBlockRules::activeMemberKeys(s.memberList, s.heartbeatSeen, blockNumber);
}

std::vector<std::string> CLedgerState::activeMemberKeysAt(const core& c, std::int64_t blockNumber) {
    if (blockNumber < 1) blockNumber = c.stopBlockId;
    return CBlockRules::activeMemberKeys(c.memberList, c.heartbeatSeen, blockNumber);
}

void CLedgerState::keepReplayOf(std::size_t count, const std::function<const block&(std::size_t)>& blockAt,
                                std::vector<std::int64_t> boundaries) {
    if (count == 0) return;
    CLockGuard lock(g_buildMutex);
    Cache& k = cache();
    const std::uint64_t epoch = CBlockDB::linkEpoch();
    const block& start = blockAt(0);
    // replayTo goes through the boundaries with one rising index, so they must be in ascending
    // order.
    std::sort(boundaries.begin(), boundaries.end());
    boundaries.erase(std::unique(boundaries.begin(), boundaries.end()), boundaries.end());
    // A boundary at or past the last block is served by the last block's core.
    const std::int64_t lastNumber = blockAt(count - 1).number;
    boundaries.erase(
        std::remove_if(boundaries.begin(), boundaries.end(), [&](std::int64_t n) { return n >= lastNumber; }),
        boundaries.end());
    std::vector<core_ptr> kept;
    // The replay in place up to `through` (every block when negative), on a
    // lineage of its own: a core that later walks go on from must be the
    // tail of its lineage, or its first extension copies the whole lineage.
    // The cores after the last block not above each of `at` are kept too.
    auto replayTo = [&](std::int64_t through, const std::vector<std::int64_t>& at) {
        std::shared_ptr<core> work = makeEmptyCore(start.number, start.number);
        work->firstHash = start.hash;
        std::size_t next = 0;
        auto keep = [&](const core& c) {
            auto snapshot = std::make_shared<core>(c);
            // The copy carries the token of work, and tokens tell which core is the lineage's
            // tail. A new one keeps the snapshot from passing for the tail while work grows on.
            snapshot->token = nextToken();
            snapshot->stopBlockId = c.lastBlock.number;
            kept.push_back(std::move(snapshot));
        };
        for (std::size_t i = 0; i < count; ++i) {
            const block& b = blockAt(i);
            // A boundary still waiting at this break has no block between the last one applied and
            // itself, so the core pushed after the loop serves it too.
            if (through >= 0 && b.number > through) break;
            // Runs before b is applied, while work still ends below b. With boundaries 100 and 200
            // and blocks 90, 150 and 250, the core after 90 is kept when 150 comes up, and the
            // core after 150 when 250 does.
            for (; next < at.size() && b.number > at[next]; ++next)
                if (work->blockCount > 0) keep(*work);
            applyBlock(*work, b);
        }
        if (work->blockCount == 0) return;
        work->stopBlockId = work->lastBlock.number;
        kept.push_back(std::move(work));
    };
    // The highest boundary ends a replay of its own, so its core is the tail of a lineage and can
    // grow without a copy. The lower ones are snapshots taken on the way.
    if (!boundaries.empty()) {
        const std::int64_t last = boundaries.back();
        boundaries.pop_back();
        replayTo(last, boundaries);
    }
    replayTo(-1, {});
    // These cores take the place of every resumable core kept before.
    k.resumes.clear();
    for (const core_ptr& c : kept) {
        k.resumes.push_back({c, trailOf(*c, epoch)});
        // The tip's core was pushed last, so dropping from the front gives up the lowest
        // boundaries first.
        if (k.resumes.size() > Cache::kResumes) k.resumes.erase(k.resumes.begin());
    }
}

void CLedgerState::keepExtendedTip(const core_ptr& c) {
    if (!c || c->blockCount == 0 || c->stopBlockId != c->lastBlock.number) return;
    CLockGuard lock(g_buildMutex);
    Cache& k = cache();
    const std::uint64_t epoch = CBlockDB::linkEpoch();
    // The same core listed at an older epoch does not count: it is listed again with a trail that
    // matches the links as they are now.
    for (const Cache::Resume& r : k.resumes)
        if (r.core == c && r.trail.linkEpoch == epoch) return;
    k.resumes.push_back({c, trailOf(*c, epoch)});
    k.trimResumes();
}
