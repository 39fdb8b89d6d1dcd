// The mempool's judgement of a record before it is stored: whether the pool
// has room for it and, for a record from outside, whether it could enter
// the next block. The mempool makes it under its lock from figures it keeps
// (the pool's size, each sender's pending records) and the replay's kept
// core of the tip: nothing here walks the chain or the pool, so a judgement
// costs the same however long the chain and however full the pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "chain/mempool.h"
#include "chain/replay/ledgerstate.h"
#include "chain/walletfigures.h"
#include "ledger/functions.h"

class CBlockDB;

class CMempoolAdmission {
public:
    using record = CFunctions::record_structure;

    // What the pool holds when a record asks in.
    struct pool_figures {
        std::size_t records = 0;
        std::size_t bytes = 0;  // of record text
    };

    // The room rule for a record of textBytes: MEMPOOL_FULL when it would
    // take the pool past MEMPOOL_MAX_RECORDS or MEMPOOL_MAX_BYTES; from
    // outside, MEMPOOL_OUTSIDE_FULL past MEMPOOL_OUTSIDE_MAX_RECORDS or
    // MEMPOOL_OUTSIDE_MAX_BYTES. Empty when it fits.
    static std::string roomRefusal(CMempool::origin from, const pool_figures& pool, std::size_t textBytes);

    // Whether a record from outside is dated within reach: its time, read
    // as strtol reads it (a number past the 64-bit range as the largest),
    // must not lie in a slot more than chainconstants::kMaxRecordSlotsAhead
    // past `slot`, the current slot (CBlockRules::slotIsAhead, the clock rule
    // of blocks with the records' margin). RECORD_IN_FUTURE when it does,
    // else null.
    static const char* clockRefusal(const record& r, std::int64_t slot);

    // Whether a record from outside could enter the next block, as far as
    // the node can tell at once: the block rules of a block on the tip
    // (CBlockRules::typeRefusal with the storage options) against `tip`
    // (null for an empty store), with the sender's pending records counted
    // first: their spends taken from its balance and the highest of their
    // transfer nonces as its last one, so a transfer must be covered by the
    // tip balance less what is pending and carry the next nonce. Then the
    // sender's count against MEMPOOL_MAX_PER_SENDER. `slot` is the current
    // slot; the next block is numbered at least that and above the tip. Its
    // creator is not known, so no issue record passes. The record's form,
    // hash and signature are the caller's (CMempool::recordRefusal). Empty
    // when it passes, else the rule it breaks.
    static std::string outsideRefusal(CBlockDB& db, const CLedgerState::core* tip, const record& r,
                                      const CWalletFigures::pending_spends& sender, std::int64_t slot);
};
