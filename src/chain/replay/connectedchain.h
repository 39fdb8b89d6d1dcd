// The connected-chain replay: a candidate chain, from its own first block
// on, replayed in memory one block at a time with every consensus rule of
// the connected-chain validation applied to each block.
//
// The replay keeps its state between calls, so a caller that validated a
// chain can go on with the blocks built on it, or take back the last blocks
// (up to UNDO_DEPTH of them) and go on along another branch, without
// replaying what it already accepted. A refused block leaves the state as it
// was before that block.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "ledger/functions.h"

class CNetworkConfig;

class CConnectedChain {
public:
    // How many of the last accepted blocks can be taken back.
    static constexpr std::size_t UNDO_DEPTH = 256;

    // The genesis check and the recovery key read this configuration.
    explicit CConnectedChain(const CNetworkConfig& config);
    ~CConnectedChain();
    CConnectedChain(const CConnectedChain&) = delete;
    CConnectedChain& operator=(const CConnectedChain&) = delete;

    // An independent replay in the same state, with the same blocks that can
    // be taken back. Costs a copy of the whole state (every record hash of
    // the chain), so callers keep copies rather than make one per block.
    std::unique_ptr<CConnectedChain> clone() const;

    // Accepts block as the next block of the chain when it meets every rule;
    // otherwise reason holds the refusal and the state is unchanged.
    // formChecked: the storage validator checked this very block's own form
    // (CBlockRules::checkBlockIntegrity) and each record's size, hash and
    // signature, and passed them all; those checks, which read nothing but
    // the block, are not made again. Every check that reads the chain is.
    bool append(const CFunctions::block_structure& block, std::string& reason, bool formChecked = false);
    // Takes back the last accepted block; false when there is none or it can
    // no longer be taken back.
    bool pop();
    // Accepted blocks.
    std::size_t size() const;
    // How many blocks, counted from the end, pop can still take back.
    std::size_t undoable() const;
    // The hash of the accepted block at position index; empty past the end.
    std::string hashAt(std::size_t index) const;
    // Every figure of the replay state in one text (balances, nonces,
    // members, names, record hashes, carry-forward keys and the per-block
    // snapshots), for comparing two replays.
    std::string fingerprint() const;

private:
    struct replay_state;
    std::unique_ptr<replay_state> state_;
};
