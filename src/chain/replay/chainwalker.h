// The chain walk and its resume rule, for every walk that keeps what it saw.
//
// A walk goes from the first stored block along the next-block links; it ends
// when the next block's number is 0 or below or not above the current one,
// and, where its caller sets them, after the block with the stop number,
// before a block numbered above the limit, or once a number of blocks was
// visited (the walks of most views stop after CBlockDB::kMaxWalkSteps).
//
// Each step reads the parent's "next:" entry first and goes by it when it
// names a child that links back; otherwise it takes CBlockDB::getNextBlock.
// A walk whose every step went by "next:" entries, while the store's link
// epoch stayed put, is still the walk of the store for as long as the epoch
// stays put: such a walk may be continued from its last block instead of
// being repeated (mayContinue).
//
// The blocks of a walk far behind the tip are read without being added to
// the store's caches, so a walk over an old stretch of chain (a ledger state
// at an old selection boundary) does not push out the tip line's blocks,
// which the next tip builds read again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "chain/rules/selector.h"
#include "chain/store/storeaccess.h"
#include "ledger/functions.h"

class CBlockDB;

class CChainWalker {
public:
    using block_structure = CFunctions::block_structure;

    // The tip line: the slots within this many of the tip hold the tip, the
    // confirmed block and the selection boundaries of the slots to come,
    // which lie at most the selection lag and one epoch back. A walk reads
    // the blocks below it without adding them to the store's caches.
    static constexpr std::int64_t kTipLineSlots =
        (CSelector::getSelectionLagEpochs() + 1) * CSelector::getEpochSizeBlocks();
    // The first steps of a walk read through the caches whatever their
    // distance from the tip, so that a walk going on by a block or two, as
    // the kept views do after each new block, does not read the tip number.
    static constexpr std::int64_t kStepsThroughCaches = 8;

    struct walk_bounds {
        std::int64_t stop = -1;      // ends after the block with this number (-1: no stop number)
        std::int64_t limit = 0;      // above 0: a block numbered above it ends the walk, unvisited
        std::int64_t maxBlocks = 0;  // above 0: ends once this many blocks were visited
    };

    enum class walk_end {
        kStop,   // at the stop number
        kLimit,  // before a block past the limit
        kCount,  // after the most blocks
        kLinks,  // where the links end, which a new block may extend
    };

    // What a kept walk remembers of the store it walked.
    struct walk_trail {
        std::uint64_t linkEpoch = 0;  // the link epoch when the walk began
        std::int64_t first = -1;      // the first block's number and hash
        std::string firstHash;
        bool viaNext = true;     // every step went by "next:" entries and the epoch held
        std::int64_t last = -1;  // the last block's number; 0 or below when none was visited
    };

    // The one resume rule: a kept walk may be continued from its last block,
    // giving what a fresh walk would, when it visited a block, every step it
    // took went by "next:" entries, the link epoch is still the one it began
    // at, it began at the same first block, and its last block is not past
    // `through`, the number the fresh walk would stop at.
    static bool mayContinue(const walk_trail& kept, std::uint64_t epoch, std::int64_t first,
                            const std::string& firstHash, std::int64_t through);

    // Reads the link epoch. The store's handle is taken for the whole walk at
    // the first step or storeOpen, whichever comes first (opening the store
    // on first use).
    explicit CChainWalker(CBlockDB& db);
    // The same, with the tip number the caller has just read (-1 for none),
    // which the walk then does not read again.
    CChainWalker(CBlockDB& db, std::int64_t tip);

    // The link epoch read when the walker was made.
    std::uint64_t epoch() const { return epoch_; }
    // True when there is an open store.
    bool storeOpen() { return access().open(); }
    // True while every step found its child by the parent's "next:" entry
    // (a step that found none does not count) and the link epoch has not
    // moved since the walker was made.
    bool viaNext() const;

    // One step: the child of `parent`, or a block numbered -1 when there is none.
    block_structure step(const block_structure& parent);

    // The block without its records: all a step from it reads, and what a
    // walk keeps of its last block to go on from.
    static block_structure headerOf(const block_structure& b);

    // True when `next` ends the walk at `current`: numbered 0 or below or
    // not above current.
    static bool linksEnd(const block_structure& current, const block_structure& next) {
        return next.number <= 0 || next.number <= current.number;
    }

    // Walks on from `current`, already visited and counted in `visited`,
    // within the bounds: each next block is counted and handed to
    // visit(next, current), then becomes `current`. Returns how it ended.
    template <class Visit>
    walk_end walkOn(block_structure& current, std::int64_t& visited, const walk_bounds& bounds, Visit visit) {
        while (true) {
            if (bounds.maxBlocks > 0 && visited >= bounds.maxBlocks) return walk_end::kCount;
            if (bounds.stop >= 0 && current.number == bounds.stop) return walk_end::kStop;
            block_structure next = step(current);
            if (linksEnd(current, next)) return walk_end::kLinks;
            if (bounds.limit > 0 && next.number > bounds.limit) return walk_end::kLimit;
            ++visited;
            visit(next, current);
            current = std::move(next);
        }
    }

private:
    const CStoreAccess& access();
    // True when a step from `parent` reads through the store's caches: one
    // of the walk's first kStepsThroughCaches steps, or a parent within
    // kTipLineSlots of the tip.
    bool nearTip(const block_structure& parent);

    CBlockDB& db_;
    std::uint64_t epoch_;
    std::optional<CStoreAccess> access_;
    std::optional<std::int64_t> tip_;  // the tip number, given or read once needed
    std::int64_t steps_ = 0;           // the steps taken
    bool viaNext_ = true;
};
