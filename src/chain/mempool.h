// The mempool: records waiting for a block. It lives in the block database
// under three key families, with the older text file "queue.dat" in the
// working directory as the fall-back store when the database is not open and
// as a second source that every read still merges in.
//
//   "mempool:record:" + 20-digit sequence + ":" + hash -> record text
//   "mempool:hash:" + hash                              -> that record key
//   "mempool:next_sequence"                             -> next sequence number
//
// Byte-wise key order is admission order. Every change of the mempool is one
// write batch, and one process-wide lock serialises additions, the drain and
// the listing's pruning. The lock is taken under the spend lock and never
// together with the chain scan's or the store's: its members are not called
// while either is held.
//
// Only records that a block could hold are admitted: the hash must be the
// record's computed hash, the sender's signature must verify over it, and
// period summaries and unknown types are refused. The pool is bounded
// (MEMPOOL_MAX_RECORDS records, MEMPOOL_MAX_BYTES of record text); a full
// pool refuses with MEMPOOL_FULL.
//
// Records from outside (the record routes, an announce's fetch, the relay
// endpoint) are judged further, since anyone may send them
// (mempooladmission.h): each must be dated at most a day ahead, must be able
// to enter the next block against
// the ledger at the tip, its sender may have at most MEMPOOL_MAX_PER_SENDER
// records waiting, and they may fill the pool only up to
// MEMPOOL_OUTSIDE_MAX_RECORDS and MEMPOOL_OUTSIDE_MAX_BYTES: the last tenth
// is kept for the records this node makes itself (the operator's sends and
// withdrawals, its heartbeats and claims). Nothing pending is ever dropped
// to make room.
//
// Records are parsed and verified once, when they enter (or when the store
// is first read); the mempool keeps them parsed in memory (mempoolindex.h),
// so lookups by hash take constant time and listings read nothing back.
//
// The listing itself is kept too, as a view stamped with the mempool's
// version: a number that moves with every change of what the listing holds
// (an admission, the drain, a pruned record, a record a new block took, a
// store erased, reopened or changed behind the mempool, a changed
// "queue.dat", a heartbeat of it expiring). While the version stays, the
// view is the listing a fresh read would give, so callers that derive an
// answer from it may keep that answer by the version.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chain/chainscan.h"
#include "chain/store/blockdb.h"
#include "ledger/functions.h"
#include "ledger/threadsafety.h"

// What every member that takes the mempool lock excludes.
#define MEMPOOL_LOCK_EXCLUDES EXCLUDES(CChainScan::scanLock(), CBlockDB::storeLock())

class CMempool {
public:
    static const std::string MEMPOOL_RECORD_PREFIX;  // "mempool:record:"
    static const std::string MEMPOOL_HASH_PREFIX;    // "mempool:hash:"
    static const std::string MEMPOOL_SEQUENCE_KEY;   // "mempool:next_sequence"
    static const char* const LEGACY_QUEUE_FILE;      // "queue.dat"

    // The bounds of the pool. A record text is at most a few KiB, so the
    // count is reached first by ordinary records; the bytes bound holds the
    // memory of the parsed copy near 16 MiB whatever the records hold.
    static constexpr std::size_t MEMPOOL_MAX_RECORDS = 10000;
    static constexpr std::size_t MEMPOOL_MAX_BYTES = 16 << 20;
    // The reason a full pool gives.
    static constexpr char MEMPOOL_FULL[] = "mempool is full (10000 records or 16 MiB pending)";
    // The share of the pool that records from outside may fill: nine tenths.
    // Strangers can make records that are valid and cost nothing (joins of
    // fresh keys), so only a share they cannot reach keeps the node's own
    // records from being refused.
    static constexpr std::size_t MEMPOOL_OUTSIDE_MAX_RECORDS = MEMPOOL_MAX_RECORDS - MEMPOOL_MAX_RECORDS / 10;
    static constexpr std::size_t MEMPOOL_OUTSIDE_MAX_BYTES = MEMPOOL_MAX_BYTES - MEMPOOL_MAX_BYTES / 10;
    static constexpr char MEMPOOL_OUTSIDE_FULL[] =
        "mempool is full for records from outside (9000 records or 14.4 MiB pending)";
    // Records from outside that one sender key may have waiting: far more
    // than one user sends between two blocks, and few enough that no key
    // holds more than a sliver of the pool.
    static constexpr std::size_t MEMPOOL_MAX_PER_SENDER = 32;
    static constexpr char MEMPOOL_SENDER_FULL[] = "too many pending records from this sender (32)";
    // The reason a record from outside is refused for its time
    // (CMempoolAdmission::clockRefusal).
    static constexpr char RECORD_IN_FUTURE[] = "record time is in the future";

    // Who hands a record in.
    enum class origin {
        own,      // this node made it: its wallet, console, workers, block builder
        outside,  // anyone else: the record routes, an announce's fetch, the relay
    };

    // What admit did with a record.
    enum class admission {
        oversized,  // broke a size limit: reason is CFunctions::recordSizeError
        refused,    // not a record a block may hold (see above), no room, not
                    // written, or, from outside, refused by the judgement of
                    // mempooladmission.h: reason says why
        expired,    // an expired heartbeat: dropped, nothing stored
        known,      // already in the chain or already pending: nothing stored
        stored,     // stored now
    };
    // Admits a record: the one check of every record that enters, whoever
    // hands it in, in the order of the outcomes above (the size first).
    // reason is empty unless the record was refused.
    admission admit(const CFunctions::record_structure& record, std::string& reason, origin from) MEMPOOL_LOCK_EXCLUDES;
    // admit, true unless the record was refused (oversized or refused).
    bool addToQueue(const CFunctions::record_structure& record, std::string& reason, origin from) MEMPOOL_LOCK_EXCLUDES;
    // The node's own record, with and without the reason.
    bool addToQueue(const CFunctions::record_structure& record, std::string& reason) MEMPOOL_LOCK_EXCLUDES;
    bool addToQueue(const CFunctions::record_structure& record) MEMPOOL_LOCK_EXCLUDES;
    // True for the refusals that say the pool has no room for the record
    // now (MEMPOOL_FULL, MEMPOOL_OUTSIDE_FULL, MEMPOOL_SENDER_FULL), as
    // against a record no block may hold.
    static bool refusedForRoom(const std::string& reason);
    // The pending records in admission order, left in place; database copies
    // that are already in the chain or no longer usable are deleted.
    std::vector<CFunctions::record_structure> peekQueueRecords() MEMPOOL_LOCK_EXCLUDES;
    // The listing of peekQueueRecords and the version it stands for.
    struct view {
        std::uint64_t version = 0;
        std::vector<CFunctions::record_structure> records;
    };
    // The current listing without a copy: brought up to the store as
    // peekQueueRecords is, then the view kept for the current version, made
    // afresh only when the version moved. The view never changes once made.
    std::shared_ptr<const view> pendingView() MEMPOOL_LOCK_EXCLUDES;
    // The pending record with this hash and its position in
    // peekQueueRecords' list; false when none is pending. Constant time for
    // the database records.
    bool findPending(const std::string& hash, CFunctions::record_structure& out,
                     std::int32_t& position) MEMPOOL_LOCK_EXCLUDES;
    // How many records peekQueueRecords would list.
    std::size_t pendingCount() MEMPOOL_LOCK_EXCLUDES;
    // The pending records in admission order; the mempool is emptied (the
    // sequence keeps counting).
    std::vector<CFunctions::record_structure> parseQueueRecords() MEMPOOL_LOCK_EXCLUDES;
    // Writes the text of every pending record to standard output.
    void printQueue() MEMPOOL_LOCK_EXCLUDES;

    // A HEART_BEAT whose time is missing, not a whole decimal number, or whose
    // slot lies more than a day of slots before now; now is a slot number, a
    // negative value meaning the current slot. Other types never expire.
    static bool isExpiredHeartbeatRecord(const CFunctions::record_structure& record, std::int64_t now);
    // The first slot in which the record is an expired heartbeat: INT64_MAX
    // for other types (never), INT64_MIN for a heartbeat whose time is not a
    // number (always).
    static std::int64_t heartbeatExpirySlot(const CFunctions::record_structure& record);

    // True when a block on the chain walked from the first stored block to
    // the tip holds a record with this hash, however long the chain.
    // Answered from the record index (chain/replay/recordindex.h).
    static bool recordExistsInAcceptedChain(CBlockDB& store, const std::string& hash);

    // The record checks of admission: a non-empty hash equal to the computed
    // record hash, a known type other than PERIOD_SUMMARY, and a sender key
    // whose signature verifies over the hash. Empty when acceptable, else the
    // reason.
    static std::string recordRefusal(const CFunctions::record_structure& record);

    // "mempool:record:" + the sequence left-padded with "0" to 20 digits +
    // ":" + the hash ("nohash" when empty).
    static std::string mempoolRecordKey(std::int64_t sequence, const std::string& hash);
};
