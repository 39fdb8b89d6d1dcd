// The consensus rules a block must meet before it is stored.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "chain/replay/ledgerstate.h"
#include "chain/store/blockdb.h"
#include "chain/store/blockverdicts.h"
#include "ledger/functions.h"
#include "ledger/threadsafety.h"
class CNetworkConfig;

class CChainValidator {
public:
    // True when the block may be kept in the store; otherwise reason holds
    // the refusal (lower case, no final full stop). Blocks that extend the
    // stored tip, and genesis blocks, meet every consensus rule against the
    // ledger state of their parent; other blocks their integrity, link and
    // record-form rules.
    // extendsTip, when given, tells whether the full rules applied (never
    // for a genesis block, which has no creator to test). config, when
    // given, is the configuration the caller read for this block; otherwise
    // "varnel.conf" is read once, when a rule first needs it.
    static bool validateBlockForStorage(CBlockDB& db, const CFunctions::block_structure& block, std::string& reason,
                                        bool* extendsTip = nullptr, const CNetworkConfig* config = nullptr);

    // What the storage rules read from the store for a block that extends
    // the tip, kept in memory while a run of blocks that extend the tip one
    // after another (a pulled batch) is judged before any of it is written:
    // each block's parent is the block before it, and no block of the run
    // is read back from the store.
    struct tip_run {
        std::int64_t first = -1;             // the first block number
        std::int64_t walkedTip = -1;         // the stored tip that the store's walk reaches
        bool walkedByLinks = false;          // ... by "next:" entries alone
        std::string recoveryKey;             // the configured recovery key
        CFunctions::block_structure parent;  // the header of the block the next one must extend
        CLedgerState::core_ptr parentState;  // the state after parent
        std::int64_t recoveryCount = 0;      // recovery-key blocks in a row ending with parent
        // The states after walkedTip and after the blocks of the run since
        // that a selection boundary of a later block may name, oldest first,
        // from the last one a boundary still needs; parentState is the one
        // after parent. Together the selection boundary's state past
        // walkedTip.
        std::vector<std::pair<std::int64_t, CLedgerState::core_ptr>> states;
    };
    // Starts a run on the stored tip. False when the store has no first
    // block or no tip, or when the walk of the store from its first block
    // does not reach the tip; then blocks are judged one by one. A run whose
    // blocks were written may go on over later calls while the store holds
    // exactly what it wrote. After other writes, a run kept earlier whose
    // last block is the tip that the walk reaches, along the same chain,
    // hands its states to the new run: the selection boundaries of the next
    // blocks lie behind the tip, and the run holds their states already.
    // Nothing stays kept. The caller holds the store lock, as for the two
    // calls below.
    static bool startTipRun(CBlockDB& db, tip_run& run, const CNetworkConfig& config) REQUIRES(CBlockDB::storeLock());
    // The verdict validateBlockForStorage gives `block` once the run's blocks
    // are stored, for a block that names run.parent as its parent by number
    // and hash and whose number no stored block holds (the caller checks
    // both). On success the run moves on to the block. known, when given:
    // the block's verdicts worked out beside the rules (block_verdicts).
    static bool validateOnTipRun(CBlockDB& db, tip_run& run, const CFunctions::block_structure& block,
                                 std::string& reason, const block_verdicts* known = nullptr);
    // Keeps a run whose blocks were written, with the store generation the
    // write left.
    static void keepTipRun(tip_run run, std::uint64_t generation) REQUIRES(CBlockDB::storeLock());
    // Takes the kept run when it was kept at this generation (the store holds
    // exactly what it judged) and its last block is `parentNumber`; false
    // otherwise, and the kept run stays for startTipRun.
    static bool resumeTipRun(tip_run& run, std::int64_t parentNumber, std::uint64_t generation)
        REQUIRES(CBlockDB::storeLock());

    // True when every block of the candidate chain, from its own first block
    // to its last, passes as one branch replayed in memory; otherwise reason
    // holds the refusal and refusedIndex (when given) the position of the
    // first refused block.
    static bool validateConnectedChain(const std::vector<CFunctions::block_structure>& chain, std::string& reason,
                                       size_t* refusedIndex = nullptr);

    // The key the storage rules let create the block of `slot` on the stored
    // tip `tip` (the block the store's latest number names): the draw over
    // the members active at the slot's selection boundary, else over those
    // active after the tip, else the recovery key while it has made fewer
    // than 10 blocks in a row. Empty when nobody may. The block of that slot
    // on the tip passes the creator rule of validateBlockForStorage exactly
    // when its creator is this key. config as for validateBlockForStorage.
    static std::string authorizedCreator(CBlockDB& db, std::int64_t slot, const CFunctions::block_structure& tip,
                                         const CNetworkConfig* config = nullptr);

    // Blocks in a row, ending with `block` and going back by previous hashes,
    // that the recovery key created; at most 10.
    static std::int64_t consecutiveRecoveryBlocksInStore(CBlockDB& db, const CFunctions::block_structure& block,
                                                         const std::string& recoveryKey);
    // A record with this hash in a block of the stored chain up to `through`.
    static bool recordExistsInChain(CBlockDB& db, const std::string& hash, std::int64_t through);

    // Makes the state after the stored tip ready for the next block on it
    // (after a start, the store's first reads of it too).
    static void prepareTipState(CBlockDB& db);
    // Drops the cached states and the kept run (tests and benchmarks).
    static void clearCache();
};
