// The chain scan and the node status of a chain-functions object.
//
// A scan walks the stored chain from its first block along the next-block
// links to where they end, with no block limit. On the way it credits
// received amounts into the user index ("./userdb"), can hand every block it
// walks to a listing (the console's shows each with its hash and signature
// checks), and repairs the stored tip number when the links end elsewhere.
// It then fills the caller's CFunctions status (balance and flags of one
// key, issued total, member count, last block) from the ledger state of the
// tip and sets the selector's member list to the tip's active members.
//
// The user index is credited only for blocks numbered above its scanned
// block id, so a scan at every start-up or console command adds nothing
// that an earlier scan already added; erasing the index (reindex) sets the
// id to 0 and the next scan credits the whole chain again. Nothing is ever
// debited: the entries count what each key received.
//
// The module also holds two chain readiness tests and the carry-forward
// balance rule set that the carry-forward producer uses to fill in its
// records' amounts. The legacy yearly block file is in legacyblockfile.h,
// the removal of the node's files in nodefiles.h.
//
// Speed: the result of a walk is kept process-wide (scanwalk.h). A scan at
// an unchanged store generation walks nothing; a scan after blocks were
// added on the walked chain continues from the last block walked; anything
// else walks afresh. The results are those of a fresh walk in every case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "chain/replay/ledgerstate.h"
#include "chain/store/blockdb.h"
#include "ledger/functions.h"
#include "ledger/threadsafety.h"

class CChainScan {
public:
    // What a listing of the chain is given of a scan's walk: every block in
    // walk order, then end() once.
    class block_listing {
    public:
        virtual ~block_listing() = default;
        // One block walked: counter is its place in the walk (1 for the
        // first block); listed the positions of its records that the scan
        // took, in order (those not passed over as repeated by hash).
        virtual void block(std::int64_t counter, const CFunctions::block_structure& block,
                           const std::vector<std::uint32_t>& listed) = 0;
        // After the walk's last block (not called for an empty store).
        virtual void end() {}
    };

    // The status members of `status` are what the operations below fill.
    explicit CChainScan(CFunctions& status) : status_(status) {}

    // The scan for `key`: resets the status, walks the chain (crediting the
    // user index; with a listing, walking afresh and handing it every block),
    // repairs the tip, then copies the figures of `key` from the ledger state
    // of the tip. On an empty store the status stays reset, with the former
    // queriedBalance and lastScannedBlock. The listing is not kept.
    void scanChain(const std::string& key, block_listing* listing = nullptr) EXCLUDES(CBlockDB::storeLock());

    // A copy of the status's last block; the argument is not used.
    CFunctions::block_structure getLastBlock(const std::string& unused = std::string()) const;

    // True (100.0) when the block store has a latest block number of 0 or
    // above, else false (0.0).
    static bool IsChainUpToDate();
    static double SyncProgress();

    // The carry-forward balance rule set: the balance of `key` after the
    // blocks numbered up to `block`, walking from the first block and
    // stopping after the block numbered as the latest block. It counts
    // every record, repeated hashes too; issues as they are; a transfer to
    // oneself adds its amount and costs no fee; transfers and votes pay
    // their fee to the block's creator; and each basic carry-forward record
    // earns its sender 1, once per carry-forward key, without a snapshot
    // test. 0 for an empty key or a store without first or latest block.
    static double accountBalanceAtBlockForCarryForward(CBlockDB& db, const std::string& key, std::int64_t block)
        EXCLUDES(CBlockDB::storeLock());
    // The scan's snapshot test: the record's checkpoint is 0 or above and
    // its amount is within the amount tolerance (chainconstants.h) of the
    // rule set's balance of its recipient at the checkpoint.
    static bool carryForwardSnapshotMatches(CBlockDB& db, const CFunctions::record_structure& record)
        EXCLUDES(CBlockDB::storeLock());

    // Held by every scan and rule-set query for its whole run, so scans on
    // different threads never credit the same block twice. Recursive: a
    // caller that erases the user index holds it around the erase and the
    // scan that follows, so no other scan runs in between. Taken after the
    // spend lock and before the store lock, which the scan takes under it
    // to move the stored tip; nothing that holds the store lock calls a
    // scan.
    static CRecursiveMutex& scanLock() RETURN_CAPABILITY(scanMutex);

    // Drops the kept walk (tests and benchmarks).
    static void clearCache() EXCLUDES(CBlockDB::storeLock());

    // Keeps the walk of the chain that the store's "next:" entries lead
    // along from its first block, made from blocks the caller holds already
    // (the best-chain rebuild, which has just read and written that chain),
    // so that the next scan does not read and parse every block again:
    // blockAt(i) gives the i-th of `count` blocks, first block first. The
    // caller vouches that a walk of the store now visits exactly these
    // blocks; the walk still goes on along any link past the last one.
    // Skipped while another thread scans (it keeps its own walk); it only
    // tries the scan lock, so the rebuild calls it under the store lock.
    static void keepWalkOf(std::size_t count,
                           const std::function<const CFunctions::block_structure&(std::size_t)>& blockAt);

    // Copies a ledger state's figures for its queried key into the node
    // status (balance, membership, activity, heartbeat, total issued, member
    // count, last block) and hands the active members to the selector: what
    // a scan leaves behind, also for callers that built the state themselves.
    static void applyLedgerState(CFunctions& status, const CLedgerState::state& state);

private:
    static CRecursiveMutex scanMutex ACQUIRED_BEFORE(CBlockDB::storeLock());  // taken through scanLock()

    CFunctions& status_;
};
