// A walk of the stored chain kept across store generations: a generation
// cache (store/generationcache.h) whose value is what a walk from the first
// block gathered, with the walk's trail beside it. At the generation it was
// last brought to, the walk is taken whole. At any other it may still hold
// by the link epoch (CBlockDB::linkEpoch()), which moves only when a stored
// "next:" link or "block:" text changes: a walk that went by "next:" entries
// alone is then either continued from its last block (mayContinue) or cut
// back to the part that no changed key touches (linkChanges); anything else
// walks afresh. Its answers are those of a fresh walk in every case.
//
// Guarding is that of CGenerationCache: the owner's lock, named at the
// declaration, covers the value and the trail.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "chain/replay/chainwalker.h"
#include "chain/store/blockdb.h"
#include "chain/store/generationcache.h"

template <class T>
class CKeptWalk : public CGenerationCache<T> {
public:
    // How the kept walk went: the link epoch it is known to match, its first
    // block, whether every step went by "next:" entries, its last block.
    CChainWalker::walk_trail trail;

    // True when a walk is kept and the chain walk's resume rule
    // (CChainWalker::mayContinue) lets it go on from its last block, giving
    // what a fresh walk from `first` through `through` would.
    bool mayContinue(std::uint64_t epoch, std::int64_t first, const std::string& firstHash,
                     std::int64_t through) const {
        return this->kept() && CChainWalker::mayContinue(trail, epoch, first, firstHash, through);
    }

    // For a walk that is cut back rather than continued: true when a walk
    // from `first` (with `firstHash`) is kept and still holds up to the keys
    // in `keys`, the "next:" and "block:" keys changed since trail.linkEpoch
    // (CBlockDB::linkChangesSince); trail.linkEpoch then moves to the epoch
    // they bring it to. A walk that took another index than the links holds
    // only while neither the generation nor the epoch moved (keys empty).
    // False when the walk must start again.
    bool linkChanges(std::int64_t first, const std::string& firstHash, std::vector<std::string>& keys) {
        keys.clear();
        if (!this->kept() || trail.first != first || trail.firstHash != firstHash) return false;
        if (!trail.viaNext)
            return this->generation() == CBlockDB::generation() && trail.linkEpoch == CBlockDB::linkEpoch();
        std::uint64_t now = 0;
        if (!CBlockDB::linkChangesSince(trail.linkEpoch, now, keys)) return false;
        trail.linkEpoch = now;
        return true;
    }

    // Forgets the walk and its trail.
    void clear() {
        CGenerationCache<T>::clear();
        trail = CChainWalker::walk_trail();
    }
};
