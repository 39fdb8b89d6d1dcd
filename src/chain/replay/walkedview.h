// A view gathered by a walk of the stored chain and kept across store
// generations: the walk from the first block along the next-block links,
// ending after the tip block or where the links end, with no block limit.
// What the walk gathered (a T) is kept in a CKeptWalk: taken whole at the
// generation it was brought to, continued from its last block while the
// chain walk's resume rule holds (CChainWalker::mayContinue), and gathered
// again from the first block when it does not. So a view asked after each
// new block costs one step of the walk, not a walk of the whole chain.
//
// Every kept view of the chain walk (the record index, the chain listing,
// the connected tip) is one of these; this is the one place of the
// continue-or-restart rule.
#pragma once

#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

#include "chain/replay/chainwalker.h"
#include "chain/replay/keptwalk.h"
#include "chain/store/blockdb.h"
#include "ledger/functions.h"

template <class T>
class CWalkedView {
public:
    using block_structure = CFunctions::block_structure;

    // Where the walk ends.
    enum class end_at {
        tip,    // after the block numbered as the tip; empty without a tip number
        links,  // where the links end, past the tip too
    };

    explicit CWalkedView(end_at end) : end_(end) {}
    CWalkedView(const CWalkedView&) = delete;
    CWalkedView& operator=(const CWalkedView&) = delete;

    // Brings the view up to the store as it is now and returns use(view,
    // blocks): the gathered T (T() for an empty walk: no store, no first or
    // tip number, a missing first block) and the number of blocks walked.
    // add(view, block) gathers one block, in chain order. Calls are
    // serialised by the view's lock; the view must not be kept past use.
    template <class Add, class Use>
    decltype(auto) with(CBlockDB& db, Add&& add, Use&& use) {
        std::unique_lock<std::mutex> lock = walk_.lock();
        refresh(db, add);
        const walked_state& w = walk_.value();
        return use(static_cast<const T&>(w.view), w.visited);
    }

    // Forgets the view; the next call walks afresh.
    void clear() {
        std::unique_lock<std::mutex> lock = walk_.lock();
        walk_.clear();
    }

private:
    // What the walk gathered, with what it needs to go on.
    struct walked_state {
        T view;
        std::string firstText;  // the first block's text
        block_structure last;   // the last block of the walk
        std::int64_t visited = 0;
    };

    template <class Add>
    void refresh(CBlockDB& db, Add& add) {
        // Both read before the walk: a write during it moves them again, so
        // whatever the walk missed is caught by the next call.
        const std::uint64_t generation = CBlockDB::generation();
        if (walk_.find(generation)) return;
        CChainWalker walker(db);
        const bool open = walker.storeOpen();
        const bool toTip = end_ == end_at::tip;
        const std::int64_t first = open ? db.getFirstBlockId() : -1;
        const std::int64_t tip = open && toTip ? db.getLatestBlockId() : -1;
        block_structure start;
        if (first >= 0 && (!toTip || tip >= 0)) start = db.getBlock(first);
        if (start.number <= 0) {
            walk_.clear();
            if (open) walk_.stamp(generation);
            return;
        }
        // The first block may come from its "b_" copy, which the link epoch
        // does not follow: beside the resume rule, compare it whole.
        std::string startText = CFunctions().blockJSON(start);
        walked_state& w = walk_.value();
        walk_.trail.last = w.last.number;
        const std::int64_t through = toTip ? tip : std::numeric_limits<std::int64_t>::max();
        const bool resume = walk_.mayContinue(walker.epoch(), first, start.hash, through) && startText == w.firstText;
        block_structure current;
        if (resume) {
            current = std::move(w.last);
        } else {
            walk_.clear();
            walk_.trail.linkEpoch = walker.epoch();
            walk_.trail.first = first;
            walk_.trail.firstHash = start.hash;
            w.firstText = std::move(startText);
            current = std::move(start);
            add(w.view, current);
            w.visited = 1;
        }
        CChainWalker::walk_bounds bounds;
        bounds.stop = toTip ? tip : -1;
        walker.walkOn(current, w.visited, bounds,
                      [&](const block_structure& next, const block_structure&) { add(w.view, next); });
        walk_.trail.viaNext = walk_.trail.viaNext && walker.viaNext();
        walk_.trail.linkEpoch = walker.epoch();
        w.last = std::move(current);
        walk_.stamp(generation);
    }

    const end_at end_;
    CKeptWalk<walked_state> walk_;  // guarded by its own mutex (lock())
};
