// The console's creator-selection view ("nextblock"): how the creators of the
// current and the next slot are drawn, who they are, and when the wallet's
// key is drawn next within the searched window.
//
// The selections come from the kept selection snapshots
// (CSelectionSnapshots), one per selection boundary, so the 401-slot search
// for the own key's next slot builds no ledger state per slot. The members'
// public names are those of the ledger state at the slot's boundary.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace consoleselection {

// Slots searched for the own key's next draw after the current one: 100
// slots per epoch times the two lag epochs and two more.
constexpr std::int64_t kSearchSlots = 400;

// The local calendar time of the slot's start as "%Y-%m-%d %H:%M:%S"; "-"
// when it cannot be formed.
std::string formatSlotTime(std::int64_t slot);

// The "nextblock" view for publicKey (empty without a wallet), at the
// network clock as it is now. It never fails: an empty chain shows -1 and
// "-" for the parent and the checkpoint and no creator.
void printNextBlockSelection(std::ostream& out, const std::string& publicKey);

}  // namespace consoleselection
