// The figures of the chain's rules, in one place. Every peer must use the
// same ones: a change here is a change of consensus.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ledger/networktime.h"

namespace chainconstants {

// One day of slots. A member counts as active at a block while its last
// heartbeat lies at most this many slots before it (the creator selection
// draws from the active members), and a queued heartbeat whose slot lies
// further back than this is expired: it could no longer make its sender
// active.
inline constexpr std::int64_t kActivityWindowSlots = CNetworkTime::SLOTS_PER_DAY;
static_assert(kActivityWindowSlots == 5760, "one day of 15-second slots");

// A member's heartbeat falls due this many slots after its last one: an hour
// (240 slots) before it would stop counting as active, so that a heartbeat
// sent then is in a block before the window closes.
inline constexpr std::int64_t kHeartbeatDueSlots = kActivityWindowSlots - 240;

// The most records one block may hold. With the size limits of a record it
// bounds a block's text, the work of checking one block and the memory a
// reader of block texts may need.
inline constexpr std::size_t kMaxBlockRecords = 1000;

// The longest text form of one block the store takes (128 KiB). With the
// record bound it caps what one block costs every peer to read, keep and
// send; a block builder stops filling a block at whichever comes first.
inline constexpr std::size_t kMaxBlockTextBytes = 131072;

// A block may be numbered at most this many slots past the current slot:
// slots come from the clock, so a block further ahead cannot have been made
// yet; the margin covers peers whose clocks run a little ahead.
inline constexpr std::int64_t kMaxSlotsAhead = 2;

// A record from outside may be dated at most this many slots past the
// current slot, a day: its time is its sender's clock, which no block rule
// holds to the slots (wallets date their records as they please), but a
// record dated further ahead than the window a heartbeat stays usable for is
// made up, and would linger as pending where heartbeats expire.
inline constexpr std::int64_t kMaxRecordSlotsAhead = kActivityWindowSlots;

// Amounts are doubles summed in different orders by different peers, so two
// amounts this close count as equal: a balance covers a debit that exceeds
// it by no more than this, a carry-forward amount matches a balance within
// less than this, and a balance figure closer to zero than this shows as 0.
inline constexpr double kAmountTolerance = 0.000001;

}  // namespace chainconstants
