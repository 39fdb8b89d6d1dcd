/*
 * Shows who is drawn to create the current and the next block, and when this node's own key comes
 * up. The current slot is taken from network time; the members and seed of each slot come from the
 * selection snapshots, and the names are added from the ledger state at the same boundary. One
 * member is then drawn per slot from the slot number, the seed and the member count, so the member
 * list must keep the order and length of the snapshot's keys. The search for this node's turn uses
 * creators already drawn by CSelectionSnapshots. Slot numbers double as time, each slot starting
 * at its number times SLOT_SECONDS.
 */
#include "node/console/consoleselection.h"

#include <ctime>
#include <string>
#include <unordered_map>
#include <vector>

#include "chain/walletfigures.h"
#include "chain/replay/ledgerstate.h"
#include "chain/replay/selectionsnapshots.h"
#include "chain/rules/selector.h"
#include "chain/store/blockdb.h"
#include "ledger/networktime.h"
#include "ledger/textutil.h"
#include "node/console/consoleformat.h"

namespace consoleselection {

namespace {

using consoleformat::shortKey;
using textutil::printable;

// One member who may be drawn: its key and public name.
struct member {
    std::string key;
    std::string name;
};

// What a slot's creator is drawn from.
struct slot_selection {
    std::vector<member> members;   // active at the slot, in order of joining
    std::int64_t checkpoint = -1;  // the last block replayed up to the boundary; -1 when none
    std::string checkpointHash;    // its hash, the draw's seed
};

// The members of `slot` with the checkpoint of its boundary.
slot_selection selectionMembersForSlot(CBlockDB& db, std::int64_t slot) {
    const CSelectionSnapshots::selection sel = CSelectionSnapshots::selectionFor(db, slot);
    slot_selection out;
    out.checkpoint = sel.seedBlock;
    out.checkpointHash = sel.seed;
    // Without keys there is nobody to name, so the ledger state is not built. The checkpoint and
    // its hash are still returned for the report.
    if (sel.keys.empty()) return out;
    // The names as the boundary's state holds them (served by the ledger's
    // cache when the boundary was built before).
    std::unordered_map<std::string, std::string> names;
    // If no state can be built the map stays empty, and the members are listed without names.
    if (const CLedgerState::core_ptr core = CLedgerState::buildCore(db, sel.boundary))
        for (const CLedgerState::member_state& m : core->memberList) names[m.memberKey] = m.publicName;
    // names[key] yields an empty name for a key the state lacks, so that member keeps its place.
    // Skipping it would shift the positions and make the draw point at someone else.
    for (const std::string& key : sel.keys) out.members.push_back({key, names[key]});
    return out;
}

void printSelectedBlockCreator(std::ostream& out, const slot_selection& sel, std::int64_t slot,
                               const std::string& label, const std::string& publicKey) {
    out << " " << label << " block: " << slot << "\n";
    out << " Time: " << formatSlotTime(slot) << "\n";
    // Must come before the draw, as an empty list has no index to return.
    if (sel.members.empty()) {
        out << " Creator: none selected; no active heartbeat members loaded.\n";
        return;
    }
    // The count passed has to be the size of the vector indexed next, so that the result fits it.
    const std::int64_t i =
        CSelector::getSelectedIndexForBlock(slot, sel.checkpointHash, static_cast<std::int64_t>(sel.members.size()));
    const member& m = sel.members[static_cast<std::size_t>(i)];
    out << " Creator: " << printable(m.key) << "\n";
    out << " Name: " << (m.name.empty() ? std::string("-") : printable(m.name)) << "\n";
    // The label also steers the output: only the exact text "Current" adds this line, so rewording
    // it at the call would drop the line.
    if (label == "Current") out << " This node: " << (m.key == publicKey ? "yes" : "no") << "\n";
}

void printNextLocalCreatorSlot(std::ostream& out, CBlockDB& db, std::int64_t currentSlot,
                               const std::string& publicKey) {
    // An empty key cannot identify this node, and it would match any empty entry in drawn.
    if (publicKey.empty()) {
        out << " Next time this node is selected: unknown\n";
        return;
    }
    // The draw of every searched slot over the members active at it, with
    // its boundary's seed, in one look-up of the snapshots.
    const std::vector<std::string> drawn =
        CSelectionSnapshots::expectedCreators(db, currentSlot, currentSlot + kSearchSlots);
    // Entry i belongs to slot currentSlot + i: from slot 1000, entry 3 is slot 1003. The search
    // begins with the current slot, so a node whose turn it is now gets that slot.
    for (std::size_t i = 0; i < drawn.size(); ++i) {
        if (drawn[i] != publicKey) continue;
        const std::int64_t slot = currentSlot + static_cast<std::int64_t>(i);
        // Counts whole slots from the start of the current one and ignores the time already spent
        // in it, hence "approximately". If a slot lasted 15 seconds, entry 8 would give 120
        // seconds, or 2 minutes.
        const std::int64_t seconds = slot > currentSlot ? static_cast<std::int64_t>(i) * CNetworkTime::SLOT_SECONDS : 0;
        out << " Next time this node is selected:\n";
        out << "  block: " << slot << "\n";
        out << "  time: " << formatSlotTime(slot) << "\n";
        out << "  approximately: " << textutil::shortNumber(static_cast<double>(seconds) / 60.0) << " minutes\n";
        return;
    }
    out << " Next time this node is selected: not in the searched epoch window\n";
}

}  // namespace

std::string formatSlotTime(std::int64_t slot) {
    return consoleformat::localTimeText(static_cast<std::time_t>(slot * CNetworkTime::SLOT_SECONDS), "-");
}

void printNextBlockSelection(std::ostream& out, const std::string& publicKey) {
    CBlockDB db;
    const std::int64_t latest = db.getLatestBlockId();
    // A negative latest means an empty store; a default block then stands in, and getBlock is not
    // called.
    const CFunctions::block_structure parent = latest >= 0 ? db.getBlock(latest) : CFunctions::block_structure();
    const std::int64_t current = CSelector::getCurrentTimeBlock();
    const std::int64_t next = current + 1;
    const std::size_t accepted = CWalletFigures::membershipRecords(db).size();
    // Each slot has its own look-up because a selection boundary may fall between the two, giving
    // them different members and seeds.
    const slot_selection now = selectionMembersForSlot(db, current);
    const slot_selection after = selectionMembersForSlot(db, next);
    // The next slot's start minus the network time now. If a slot lasted 15 seconds, slot 101
    // would start at 1515, and at 1509 the wait would be 6.
    std::int64_t wait = next * CNetworkTime::SLOT_SECONDS - CNetworkTime::getEpoch();
    // The look-ups above take time, so the next slot may have begun by now; the wait is then shown
    // as 0.
    if (wait < 0) wait = 0;

    out << " Block creator selection:\n";
    out << " Network time offset: " << CNetworkTime::getOffset() << "s\n";
    out << " Epoch size: " << CSelector::getEpochSizeBlocks() << " blocks\n";
    out << " Selection lag: " << CSelector::getSelectionLagEpochs() << " epochs\n";
    out << " Accepted members: " << accepted << "\n";
    out << " Active heartbeat members at selection checkpoint: " << now.members.size() << "\n";
    out << " Parent block: " << parent.number << " hash " << printable(shortKey(parent.hash)) << "\n";
    out << " Selection checkpoint: " << now.checkpoint << " hash " << printable(shortKey(now.checkpointHash)) << "\n";
    printSelectedBlockCreator(out, now, current, "Current", publicKey);
    out << " Seconds until next block: " << wait << "\n";
    // Printed only when the seed changes between the slots; otherwise it would repeat the
    // checkpoint already shown.
    if (after.checkpointHash != now.checkpointHash)
        out << " Next selection checkpoint: " << after.checkpoint << " hash "
            << printable(shortKey(after.checkpointHash)) << "\n";
    printSelectedBlockCreator(out, after, next, "Next", publicKey);
    printNextLocalCreatorSlot(out, db, current, publicKey);
    out << std::flush;
}

}  // namespace consoleselection
