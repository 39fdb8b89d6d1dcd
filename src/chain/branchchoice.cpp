#include "chain/branchchoice.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <unordered_map>
#include <utility>

#include "chain/store/blockdb.h"
#include "ledger/networkconfig.h"
#include "ledger/parallelverifier.h"

namespace bestchain {

namespace {

// What decides between two branches: their length, the number they end at,
// and their first blocks by the variant rule.
struct BranchFigures {
    std::int64_t length;
    std::int64_t tip;
    std::size_t records;
    const std::string* hash;
};

bool preferBranch(const BranchFigures& candidate, const BranchFigures& current) {
    if (candidate.length != current.length) return candidate.length > current.length;
    if (candidate.tip != current.tip) return candidate.tip > current.tip;
    if (candidate.records != current.records) return candidate.records > current.records;
    return *candidate.hash < *current.hash;
}

// The signatures of chain, warmed a chunk ahead of its replay; the blocks
// read stay in the pass for the replay. A block block storage handed over
// has none to warm: the replay does not check them again.
CParallelVerifier::lookahead warmingAhead(leveldb::DB* handle, RebuildCache& cache, Pass& pass,
                                          const std::vector<std::uint32_t>& chain) {
    return CParallelVerifier::lookahead(chain.size(), [handle, &cache, &pass, &chain](std::size_t i) -> const Block& {
        static const Block nothingToWarm;
        if (pass.formChecked.count(chain[i])) return nothingToWarm;
        return cache.block(handle, chain[i], pass);
    });
}

// Appends the block of id to the replay; a block block storage handed over
// skips the checks of its own form that block storage made on it.
bool appendTo(CConnectedChain& replay, const Block& b, std::uint32_t id, const Pass& pass, std::string& reason) {
    const bool formChecked = pass.formChecked.count(id) > 0;
    if (formChecked) countFormCheckedAppend();
    return replay.append(b, reason, formChecked);
}

// Chooses the longest branch from the first block that the connected-chain
// rules accept, into chain (ids, first block first).
// The choice when every change since the last write is blocks built on its
// tip: the written chain, then the best branch from its tip among the blocks
// under it. It equals the choice over every stored block: each block of the
// written chain keeps its branch, now longer, while no other branch changed;
// and the tip had no child that the rules had not refused already. False
// when the changes are of any other kind (the full choice then runs).
bool chooseOnWrittenTip(RebuildCache& cache, const Pass& pass, std::int64_t first, std::vector<std::uint32_t>& chain) {
    if (!cache.written || !cache.replay || cache.writtenFirst != first || cache.writtenIds.empty()) return false;
    if (!pass.touched.empty() || !cache.touchedSinceWrite.empty()) return false;
    if (cache.replayIds.size() != cache.writtenIds.size() || cache.replayIds.back() != cache.writtenIds.back())
        return false;
    const std::uint32_t tip = cache.writtenIds.back();
    auto linksToParent = [&](std::uint32_t id) {
        const Head& h = cache.head(id);
        return h.alive() && h.parent != kNone && cache.head(h.parent).alive() &&
               h.previousId == cache.head(h.parent).number && h.previousId < h.number;
    };
    // Sorted, for lookups by id.
    std::vector<std::uint32_t> born(cache.bornSinceWrite);
    std::sort(born.begin(), born.end());
    auto isBorn = [&](std::uint32_t id) { return std::binary_search(born.begin(), born.end(), id); };
    for (std::uint32_t id : cache.bornSinceWrite) {
        const Head& h = cache.head(id);
        if (!h.alive()) return false;
        if (h.number == first) return false;  // a new root, or a new canonical entry at the first number
        if (!linksToParent(id)) continue;     // hangs on no stored block: no branch holds it
        if (h.parent != tip && !isBorn(h.parent)) return false;
    }
    for (std::uint32_t c : cache.childrenOf(tip))
        if (linksToParent(c) && !isBorn(c)) return false;  // a child the rules refused before

    // Branch figures of every block under the tip, children after their
    // parent, each with the place of its parent.
    constexpr std::size_t kNoPlace = std::numeric_limits<std::size_t>::max();
    std::vector<std::uint32_t> under{tip};
    std::vector<std::size_t> above{kNoPlace};
    for (std::size_t i = 0; i < under.size(); ++i)
        for (std::uint32_t c : cache.childrenOf(under[i]))
            if (linksToParent(c) && cache.head(c).parent == under[i]) {
                under.push_back(c);
                above.push_back(i);
            }
    std::vector<std::int64_t> lengths(under.size(), 1), tips(under.size(), 0);
    std::vector<std::size_t> chosen(under.size(), kNoPlace);
    auto figures = [&](std::size_t at) {
        return BranchFigures{lengths[at], tips[at], cache.head(under[at]).records, &cache.hashOf(under[at])};
    };
    // From the last place back, each block's figures are whole once its
    // children (all after it) have been offered to it; then it is offered
    // to its parent. The preference orders distinct blocks strictly (their
    // hashes differ), so the order of the offers does not matter.
    for (std::size_t at = under.size(); at-- > 0;) {
        if (chosen[at] == kNoPlace) {
            tips[at] = cache.head(under[at]).number;
        } else {
            lengths[at] = lengths[chosen[at]] + 1;
            tips[at] = tips[chosen[at]];
        }
        const std::size_t parent = above[at];
        if (parent != kNoPlace && (chosen[parent] == kNoPlace || preferBranch(figures(at), figures(chosen[parent]))))
            chosen[parent] = at;
    }
    // The written chain is taken, not copied: a rebuild after one new block
    // then costs the same on a chain of any length. A refused block gives it
    // back (chooseValidChain); the write after the choice puts it back.
    chain.clear();
    chain.swap(cache.writtenIds);
    for (std::size_t at = chosen[0]; at != kNoPlace; at = chosen[at]) chain.push_back(under[at]);
    return true;
}

}  // namespace

// replayedFrom receives the position from which the chosen chain was
// replayed in this call (0: the whole chain); onWrittenTip whether it is
// the written chain and blocks built on its tip (chooseOnWrittenTip).
Outcome chooseValidChain(leveldb::DB* handle, RebuildCache& cache, Pass& pass, std::int64_t first,
                         const CNetworkConfig& networkConfig, std::vector<std::uint32_t>& chain,
                         std::size_t& replayedFrom, bool& onWrittenTip) {
    onWrittenTip = false;
    if (chooseOnWrittenTip(cache, pass, first, chain)) {
        // Only the blocks past the written chain are replayed; a refused one
        // leaves the choice to the full pass below.
        CConnectedChain& r = *cache.replay;
        const std::size_t common = cache.replayIds.size();
        CParallelVerifier::lookahead ahead = warmingAhead(handle, cache, pass, chain);
        std::string reason;
        bool accepted = true;
        for (std::size_t i = common; i < chain.size(); ++i) {
            ahead.reach(i);
            const Block& b = cache.block(handle, chain[i], pass);
            if (b.number <= 0) return Outcome::kStale;
            if (!appendTo(r, b, chain[i], pass, reason)) {
                accepted = false;
                break;
            }
            cache.replayIds.push_back(chain[i]);
        }
        if (accepted) {
            replayedFrom = common;
            onWrittenTip = true;
            return Outcome::kChain;
        }
        chain.resize(common);
        cache.writtenIds.swap(chain);
        chain.clear();
    }
    const std::vector<std::uint32_t>& order = cache.order();
    if (order.empty()) return Outcome::kNone;
    const std::size_t n = cache.size();

    // The stored children of each block that link to it (by the store's
    // link rule: the child names its parent by hash and number and comes
    // after it), and the blocks that may start the chain.
    auto linksToParent = [&](const Head& h) {
        return h.parent != kNone && cache.head(h.parent).alive() && h.previousId == cache.head(h.parent).number &&
               h.previousId < h.number;
    };
    std::vector<std::uint32_t> childStart(n + 1, 0), childList;
    std::vector<std::uint32_t> roots;
    for (std::uint32_t id : order) {
        const Head& h = cache.head(id);
        if (h.number == first && h.previousId < 1) roots.push_back(id);
        if (linksToParent(h)) ++childStart[h.parent + 1];
    }
    for (std::size_t i = 0; i < n; ++i) childStart[i + 1] += childStart[i];
    childList.resize(childStart[n]);
    {
        std::vector<std::uint32_t> fill(childStart.begin(), childStart.end() - 1);
        for (std::uint32_t id : order)
            if (linksToParent(cache.head(id))) childList[fill[cache.head(id).parent]++] = id;
    }
    if (roots.empty()) {
        // The block the first number's entry names, also when it names a
        // parent; every block that entry can name is in the listing.
        const std::uint32_t id = cache.find(CBlockDB().getBlock(first).hash);
        if (id == kNone || !cache.head(id).alive()) return Outcome::kNone;
        roots.push_back(id);
    }

    // Choose the longest branch; when the connected-chain rules refuse a
    // block of it, that block and everything built on it are left out and
    // the choice is made again, so no number of longer invalid branches can
    // pull the tip back. Each round leaves out a different stored block, so
    // the rounds end. Children always carry higher numbers than their
    // parent, so one pass from the highest number down settles every branch.
    std::vector<char> excluded(n, 0);
    std::vector<std::int64_t> lengths(n, 1), tips(n, 0);
    std::vector<std::uint32_t> chosen(n, kNone);
    auto figures = [&](std::uint32_t id) {
        return BranchFigures{lengths[id], tips[id], cache.head(id).records, &cache.hashOf(id)};
    };
    if (!cache.replay) {
        cache.replay = std::make_unique<CConnectedChain>(networkConfig);
        cache.replayIds.clear();
    }
    for (std::size_t round = 0; round <= order.size(); ++round) {
        for (auto it = order.rbegin(); it != order.rend(); ++it) {
            const std::uint32_t id = *it;
            if (excluded[id]) continue;
            std::uint32_t best = kNone;
            for (std::uint32_t k = childStart[id]; k < childStart[id + 1]; ++k) {
                const std::uint32_t c = childList[k];
                if (excluded[c]) continue;
                if (best == kNone || preferBranch(figures(c), figures(best))) best = c;
            }
            chosen[id] = best;
            lengths[id] = best == kNone ? 1 : lengths[best] + 1;
            tips[id] = best == kNone ? cache.head(id).number : tips[best];
        }
        std::uint32_t root = kNone;
        for (std::uint32_t r : roots)
            if (!excluded[r] && (root == kNone || preferBranch(figures(r), figures(root)))) root = r;
        chain.clear();
        for (std::uint32_t cur = root; cur != kNone; cur = chosen[cur]) chain.push_back(cur);
        if (chain.empty()) return Outcome::kNone;

        // Validate from where the kept replay leaves this chain.
        CConnectedChain& replay = *cache.replay;
        std::size_t common = 0;
        while (common < chain.size() && common < cache.replayIds.size() && cache.replayIds[common] == chain[common])
            ++common;
        if (cache.replayIds.size() - common > replay.undoable()) {
            cache.replay = std::make_unique<CConnectedChain>(networkConfig);
            cache.replayIds.clear();
            common = 0;
        }
        CConnectedChain& r = *cache.replay;
        while (cache.replayIds.size() > common) {
            r.pop();
            cache.replayIds.pop_back();
        }
        std::size_t refused = chain.size();
        std::string reason;
        // Signatures checked on every core a chunk of blocks ahead of the
        // replay, which then finds them in the verification cache; a refused
        // block wastes at most the two chunks past it. A later round goes on
        // from what an earlier one replayed, in this call too.
        replayedFrom = round == 0 ? common : std::min(replayedFrom, common);
        CParallelVerifier::lookahead ahead = warmingAhead(handle, cache, pass, chain);
        for (std::size_t i = common; i < chain.size(); ++i) {
            ahead.reach(i);
            const Block& b = cache.block(handle, chain[i], pass);
            if (b.number <= 0) return Outcome::kStale;
            if (!appendTo(r, b, chain[i], pass, reason)) {
                refused = i;
                break;
            }
            cache.replayIds.push_back(chain[i]);
        }
        if (refused == chain.size()) break;
        // A refused first block leaves the other roots to try.
        excluded[chain[refused]] = 1;
        chain.clear();
    }
    return chain.empty() ? Outcome::kNone : Outcome::kChain;
}

}  // namespace bestchain

using bestchain::Block;
using bestchain::BranchFigures;
using bestchain::preferBranch;

bool CBlockDB::preferChainChild(const Block& candidate, const Block& current,
                                const std::unordered_map<std::string, std::int64_t>& lengths,
                                const std::unordered_map<std::string, std::int64_t>& tips) {
    if (current.number <= 0) return true;
    auto figures = [&](const Block& b) {
        auto l = lengths.find(b.hash);
        auto t = tips.find(b.hash);
        return BranchFigures{l == lengths.end() ? 1 : l->second, t == tips.end() ? b.number : t->second,
                             b.records.size(), &b.hash};
    };
    return preferBranch(figures(candidate), figures(current));
}
