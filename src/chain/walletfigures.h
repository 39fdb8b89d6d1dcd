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
// and its records are queued again. It is taken before the scan, store,
// ledger and mempool locks, and never while holding one of them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "chain/chainscan.h"
#include "chain/replay/ledgerstate.h"
#include "ledger/functions.h"
#include "ledger/threadsafety.h"

class CWalletFigures {
public:
    using record = CFunctions::record_structure;

    // One entry of a key's history: what one record of the walked chain did
    // to the key's balance.
    struct history_entry {
        std::string direction;  // "REWARD", "SELF", "SENT", "RECEIVED", "VOTE", "FEE" or "CARRY_FORWARD"
        std::int64_t block = -1;
        std::int32_t index = -1;  // the record's place in the block
        record rec;
        std::string from;  // the key shown as payer
        std::string to;    // the key shown as payee
        double net = 0;    // the change of the key's balance
    };

    // The process-wide spend lock described above.
    static CMutex& spendLock() RETURN_CAPABILITY(spendMutex);

    // What a record takes from key's balance for the spendable figure, 0 or
    // less: a TRANSFER_CURRENCY sent by key to another key its amount plus
    // fee, one sent to itself its fee, a VOTE sent by key its fee; any other
    // record, or one not sent by key, nothing.
    static double outgoingDelta(const record& r, const std::string& key);
    // What one key's pending records hold back: how many it sends, what they
    // take from its balance (outgoingDelta summed) and the highest nonce of
    // its pending transfers (0 when none). The mempool keeps one per sender;
    // the spendable figure and the next nonce read the same sums.
    struct pending_spends {
        std::size_t records = 0;
        double outgoing = 0;  // 0 or less
        std::int64_t lastNonce = 0;
        // Counts r, a record the key sends.
        void add(const record& r);
        // Adds another list's figures of the same key.
        void merge(const pending_spends& other);
    };
    // The pending_spends of key over records (every one, repeats included);
    // all zero for an empty key.
    static pending_spends pendingSpendsOf(const std::string& key, const std::vector<record>& records);
    // outgoingDelta summed over records (every one, repeats included).
    static double pendingOutgoing(const std::string& key, const std::vector<record>& records);
    // outgoingDelta summed over the records of the walked chain in blocks
    // numbered above `after`, each record hash once (its first place on the
    // walk). 0 for an empty key or store.
    static double recentAcceptedOutgoing(CBlockDB& db, const std::string& key, std::int64_t after);

    // The pending change of key's balance over `records` (the mempool's
    // list): a TRANSFER_CURRENCY from key to itself -fee, to another key
    // -(amount + fee), to key from another +amount. `count` is the number of
    // records key sends or receives, whatever their type (a pending VOTE's
    // fee counts there but not in the change).
    static double pendingDelta(const std::string& key, const std::vector<record>& records, std::int64_t& count);

    // Whether the record, in a block created by `creator`, changes key's
    // balance: an ISSUE_CURRENCY paying key; a TRANSFER_CURRENCY key sends
    // or receives; a VOTE key sends; a TRANSFER_CURRENCY or VOTE with a fee
    // above 0 in a block key created; a CARRY_FORWARD key sends or receives.
    static bool recordAffectsBalance(const std::string& creator, const record& r, const std::string& key);
    // The records of the walked chain in blocks numbered above `after`, each
    // hash once, for which recordAffectsBalance holds. 0 for an empty key.
    static std::int64_t acceptedRecordCount(CBlockDB& db, const std::string& key, std::int64_t after);

    // The confirmed block: the one with one block after it on the walk
    // (CLedgerState::confirmedStopBlock(db, 1)); below the first block when
    // the chain has one block, -1 for an empty store.
    static std::int64_t confirmedBlock(CBlockDB& db);
    // The ledger after the confirmed block, for key; the empty state (all
    // figures 0) when the confirmed block is below the first block.
    static CLedgerState::state confirmedState(CBlockDB& db, const std::string& key);
    // key's balance in confirmedState.
    static double confirmedBalance(CBlockDB& db, const std::string& key);
    // The same for `confirmed`, the confirmed block as the caller read it
    // from confirmedBlock.
    static double confirmedBalance(CBlockDB& db, const std::string& key, std::int64_t confirmed);

    // A figure closer to zero than the amount tolerance
    // (chainconstants::kAmountTolerance) reads as 0: sums of doubles added
    // in different orders differ by less than that.
    static double zeroBelowTolerance(double value);

    // A key's balance as the wallet views show it: what the confirmed block
    // left it, what the blocks after it changed and what its records in the
    // mempool's list change.
    struct estimated_balance {
        std::int64_t confirmedBlock = -1;  // confirmedBlock(db)
        double confirmed = 0;              // confirmedBalance at that block
        double tip = 0;                    // the balance at the tip
        double accepted = 0;               // tip - confirmed, zeroBelowTolerance
        double pending = 0;                // pendingDelta over the list
        std::int64_t pendingRecords = 0;   // and its count
        // What is on its way: accepted + pending.
        double settlement() const { return accepted + pending; }
        // What the key will hold once all of it settles: confirmed + settlement.
        double estimated() const { return confirmed + settlement(); }
    };
    // The estimated_balance of key with `pending` (the mempool's list, read
    // once by the caller); all zero (confirmed block -1) for an empty store.
    static estimated_balance estimatedBalance(CBlockDB& db, const std::string& key, const std::vector<record>& pending);

    // What key may spend now: its confirmed balance, less what it sent in the
    // blocks above the confirmed one and in `pending` (the mempool's list,
    // read once by the caller); incoming amounts not yet confirmed do not
    // count. A result below 0 is zeroBelowTolerance (one between -0.000001
    // and 0 is 0).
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

    // The ledger's balances at the tip (key -> balance); empty for an empty
    // store.
    static std::map<std::string, double> ledgerBalances(CBlockDB& db);
    // The sum of the map's values; 0 for an empty map.
    static double balanceTotal(const std::map<std::string, double>& balances);
    // The balance a carry-forward's amount is held against at its
    // checkpoint: the ledger's basic balance (CLedgerState::balanceAtBlock,
    // the one that credits a unit) or the chain scan's carry-forward balance
    // (CChainScan::accountBalanceAtBlockForCarryForward, the daily worker's).
    enum class carry_forward_rules { ledger, chain_scan };
    // True when the walked chain holds a carry-forward of key (as recipient)
    // for period that is basic for its block and whose amount is the
    // checkpoint balance by `rules`: with the ledger's rules, when the
    // ledger at the tip credited one (its carryForwardKeys hold key + ":" +
    // period); with the chain scan's, read from key's record-index entries,
    // each record hash at its first place, so the cost follows the key's
    // entries, not the chain's length.
    static bool acceptedCarryForwardExists(CBlockDB& db, const std::string& key, std::int64_t period,
                                           carry_forward_rules rules = carry_forward_rules::ledger);

    // The history of key on the walked chain, oldest first, each record hash
    // once (at its first place): an ISSUE_CURRENCY paying key gives REWARD
    // (net: the amount as recorded); a TRANSFER_CURRENCY from key to itself
    // SELF (net -fee), to another key SENT (-(amount + fee)), from another
    // key RECEIVED (+amount); a VOTE with a fee above 0 sent by key VOTE
    // (-fee, to the block's creator); then a TRANSFER_CURRENCY or VOTE with a fee
    // above 0 in a block key created FEE (+fee); a CARRY_FORWARD sent by
    // key CARRY_FORWARD (net 1 when the ledger credited it, else 0), left
    // out without withCarryForward. Only the newest `limit` entries (all
    // when limit is 0), counting only the directions in `kinds` (every one
    // when empty). Read from the record index: the cost follows the entries
    // shown, not the chain's length.
    static std::vector<history_entry> historyOf(CBlockDB& db, const std::string& key, std::size_t limit,
                                                bool withCarryForward, const std::vector<std::string>& kinds = {});

    // Member key -> public name as stored, at the tip; empty for an empty
    // store.
    static std::map<std::string, std::string> memberNames(CBlockDB& db);
    // The name of key in names; empty when the key has none.
    static std::string nameForKey(const std::map<std::string, std::string>& names, const std::string& key);

private:
    static CMutex spendMutex ACQUIRED_BEFORE(CChainScan::scanLock());  // taken through spendLock()
};
