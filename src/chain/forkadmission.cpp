#include "chain/forkadmission.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "chain/store/blockdb.h"
#include "chain/replay/connectedchain.h"
#include "chain/store/storeinternals.h"
#include "ledger/networkconfig.h"
#include "ledger/parallelverifier.h"

namespace {

using Block = CFunctions::block_structure;

// The branch replay kept from the last admitted fork block: the replay of
// its branch through that block, and the configuration it was made for.
struct BranchReplay {
    std::unique_ptr<CConnectedChain> replay;
    std::string config;
};

BranchReplay g_branch GUARDED_BY(CBlockDB::storeLock());

// The positions of the blocks that replay can still go back to (its last
// block and the ones it can take back), by hash.
std::unordered_map<std::string, std::size_t> reachableTail(const CConnectedChain* replay) {
    std::unordered_map<std::string, std::size_t> tail;
    if (replay == nullptr || replay->size() == 0) return tail;
    const std::size_t n = replay->size();
    const std::size_t span = std::min(n, replay->undoable() + 1);
    for (std::size_t k = 0; k < span; ++k) tail.emplace(replay->hashAt(n - 1 - k), n - 1 - k);
    return tail;
}

// Takes the last blocks of replay back until it holds `keep` blocks.
bool popTo(CConnectedChain& replay, std::size_t keep) {
    while (replay.size() > keep)
        if (!replay.pop()) return false;
    return true;
}

}  // namespace

bool CForkAdmission::acceptsBranch(CBlockDB& db, const Block& block, const CNetworkConfig& config,
                                   std::string& reason) {
    reason.clear();
    const std::string configKey = storeinternals::replayConfigKey(config);
    if (g_branch.replay && g_branch.config != configKey) g_branch = BranchReplay();

    // Walk the stored ancestors back until one of them is a block that a
    // kept replay can go back to, or the branch's first block.
    const auto branchTail = reachableTail(g_branch.replay.get());
    const CConnectedChain* rebuilt = storeinternals::keptRebuildReplay(config);
    const auto rebuiltTail = reachableTail(rebuilt);
    enum class From { kBranch, kRebuild, kFirstBlock } from = From::kFirstBlock;
    std::size_t join = 0;
    std::vector<Block> path;  // ancestors after the join, newest first
    const Block* root = &block;
    if (block.previous_block_id >= 1) {
        std::string hash = block.previous_block_hash;
        std::int64_t below = block.number;
        while (true) {
            if (auto it = branchTail.find(hash); it != branchTail.end()) {
                from = From::kBranch;
                join = it->second;
                break;
            }
            if (auto it = rebuiltTail.find(hash); it != rebuiltTail.end()) {
                from = From::kRebuild;
                join = it->second;
                break;
            }
            Block ancestor = db.getBlockByHash(hash);
            if (ancestor.number <= 0) {
                reason = "parent block is missing";
                return false;
            }
            // Numbers fall strictly towards the first block, so the walk ends.
            if (ancestor.number >= below) {
                reason = "previous block id is not before block number";
                return false;
            }
            below = ancestor.number;
            path.push_back(std::move(ancestor));
            if (path.back().previous_block_id < 1) break;
            hash = path.back().previous_block_hash;
        }
        if (from == From::kFirstBlock) root = &path.back();
    }
    if (from == From::kFirstBlock) {
        const std::int64_t first = db.getFirstBlockId();
        if (first >= 0 && root->number != first) {
            reason = "block is not on a branch from the first block";
            return false;
        }
    }

    // Bring the kept branch replay to the join, then replay the path and the block.
    if (from == From::kRebuild) {
        g_branch.replay = rebuilt->clone();
        g_branch.config = configKey;
    }
    if (from == From::kFirstBlock) {
        g_branch.replay = std::make_unique<CConnectedChain>(config);
        g_branch.config = configKey;
    } else if (!popTo(*g_branch.replay, join + 1)) {
        // Cannot happen: the join lies within the undo depth. Start over.
        g_branch = BranchReplay();
        return acceptsBranch(db, block, config, reason);
    }
    CConnectedChain& replay = *g_branch.replay;
    // Oldest first, with the signatures checked on every core a chunk ahead.
    std::reverse(path.begin(), path.end());
    CParallelVerifier::lookahead ahead(path);
    for (std::size_t i = 0; i < path.size(); ++i) {
        ahead.reach(i);
        if (!replay.append(path[i], reason)) return false;
    }
    return replay.append(block, reason);
}

void CForkAdmission::clearCache() {
    CLockGuard lock(CBlockDB::storeLock());
    g_branch = BranchReplay();
}
