// Plain walks of the stored chain, written straight from the store's
// navigation steps, and a store that changes at random in every way a node's
// store changes. The kept chain views (record index, connected tip, chain
// listing, store summary) are tested against these walks: after every change
// a view must answer what a fresh walk answers.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/chainfixture.h"

namespace chainoracle {

using chaintest::Block;
using chaintest::Record;

// The blocks of the walk from the first block along CBlockDB::getNextBlock:
// it ends after the tip number when `toTip` is set, and where the links end
// (a next block numbered 0 or below or not above the current one). Empty
// when the first number (or, with toTip, the tip number) is below 0.
std::vector<Block> walk(bool toTip);

// Where a record hash first occurs on a walk.
struct Place {
    bool found = false;
    std::int64_t number = -1;
    std::string blockHash;
    int index = -1;
};
Place findRecord(const std::vector<Block>& walk, const std::string& hash);

// One record of a walk that concerns a key: roles 0 sender, 1 recipient,
// 2 creator of the block that earned its fee (a TRANSFER_CURRENCY or VOTE
// with a fee above 0). Records whose non-empty hash occurred earlier on the
// walk are left out, as the ledger skips them.
struct KeyEntry {
    std::int64_t number = -1;
    int index = -1;
    int role = -1;
    bool operator==(const KeyEntry& o) const { return number == o.number && index == o.index && role == o.role; }
};
std::vector<KeyEntry> keyEntries(const std::vector<Block>& walk, const std::string& key);

// The credit the ledger gives each carry-forward record of the walk (first
// occurrences only), in walk order: 1 when it earned its sender a unit,
// else 0. Worked out here from the ledger's rules by a plain replay.
struct Credit {
    std::int64_t number = -1;
    int index = -1;
    int credit = 0;
    bool operator==(const Credit& o) const { return number == o.number && index == o.index && credit == o.credit; }
};
std::vector<Credit> carryForwardCredits(const std::vector<Block>& walk);

// A store that changes at random: blocks on the tip with slot gaps, fork
// variants of stored numbers, records repeating earlier hashes, carry-forward
// records, a broken next link, a reorganisation onto a branch, DeleteAll and
// a reopen of the store. Blocks are written with chaintest::putBlock (no
// validation), so any of these can be made. With `members`, blocks also hold
// joins and name updates (names that differ only in case among them),
// heartbeats and named votes, for the views of members, names and tallies.
class RandomStore {
public:
    enum Change { kExtend, kVariant, kRepeat, kCarryForward, kBreakLink, kReorg, kDeleteAll, kReopen, kChanges };

    explicit RandomStore(unsigned seed, bool members = false) : rng_(seed), members_(members) {}
    // Starts a chain with its first block (the first keys set).
    void start();
    // Makes one change of that kind; a change that has nothing to work on
    // (no chain yet) starts the chain instead.
    void apply(Change change);
    // A change drawn at random, the rarer kinds less often.
    Change draw();
    // Every record hash of every block this store was given, and some that
    // were never stored.
    std::vector<std::string> probeHashes() const;
    // Every key any record or block of the store names.
    std::vector<std::string> probeKeys() const;
    static const char* name(Change change);

    // For each seed from `first` to `last`: a store started afresh, then
    // `steps` changes drawn at random, check(store) after each, under a
    // trace naming the seed, the step and the change; stops at the first
    // fatal failure.
    static void run(unsigned first, unsigned last, int steps, const std::function<void(const RandomStore&)>& check,
                    bool members = false);

private:
    Block childOf(const Block& parent, std::vector<Record> records);
    std::vector<Record> randomRecords(const Block* parent);
    void putTip(const Block& block);
    Record memberRecord();

    std::mt19937 rng_;
    bool members_ = false;
    std::vector<Block> chain_;  // the chain the tip keys name, first block first
    std::vector<Block> all_;    // every block written since the last DeleteAll
};

}  // namespace chainoracle
