/*
 * Lists stored and pending records as text, one line per record, followed by counts or settings.
 * The chain views first stop on an empty store, then take record places or block references from
 * the chain order and open the blocks behind them. The three listings by record type share a
 * reader that keeps one block open, skip places whose record is gone, and print their heading only
 * when the first readable record turns up. The newest-records view works differently, reading
 * whole blocks backwards until it has enough. The pending view reads the mempool and never opens
 * the store.
 */
#include "node/console/consoleviews.h"

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "chain/mempool.h"
#include "chain/replay/chainorder.h"
#include "chain/replay/ledgerstate.h"
#include "chain/store/blockdb.h"
#include "chain/walletfigures.h"
#include "ledger/networkconfig.h"
#include "ledger/textutil.h"
#include "node/console/consoleformat.h"

namespace consoleviews {

namespace {

using record = CFunctions::record_structure;
using block = CFunctions::block_structure;

// Ids are negative when there is no block, so either one being negative counts as empty.
bool emptyStore(CBlockDB& db) { return db.getFirstBlockId() < 0 || db.getLatestBlockId() < 0; }

// Opens the blocks of a run of record places one at a time, each once.
class BlockReader {
public:
    // Keeps a reference, so the store must outlive the reader.
    explicit BlockReader(CBlockDB& db) : db_(db) {}
    // The record at the place; null when the block no longer holds it.
    const record* at(const CChainOrder::record_ref& ref) {
        // Consecutive places in the same block reuse the open copy: places in blocks A, A, B cost
        // two reads. Only one block is held, so going back to A afterwards reads it again. Loading
        // another block replaces the records, so a pointer returned earlier must not be used after
        // the next call.
        if (ref.block_hash != openHash_) {
            open_ = db_.getBlockByHash(ref.block_hash);
            openHash_ = ref.block_hash;
        }
        // The sign is tested before the cast, since a negative index would turn into a huge
        // unsigned number. A block that came back without records also ends here, and callers skip
        // the null.
        if (ref.index < 0 || static_cast<std::size_t>(ref.index) >= open_.records.size()) return nullptr;
        return &open_.records[static_cast<std::size_t>(ref.index)];
    }

private:
    CBlockDB& db_;
    std::string openHash_;
    block open_;
};

}  // namespace

// Collects from newest to oldest but prints oldest first, because each line is pushed to the
// front. The figures after the list come from the store's ids and the chain order, not from the
// lines shown.
void printRecentBlockchainRecords(std::ostream& out, std::size_t n) {
    CBlockDB db;
    const std::int64_t first = db.getFirstBlockId();
    const std::int64_t latest = db.getLatestBlockId();
    if (first < 0 || latest < 0) {
        out << " No blockchain records found.\n";
        return;
    }
    // The newest blocks, more of them until they hold n records or the
    // walk is read whole.
    std::deque<std::string> lines;
    std::int64_t lastConnected = first;
    // Starts with n + 1 blocks and grows fourfold, so for n = 10 the windows are 11, 44 and 176.
    // Blocks may hold no records, which is why one window may not be enough.
    for (std::size_t window = n + 1;; window *= 4) {
        const std::vector<CChainOrder::block_ref> refs = CChainOrder::blocks(db, window);
        // A larger window covers the same newest blocks again, so lines from the previous round
        // must go or they would appear twice.
        lines.clear();
        std::size_t records = 0;
        for (auto it = refs.rbegin(); it != refs.rend() && records < n; ++it) {
            const block b = db.getBlockByHash(it->hash);
            // Counts down with the test before the decrement takes effect, so three records are
            // visited as 2, 1, 0 and the unsigned index never goes below zero inside the body.
            // Both loops stop as soon as n records are collected, even in the middle of a block.
            for (std::size_t i = b.records.size(); i-- > 0 && records < n; ++records)
                lines.push_front(
                    consoleformat::recordSummary(it->number, static_cast<std::int64_t>(i), b.records[i], false));
        }
        if (!refs.empty()) lastConnected = refs.back().number;
        // Fewer references than asked for means the walk has no more blocks. Without this second
        // test a chain with fewer than n records would loop on.
        if (records >= n || refs.size() < window) break;
    }
    // Also reached when blocks exist but none of those read holds a record.
    if (lines.empty()) {
        out << " No blockchain records found.\n";
        return;
    }
    // Measures slot numbers, not blocks, so empty slots count too. It stays at 0 rather than going
    // negative.
    const std::int64_t span = first < lastConnected ? lastConnected - first : 0;
    out << " Last " << lines.size() << " blockchain records:\n";
    for (const std::string& line : lines) out << "  " << line << "\n";
    out << " Blockchain stats:\n";
    out << "  first block: " << first << "\n";
    out << "  latest connected block: " << lastConnected << "\n";
    out << "  latest indexed block: " << latest << "\n";
    out << "  connected blocks: " << CChainOrder::blockCount(db) << "\n";
    // A slot lasts 15 seconds and a day has 86400, so 5760 slots give 1 day. The cast comes first
    // so that shorter spans keep their fraction instead of being cut to 0 by integer division.
    out << "  block span: " << span << " slots (~" << consoleformat::number(static_cast<double>(span) * 15 / 86400)
        << " days)\n";
    out << "  records: " << CChainOrder::recordCount(db) << "\n";
}

void printMempoolRecords(std::ostream& out) {
    // One copy of the queue feeds both the count and the lines, so they match. The number before
    // each record is its position in this copy, starting at 0.
    const std::vector<record> records = CMempool().peekQueueRecords();
    if (records.empty()) {
        out << " Mempool is empty.\n";
        return;
    }
    out << " Mempool records: " << records.size() << "\n";
    for (std::size_t i = 0; i < records.size(); ++i)
        out << "  " << consoleformat::mempoolRecordSummary(static_cast<std::int64_t>(i), records[i], true) << "\n";
}

void printMembershipRecords(std::ostream& out) {
    CBlockDB db;
    if (emptyStore(db)) {
        out << " No blockchain records found.\n";
        return;
    }
    BlockReader reader(db);
    std::size_t count = 0;
    for (const CChainOrder::record_ref& ref : CChainOrder::records(db, CFunctions::JOIN_NETWORK)) {
        const record* r = reader.at(ref);
        if (r == nullptr) continue;
        // The heading waits for the first readable record; without one, only the count line of 0
        // is printed.
        if (count++ == 0) out << " Membership records:\n";
        out << "  " << consoleformat::recordSummary(ref.block, ref.index, *r, true) << "\n";
    }
    out << " Membership count: " << count << "\n";
}

void printCarryForwardRecords(std::ostream& out) {
    CBlockDB db;
    if (emptyStore(db)) {
        out << " No blockchain records found.\n";
        return;
    }
    BlockReader reader(db);
    // Holds the keys of accepted records only, so an invalid record does not use up the key for a
    // valid one that follows.
    std::set<std::string> taken;
    std::size_t count = 0, accepted = 0;
    for (const CChainOrder::record_ref& ref : CChainOrder::records(db, CFunctions::CARRY_FORWARD)) {
        const record* r = reader.at(ref);
        if (r == nullptr) continue;
        if (count++ == 0) out << " Carry-forward records:\n";
        const bool valid =
            CLedgerState::isBasicCarryForwardRecord(*r, ref.block) && CLedgerState::carryForwardSnapshotMatches(db, *r);
        const std::string key = CLedgerState::carryForwardKey(*r);
        // The first valid record in walk order wins. Three records with one key, being invalid,
        // valid and valid, print as "ignored", "accepted" and "ignored duplicate-period". An
        // invalid record after the accepted one also gets the duplicate mark, as the test does not
        // look at validity. An empty key never counts as a duplicate.
        const bool duplicate = !key.empty() && taken.count(key) != 0;
        if (valid && !duplicate) {
            taken.insert(key);
            ++accepted;
        }
        out << "  " << consoleformat::recordSummary(ref.block, ref.index, *r, true) << " status "
            << (valid && !duplicate ? "accepted" : "ignored") << (duplicate ? " duplicate-period" : "") << "\n";
    }
    const CNetworkConfig config = CNetworkConfig::load(CNetworkConfig::CONFIG_FILE);
    out << " Carry-forward count: " << count << "\n";
    out << " Accepted carry-forwards: " << accepted << "\n";
    out << " Carry-forward reward: 1 vnl\n";
    out << " Storage profile: " << config.normalizedStorageProfile() << "\n";
    out << " Carry-forward period: " << config.carryForwardPeriodBlocks() << " blocks\n";
    out << " Carry-forward checkpoint age: " << config.carryForwardCheckpointAgeBlocks() << " blocks\n";
    if (config.prunesOldBlocks())
        out << " Prune horizon: " << config.pruneHorizonBlocks() << " blocks\n";
    else
        out << " Prune horizon: full history\n";
}

void printVoteRecords(std::ostream& out) {
    using textutil::printable;
    CBlockDB db;
    if (emptyStore(db)) {
        out << " No blockchain records found.\n";
        return;
    }
    const std::map<std::string, std::string> names = CWalletFigures::memberNames(db);
    BlockReader reader(db);
    // Keyed by the raw name and value; printable is applied only on output, so texts that differ
    // in their bytes keep separate tallies even if they should look alike on screen.
    std::map<std::string, std::map<std::string, std::size_t>> tallies;
    std::size_t count = 0;
    for (const CChainOrder::record_ref& ref : CChainOrder::records(db, CFunctions::VOTE)) {
        const record* r = reader.at(ref);
        if (r == nullptr) continue;
        if (count++ == 0) out << " Vote records:\n";
        // The dash is used for the tally as well as the line, so votes without a name are counted
        // together under "-".
        const std::string name = r->name.empty() ? "-" : r->name;
        const std::string value = r->value.empty() ? "-" : r->value;
        out << "  block " << ref.block << " #" << ref.index << " time " << (r->time.empty() ? "-" : printable(r->time))
            << " name \"" << printable(name) << "\" value \"" << printable(value) << "\" voter "
            << consoleformat::namedAddress(r->sndkey, names);
        if (!r->hash.empty()) out << " hash " << printable(consoleformat::shortKey(r->hash));
        out << "\n";
        // Missing entries start at 0. This counts records, not voters: two records by one sender
        // add 2.
        ++tallies[name][value];
    }
    out << " Vote count: " << count << "\n";
    // Leaves out the tally heading when there would be nothing under it.
    if (count == 0) return;
    out << " Vote tallies:\n";
    for (const auto& byName : tallies) {
        out << "  " << printable(byName.first) << "\n";
        for (const auto& byValue : byName.second)
            out << "    " << printable(byValue.first) << ": " << byValue.second << "\n";
    }
}

}  // namespace consoleviews
