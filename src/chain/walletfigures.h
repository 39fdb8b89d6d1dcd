// The figures of one wallet key that the wallet routes and the console
// views both show, each computed in one place here: what the key has to
// spend, its next transfer nonce, the public-name check, the members and
// their names. The API formats them as JSON, the console as lines.
//
// Every figure comes from the ledger replay (cached by store generation and
// extended block by block), the record index and the mempool list the
// caller read once for its request, so that a pending-aware figure and the
// nonce agree with each other. Nothing here walks the chain from its first
// block.
//
// The spend lock: the block builder drains the whole mempool before it
// stores the block, so a send that read the mempool in that window (or two
// sends at once) would take the same nonce, and the next block would drop
// the later record after its caller was told it was queued. Whoever reads
// the mempool for a balance and a nonce holds spendLock() until the record
// is queued; the builder holds it from its drain until the block is stored
// and its records are queued again. It is taken before the store, ledger
// and mempool locks, and never while holding one of them.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "chain/replay/ledgerstate.h"
#include "ledger/functions.h"

class CBlockDB;

class CWalletFigures {
public:
    using record = CFunctions::record_structure;

    // The process-wide spend lock described above.
    static std::mutex& spendLock();

    // What a record takes from key's balance for the spendable figure, 0 or
    // less: a TRANSFER_CURRENCY sent by key to another key its amount plus
    // fee, one sent to itself its fee, a VOTE sent by key its fee; any other
    // record, or one not sent by key, nothing.
    static double outgoingDelta(const record& r, const std::string& key);
    // outgoingDelta summed over records (every one, repeats included).
    static double pendingOutgoing(const std::string& key, const std::vector<record>& records);
    // outgoingDelta summed over the records of the walked chain in blocks
    // numbered above `after`, each record hash once (its first place on the
    // walk). 0 for an empty key or store.
    static double recentAcceptedOutgoing(CBlockDB& db, const std::string& key, std::int64_t after);

    // The confirmed block: the one with one block after it on the walk
    // (CLedgerState::confirmedStopBlock(db, 1)); below the first block when
    // the chain has one block, -1 for an empty store.
    static std::int64_t confirmedBlock(CBlockDB& db);
    // The ledger after the confirmed block, for key; the empty state (all
    // figures 0) when the confirmed block is below the first block.
    static CLedgerState::state confirmedState(CBlockDB& db, const std::string& key);
    // key's balance in confirmedState.
    static double confirmedBalance(CBlockDB& db, const std::string& key);

    // What key may spend now: its confirmed balance, less what it sent in the
    // blocks above the confirmed one and in `pending` (the mempool's list,
    // read once by the caller); incoming amounts not yet confirmed do not
    // count. A result between -0.000001 and 0 is 0.
    static double spendableBalance(CBlockDB& db, const std::string& key, const std::vector<record>& pending);

    // The nonce of key's next TRANSFER_CURRENCY: one above the highest of its
    // last nonce in the ledger at the tip and the nonces of its transfers in
    // `pending`.
    static std::int64_t nextTransferNonce(CBlockDB& db, const std::string& key, const std::vector<record>& pending);

    // True when `name` is a valid public name (the ledger's one rule,
    // CLedgerState::normalizedPublicName) that no member other than owner
    // holds at the tip; names still in the mempool do not count.
    static bool publicNameAvailable(CBlockDB& db, const std::string& name, const std::string& owner);

    // One JOIN_NETWORK record per member of the ledger at the tip, in member
    // order: its key as sender, its public name as stored; all else default.
    static std::vector<record> membershipRecords(CBlockDB& db);

    // Member key -> public name as stored, at the tip; empty for an empty
    // store.
    static std::map<std::string, std::string> memberNames(CBlockDB& db);
    // The name of key in names; empty when the key has none.
    static std::string nameForKey(const std::map<std::string, std::string>& names, const std::string& key);
};
