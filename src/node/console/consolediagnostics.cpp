/*
 * Prints four reports on the local block store: its identity, the chain around the connected tip,
 * fork variants and the last reorganisation. Each function opens its own CBlockDB, takes the
 * figures it needs from the store summary, and writes labelled lines to the caller's stream. They
 * share no state and may be called in any order. Several absent values show as "-", and texts from
 * the store pass through textutil::printable on their way out.
 */
#include "node/console/consolediagnostics.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "chain/replay/connectedtip.h"
#include "chain/store/blockdb.h"
#include "chain/store/storesummary.h"
#include "ledger/networkconfig.h"
#include "ledger/textutil.h"
#include "node/console/consoleformat.h"

namespace consolediagnostics {

namespace {

using Block = CFunctions::block_structure;
using consoleformat::blockSummary;

// A key or hash from the store, shortened and safe for the terminal.
std::string shown(const std::string& text) { return textutil::printable(consoleformat::shortKey(text)); }

}  // namespace

// The configuration is loaded from its file on each call, so the report shows the file as it is
// now.
void printChainIdentity(std::ostream& out) {
    const CNetworkConfig config = CNetworkConfig::load(CNetworkConfig::CONFIG_FILE);
    CBlockDB db;
    const CStoreSummary::summary s = CStoreSummary::current(db);
    out << " Chain identity:" << std::endl;
    out << "  network: " << textutil::printable(config.network) << std::endl;
    out << "  configured genesis block: " << config.genesis_block << std::endl;
    out << "  configured genesis hash: "
        << (config.genesis_hash.empty() ? std::string("-") : textutil::printable(config.genesis_hash)) << std::endl;
    out << "  strict genesis: " << (config.strict_genesis ? "yes" : "no") << std::endl;
    out << "  local genesis block: " << s.first_id << std::endl;
    out << "  local genesis hash: " << (s.first_hash.empty() ? std::string("-") : textutil::printable(s.first_hash))
        << std::endl;
    // The stored hash is compared in its raw form; the printable form above is for display only
    // and must not be used for the match.
    out << "  matches configured genesis: " << (config.genesisMatches(s.first_id, s.first_hash) ? "yes" : "no")
        << std::endl;
}

void printChainDiagnostics(std::ostream& out) {
    CBlockDB db;
    const CStoreSummary::summary s = CStoreSummary::current(db);
    const CConnectedTip::tip tip = CConnectedTip::current(db);
    const std::int64_t connected = tip.number;
    // The kept walk counts the whole connected chain, as the ledger replays it.
    const std::int64_t counted = tip.blockCount;
    std::vector<Block> stored = db.getStoredBlocks();
    // Sorting by number puts the lists below in ascending order. The sort is stable, so several
    // stored blocks with the same number keep the order in which the store returned them.
    std::stable_sort(stored.begin(), stored.end(), [](const Block& a, const Block& b) { return a.number < b.number; });

    out << " Chain diagnostics:" << std::endl;
    out << "  schema version: " << s.schema_version << std::endl;
    out << "  first block: " << s.first_id << std::endl;
    out << "  latest indexed block: " << s.latest_id << std::endl;
    out << "  latest connected block: " << connected << std::endl;
    out << "  connected blocks: " << counted << std::endl;
    out << "  stored blocks: " << stored.size() << std::endl;
    // A negative number means that no block is connected, so there is no tip whose children or
    // successors could be looked up.
    if (connected < 0) return;

    out << "  connected tip: " << blockSummary(db.getBlock(connected)) << std::endl;
    const std::int64_t child = db.getNextBlockId(connected);
    out << "  indexed child after connected tip: " << (child < 1 ? std::string("-") : std::to_string(child))
        << std::endl;
    if (child > 0) {
        const Block indexed = db.getBlock(child);
        // The index can name a block that the store does not hold. The lookup then gives a block
        // with a number below 1, which is reported as missing.
        if (indexed.number < 1)
            out << "  indexed child block: missing" << std::endl;
        else
            out << "  indexed child block: " << blockSummary(indexed) << std::endl;
    }

    // Both lists point into stored, which must not be resized or sorted again while they are in
    // use. They can overlap: with the tip at 100, block 101 whose parent is 100 is in both, while
    // block 105 whose parent is 104 is only in the second.
    std::vector<const Block*> children;
    std::vector<const Block*> after;
    for (const Block& b : stored) {
        if (b.previous_block_id == connected) children.push_back(&b);
        if (b.number > connected) after.push_back(&b);
    }
    out << "  direct stored children of connected tip: " << children.size() << std::endl;
    // The line above gives the full count, while at most kBlocksListed blocks are printed, so the
    // list can be shorter than the count.
    for (std::size_t i = 0; i < children.size() && i < static_cast<std::size_t>(kBlocksListed); ++i)
        out << "    " << blockSummary(*children[i]) << std::endl;
    out << "  stored blocks after connected tip: " << after.size() << std::endl;
    for (std::size_t i = 0; i < after.size() && i < static_cast<std::size_t>(kBlocksListed); ++i) {
        out << "    " << blockSummary(*after[i]);
        const std::int64_t indexedChild = db.getNextBlockId(after[i]->previous_block_id);
        // Marks a block that its parent's index entry passes over. If block 105 has parent 104 and
        // the index leads from 104 to 107, the line ends with "parent-index 107"; if it leads to
        // 105, nothing is added.
        if (indexedChild > 0 && indexedChild != after[i]->number) out << " parent-index " << indexedChild;
        out << std::endl;
    }
}

void printForkDiagnostics(std::ostream& out) {
    CBlockDB db;
    const CStoreSummary::summary s = CStoreSummary::current(db);
    // The list is copied, so the cut on the next line shortens this copy and leaves the summary's
    // own list whole.
    std::vector<CBlockDB::fork_variant> variants = *CStoreSummary::variants(db);
    if (variants.size() > static_cast<std::size_t>(kForkVariantsShown)) variants.resize(kForkVariantsShown);
    out << " Fork diagnostics:" << std::endl;
    // This count comes from the summary and need not equal the number of rows below, which are
    // capped and may include canonical variants.
    out << "  non-canonical fork variants: " << s.fork_count << std::endl;
    if (variants.empty()) {
        out << "  variants: -" << std::endl;
        return;
    }
    out << "  recent fork slots:" << std::endl;
    for (const CBlockDB::fork_variant& v : variants) {
        out << "    block " << v.block_id << " " << (v.canonical ? "canonical" : "fork") << " hash " << shown(v.hash);
        if (!v.previous_hash.empty()) out << " prevhash " << shown(v.previous_hash);
        if (!v.creator_key.empty()) out << " creator " << shown(v.creator_key);
        out << std::endl;
    }
}

void printReorgDiagnostics(std::ostream& out) {
    CBlockDB db;
    const CBlockDB::reorg_info r = CStoreSummary::current(db).reorg;
    out << " Reorg diagnostics:" << std::endl;
    // Both ends must be real block numbers. One of them below 1 is enough to treat the record as
    // absent.
    if (r.previous_block < 1 || r.new_block < 1) {
        out << "  last reorg: -" << std::endl;
        return;
    }
    out << "  previous tip: " << r.previous_block << " hash " << shown(r.previous_hash) << std::endl;
    out << "  new tip: " << r.new_block << " hash " << shown(r.new_hash) << std::endl;
    out << "  time: " << r.time << std::endl;
    out << "  reason: " << (r.reason.empty() ? std::string("-") : textutil::printable(r.reason)) << std::endl;
}

}  // namespace consolediagnostics
