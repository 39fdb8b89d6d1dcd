// The block builder: the worker thread that makes this node a block creator.
//
// Once a second it refreshes the creator account's membership figures,
// queues the account's heartbeat when one is due, re-announces pending
// mempool records every 30 seconds, works out the authorised creator of the
// current 15-second slot and, when that is the creator account, builds,
// signs, stores and announces the slot's block: an issue record paying the
// creator 1 unit first, then the drained mempool records that the block's
// rules admit. On request ("genesis" NAME) it first creates the genesis
// block of a new network; on a node whose store is empty it waits for the
// first blocks from peers before it starts.
//
// A slot's number is built at most once by a thread (the last-built-slot
// guard), so no second block of one number is ever stored or announced.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "chain/replay/ledgerstate.h"
#include "ledger/functions.h"

class CBlockDB;

class CBlockBuilder {
public:
    using record = CFunctions::record_structure;
    using block = CFunctions::block_structure;

    // What the builder asks of the peer network: the peer client's
    // functions, unless a test puts its own in. While a function is empty
    // the builder behaves as a node without peers (no URLs, may create
    // blocks). What it sends (blocks with their handoffs, its heartbeats,
    // the rebroadcast records) is handed to the gossip queue
    // (net/gossipqueue.h) and sent from its thread, never from the
    // builder's.
    struct network_hooks {
        std::function<std::vector<std::string>()> peers;           // registry URLs, in order
        std::function<std::int64_t()> bestPeerLatestBlockId;       // -1 when none
        std::function<void(const std::string& url)> syncFromPeer;  // pull from one peer
        std::function<bool(std::string& reason)> canCreateBlocks;  // readiness, with the reason
        std::function<bool()> peerAnswers;                         // some registry peer answers its probes
    };
    // The hooks every builder uses. Change them only while no builder runs.
    static network_hooks& network();

    // What the wait for a first block shows and logs once the peers were
    // asked and none of them answered.
    static constexpr const char* kNoPeerAnswers = "no configured peer answers";

    // The run flag: true at program start, cleared once by stop().
    static std::atomic<bool> isBuildingBlocks;

    // The thread body; argc and argv are the process's command line. Returns
    // once the run flag is found cleared (within about a second).
    void blockBuilderThread(int argc, char** argv);
    // Clears the run flag.
    void stop();

    // --- The steps of a pass, each usable on its own ---------------------

    // The genesis block of a new network: a JOIN_NETWORK and an
    // ISSUE_CURRENCY record of 1 unit from the key pair, both at time, in a
    // block numbered slot with no parent, hashed and signed.
    static block makeGenesisBlock(const std::string& network, const std::string& privateKey,
                                  const std::string& publicKey, std::int64_t slot, const std::string& time);
    // Why a genesis with this network name and key pair cannot be made;
    // empty when it can. Checked before anything is erased.
    static std::string genesisRefusal(const std::string& network, const std::string& privateKey,
                                      const std::string& publicKey);

    // A block as assembled, with what became of the drained records.
    struct assembly {
        block built;                   // reward first, then the admitted records
        std::vector<record> dropped;   // refused by the block's rules
        std::vector<record> deferred;  // admissible, but the block was full
    };

    // The block numbered `number` on the stored block previousNumber /
    // previousHash: the creator's 1-unit issue record first, then each
    // drained record that the block's rules admit against the running state
    // of the block, in drain order, while the block stays within the store's
    // record count and text size; root, hash and signature. time is the
    // network time in decimal seconds.
    static assembly assembleBlock(CBlockDB& db, const std::vector<record>& drained, std::int64_t previousNumber,
                                  const std::string& previousHash, std::int64_t number, const std::string& time,
                                  const std::string& network, const std::string& privateKey,
                                  const std::string& publicKey);

    // Stores a built block unless its number is lastBuiltSlot, then sets
    // lastBuiltSlot to it. When the block is skipped or the store refuses
    // it, its records other than the reward go back to the mempool (those
    // the mempool cannot take, as while its store cannot write, are held
    // and drained with the next block). False when skipped, and when the
    // store could not write the block: lastBuiltSlot is then left as it
    // was, so that the slot is built again, and a block the node does not
    // hold is not announced. stored tells whether the store took it.
    // Callers that hold the spend lock let it go before announcing.
    static bool storeBuilt(const block& built, std::int64_t& lastBuiltSlot, bool& stored);
    // The builder's step for one slot, under the spend lock (walletfigures.h)
    // from the mempool's drain until the block is stored and its deferred or
    // refused records are queued again: drains the mempool, assembles the
    // block numbered `number` on tip (stored at number `previous`), queues
    // the deferred records again and stores it (storeBuilt). built is the
    // block; true when it is to be announced, which the caller does after
    // the lock is let go.
    static bool buildAndStore(CBlockDB& db, const block& tip, std::int64_t previous, std::int64_t number,
                              const std::string& time, const std::string& network, const std::string& privateKey,
                              const std::string& publicKey, std::int64_t& lastBuiltSlot, block& built);
    // storeBuilt, then the announce of a block that was not skipped (stored
    // or not: peers judge it for themselves). True when the block was
    // stored.
    static bool storeAndAnnounce(const block& built, const std::string& privateKey, std::int64_t& lastBuiltSlot);

    // Queues and announces the key's heartbeat when creator mode is on, the
    // key is a member whose heartbeat is due (per the figures in status) and
    // no unexpired heartbeat of the key is pending. True when one was queued.
    static bool queueHeartbeatIfDue(const CFunctions& status, const std::string& privateKey,
                                    const std::string& publicKey, bool creatorMode);
    // True when the mempool holds an unexpired heartbeat from the key.
    static bool hasPendingHeartbeat(const std::string& publicKey);
    // Drops expired heartbeats, repeated hashes and records already in the
    // chain from the mempool, then hands the next rebroadcast_batch pending
    // records (in turn, continuing where the last round stopped) to the
    // gossip thread. Nothing is sent from the calling thread, so a round
    // costs the builder a listing of the mempool, never a wait on a peer.
    static void rebroadcastPendingQueueRecords();
    // Records handed on per round; rounds are 30 s apart, so at most 16 a
    // slot, few enough never to crowd out the gossip of new items.
    static constexpr std::size_t rebroadcast_batch = 32;
    static void pruneAcceptedQueueRecords();

    // The builder's copy of a ledger state into a status object: balance,
    // membership, totals and heartbeat figures of the queried key and the
    // last block; the selector's member list becomes the active members.
    static void applyLedgerStateToFunctions(CFunctions& status, const CLedgerState::state& state);
};
