#include "chain/scanwalk.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "chain/replay/chainwalker.h"
#include "chain/replay/ledgerstate.h"
#include "chain/rules/chainconstants.h"
#include "chain/rules/recordrules.h"
#include "chain/store/blockdb.h"

namespace scanwalk {

namespace {

// The rule set's effect of one record of block b.
void applyRuleSet(Walk& w, const Block& b, const Record& r, std::uint32_t blockIndex,
                  std::vector<std::uint32_t>& touched) {
    auto add = [&](const std::string& key, double delta) {
        if (key.empty()) return;
        std::uint32_t id = w.keyId(key);
        w.ruleBalance[id] += delta;
        if (w.touchedAt[id] != blockIndex + 1) {
            w.touchedAt[id] = blockIndex + 1;
            touched.push_back(id);
        }
    };
    switch (r.typ) {
        case CFunctions::ISSUE_CURRENCY: add(r.rcvkey, r.amt); break;
        case CFunctions::TRANSFER_CURRENCY:
            add(r.rcvkey, r.amt);
            if (r.sndkey != r.rcvkey) add(r.sndkey, -(r.amt + r.fee));
            add(b.creator_key, r.fee);
            break;
        case CFunctions::VOTE:
            add(r.sndkey, -r.fee);
            add(b.creator_key, r.fee);
            break;
        default:
            if (CLedgerState::isBasicCarryForwardRecord(r, b.number)) {
                std::string key = CLedgerState::carryForwardKey(r);
                if (!key.empty() && w.ruleCarryForwardKeys.insert(key).second) add(r.sndkey, 1);
            }
            break;
    }
}

// Adds one block to the walk; when `listed` is given, puts there the
// positions of the records that the listing shows (those not skipped).
void applyBlock(Walk& w, const Block& b, std::vector<std::uint32_t>* listed) {
    const std::uint32_t bi = static_cast<std::uint32_t>(w.numbers.size());
    w.numbers.push_back(b.number);
    if (listed) listed->clear();

    std::vector<std::uint32_t> touched;
    for (std::uint32_t ri = 0; ri < b.records.size(); ++ri) {
        const Record& r = b.records[ri];
        // The rule set counts every record, repeated ones too.
        if (!w.ruleStopped()) applyRuleSet(w, b, r, bi, touched);

        if (!r.hash.empty() && !w.seen.insert(r.hash)) continue;
        switch (r.typ) {
            case CFunctions::CARRY_FORWARD:
                if (CLedgerState::isBasicCarryForwardRecord(r, b.number)) {
                    std::string key = CLedgerState::carryForwardKey(r);
                    if (!key.empty() && !w.creditedCarryForwardKeys.count(key)) {
                        if (w.latest < 0) w.snapshotWithoutLatest = true;
                        // Checkpoints lie below this block, so the history
                        // holds only the blocks before it.
                        if (recordrules::carryForwardSnapshotMatches(
                                r, [&](std::int64_t checkpoint) { return w.ruleBalanceAt(r.rcvkey, checkpoint); })) {
                            w.creditedCarryForwardKeys.insert(key);
                            w.credits.push_back({bi, w.keyId(r.sndkey), 1});
                        }
                    }
                }
                break;
            case CFunctions::ISSUE_CURRENCY:
                if (!r.rcvkey.empty())
                    w.credits.push_back({bi, w.keyId(r.rcvkey), recordrules::cappedIssueAmount(r.amt)});
                break;
            case CFunctions::TRANSFER_CURRENCY:
                if (!r.rcvkey.empty()) w.credits.push_back({bi, w.keyId(r.rcvkey), r.amt});
                break;
            default: break;
        }
        if (listed) listed->push_back(ri);
    }

    if (!w.ruleStopped()) {
        for (std::uint32_t id : touched) {
            auto& h = w.ruleHistory[id];
            h.emplace_back(b.number, w.ruleBalance[id]);
        }
        // The rule set stops after the block numbered as the latest block.
        if (b.number == w.latest) w.frozenAt = bi;
    }
}

// Hands the blocks a walk takes to the caller's listing, when there is one,
// with the positions of the records it shows.
class Listing {
public:
    explicit Listing(CChainScan::block_listing* to) : to_(to) {}
    std::vector<std::uint32_t>* slot() { return to_ ? &listed_ : nullptr; }
    // Takes the block just applied, with the positions applyBlock left.
    void add(std::int64_t counter, const Block& b) {
        if (to_) to_->block(counter, b, listed_);
    }
    void flush() {
        if (to_) to_->end();
    }

private:
    CChainScan::block_listing* to_;
    std::vector<std::uint32_t> listed_;
};

// Walks on from w.lastBlock to where the links end.
void walkOn(CChainWalker& walker, Walk& w, Listing& listing) REQUIRES(CChainScan::scanLock()) {
    Block current = w.lastBlock;
    std::int64_t visited = static_cast<std::int64_t>(w.numbers.size());
    walker.walkOn(current, visited, CChainWalker::walk_bounds(), [&](const Block& next, const Block&) {
        applyBlock(w, next, listing.slot());
        listing.add(static_cast<std::int64_t>(w.numbers.size()), next);
    });
    if (!walker.viaNext()) keptWalk().trail.viaNext = false;
    w.lastBlock = std::move(current);
}

// A kept walk may be continued when the chain walk's resume rule allows it
// and continuing it gives what a fresh walk under the current latest block
// number would: its rule set did not stop before its last block and the
// latest number is not below that block's.
bool resumable(CKeptWalk<Walk>& kept, std::uint64_t epoch, std::int64_t first, const std::string& firstHash,
               std::int64_t latest) {
    const Walk& w = kept.value();
    kept.trail.last = w.numbers.empty() ? -1 : w.numbers.back();
    if (!kept.mayContinue(epoch, first, firstHash, latest) || w.snapshotWithoutLatest) return false;
    const std::int64_t last = static_cast<std::int64_t>(w.numbers.size()) - 1;
    return w.frozenAt < 0 || w.frozenAt == last;
}

// Starts the kept walk afresh, empty, at a generation and on a trail from
// the first block, with the latest block number its rule set stops at.
Walk& startWalk(std::uint64_t generation, std::uint64_t epoch, std::int64_t first, const std::string& firstHash,
                std::int64_t latest) REQUIRES(CChainScan::scanLock()) {
    CKeptWalk<Walk>& kept = keptWalk();
    kept.clear();
    kept.stamp(generation);
    kept.trail.linkEpoch = epoch;
    kept.trail.first = first;
    kept.trail.firstHash = firstHash;
    Walk& w = kept.value();
    w.latest = latest;
    return w;
}

}  // namespace

CKeptWalk<Walk>& keptWalk() {
    static CKeptWalk<Walk> walk;
    return walk;
}

Walk* currentWalk(CBlockDB& db, CChainScan::block_listing* shown) {
    const std::uint64_t generation = CBlockDB::generation();
    CChainWalker walker(db);
    const std::uint64_t epoch = walker.epoch();
    const std::int64_t first = db.getFirstBlockId();
    if (first < 0) return nullptr;
    CKeptWalk<Walk>& kept = keptWalk();
    if (!shown && kept.find(generation) && kept.trail.first == first) return &kept.value();

    const std::int64_t latest = db.getLatestBlockId();
    Block firstBlock = db.getBlock(first);
    if (!shown && resumable(kept, epoch, first, firstBlock.hash, latest)) {
        Walk& w = kept.value();
        kept.stamp(generation);
        w.latest = latest;
        w.frozenAt = latest == w.numbers.back() ? static_cast<std::int64_t>(w.numbers.size()) - 1 : -1;
        Listing none(nullptr);
        walkOn(walker, w, none);
        return &w;
    }

    Walk& w = startWalk(generation, epoch, first, firstBlock.hash, latest);
    if (firstBlock.number > 0) {
        Listing listing(shown);
        applyBlock(w, firstBlock, listing.slot());
        listing.add(1, firstBlock);
        w.lastBlock = std::move(firstBlock);
        walkOn(walker, w, listing);
        listing.flush();
    }
    if (!walker.viaNext()) kept.trail.viaNext = false;
    return &w;
}

void keepWalkOf(CBlockDB& db, std::size_t count, const std::function<const Block&(std::size_t)>& blockAt) {
    keptWalk().clear();
    if (count == 0) return;
    const Block& start = blockAt(0);
    const std::int64_t first = db.getFirstBlockId();
    if (first < 0 || start.number != first || start.hash.empty() || db.getBlock(first).hash != start.hash) return;
    CChainWalker walker(db);
    Walk& w = startWalk(CBlockDB::generation(), walker.epoch(), first, start.hash, db.getLatestBlockId());
    for (std::size_t i = 0; i < count; ++i) applyBlock(w, blockAt(i), nullptr);
    w.lastBlock = blockAt(count - 1);
    Listing none(nullptr);
    walkOn(walker, w, none);
}

// Where the links from the first block end now; -1 when nothing is reached.
// Called with a walk that visited a block.
std::int64_t connectedEnd(CBlockDB& db, const Walk& w) {
    CChainWalker walker(db);
    const std::int64_t first = db.getFirstBlockId();
    if (first < 0) return -1;
    Block current = db.getBlock(first);
    CChainWalker::walk_trail trail = keptWalk().trail;
    trail.last = w.numbers.back();
    // When the walk may be continued, its path still stands; only its end may have grown.
    if (CChainWalker::mayContinue(trail, walker.epoch(), first, current.hash, std::numeric_limits<std::int64_t>::max()))
        current = w.lastBlock;
    if (current.number <= 0) return -1;
    std::int64_t visited = 0;
    walker.walkOn(current, visited, CChainWalker::walk_bounds(), [](const Block&, const Block&) {});
    return current.number;
}

}  // namespace scanwalk
