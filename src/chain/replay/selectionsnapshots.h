// The selection inputs of every slot, kept along the chain walk, so that a
// view drawing the creators of many slots (the explorer, the creator
// schedule, the console's selection views) builds no ledger state per
// slot.
//
// For every selection boundary that the walk from the first block has passed
// there is one snapshot of the ledger's replay up to that boundary: the seed
// (the hash of the last block replayed), the members in order of joining
// with their last heartbeats, and whether any heartbeat was replayed. One
// more snapshot, after the walk's last block, stands for every boundary at or
// past it. The snapshots are taken from the ledger's own replay
// (CLedgerState::private_replay along this walk, CLedgerState::buildCore
// where the walk goes on), so the members active at a slot are exactly those
// CLedgerState::activeMemberKeysAt gives for CLedgerState::build(db, "",
// boundary), and a creator drawn here is the one the selector draws from that
// state.
//
// Kept by store generation and link epoch (CKeptWalk): while the links the
// walk went by hold, new blocks only add the snapshots of the boundaries
// they pass and a new tip snapshot; any other change (a reorganisation,
// DeleteAll, a reopen) walks afresh on the next call. Every function takes
// the view's own mutex; the store is read under it only to bring the view
// up to date.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class CBlockDB;

class CSelectionSnapshots {
public:
    // What the primary selection of a slot draws from.
    struct selection {
        std::int64_t boundary = -1;     // CSelector::getSelectionBoundaryBlock(slot, first)
        std::int64_t seedBlock = -1;    // number of the last block replayed up to it; -1 when none
        std::string seed;               // that block's hash; empty when none
        std::vector<std::string> keys;  // the members active at `at`, in order of joining
    };

    // The selection of `slot`: the snapshot at its selection boundary, with
    // the members active at block `at` (the slot itself when `at` is below
    // 1). An empty store gives an empty selection.
    static selection selectionFor(CBlockDB& db, std::int64_t slot, std::int64_t at = 0);

    // The creator the selection expects for `slot`: the draw over the members
    // active at the slot with the boundary's seed, or empty text when either
    // is empty. No fallback and no recovery key take part (the explorer's and
    // the schedule's expected creator).
    static std::string expectedCreator(CBlockDB& db, std::int64_t slot);
    // expectedCreator of every slot from `from` to `to` (empty when `to` is
    // below `from`), with one look-up of the view.
    static std::vector<std::string> expectedCreators(CBlockDB& db, std::int64_t from, std::int64_t to);

    // The key the storage validator allows to create a block at `slot` whose
    // parent is the walk's last block numbered below `slot` (the tip, for a
    // slot past it), as CSelector::getAuthorizedCreatorForBlock chooses it:
    // the draw at the boundary (at the parent when the boundary replayed no
    // block), else the draw over the members active after the parent with the
    // parent's hash as seed, else `recoveryKey` while recoveryBlocks() (the
    // recovery key's blocks in a row ending with the parent, asked only then)
    // is below the recovery window. Empty text when nobody may. A parent below
    // the tip is replayed by the ledger when the fallback needs it. The rules
    // draw from CCreatorDraw's inputs; this draw over the snapshots is the
    // tests' independent check of their choice.
    static std::string authorizedCreator(CBlockDB& db, std::int64_t slot, const std::string& recoveryKey,
                                         const std::function<std::int64_t()>& recoveryBlocks,
                                         bool* usedRecovery = nullptr, bool* usedFallback = nullptr);

    // The number of snapshots kept and the bytes they hold (benchmarks).
    static std::size_t keptSnapshots();
    static std::size_t keptBytes();

    // Forgets the view (tests and benchmarks).
    static void clearCache();
};
