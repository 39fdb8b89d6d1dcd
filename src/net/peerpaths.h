// The request paths of the peer protocol: what the peer client asks of other
// nodes and what this node's block, record, hand-off and status routes
// answer. Both sides name a path through these constants, so that a path
// cannot drift on one side alone. A prefix ends with "/" and is followed by
// a number, a hash or a hash and a count.
#pragma once

namespace peerpaths {

// --- Status and peers --------------------------------------------------------

// The node's tip, identity and versions; every probe of a peer asks it.
constexpr char status[] = "/api/status";
// The node's clock, for the network time offset.
constexpr char time[] = "/api/time";
// The peers a node shares.
constexpr char peers[] = "/api/peers";
// A node telling another of its own URL.
constexpr char peers_announce[] = "/api/peers/announce";

// --- Blocks ------------------------------------------------------------------

constexpr char blocks_first[] = "/api/blocks/first";
constexpr char blocks_latest[] = "/api/blocks/latest";
constexpr char blocks_announce[] = "/api/blocks/announce";
constexpr char blocks_submit[] = "/api/blocks/submit";
// + block hash: the block with that hash.
constexpr char block_by_hash[] = "/api/blocks/hash/";
// + hash + "/" + count: up to count blocks after the block with that hash.
constexpr char blocks_batch_after_hash[] = "/api/blocks/batch-after-hash/";
// + number: the block with that number.
constexpr char block_by_number[] = "/api/blocks/";
// + number: the blocks after that number.
constexpr char blocks_after[] = "/api/blocks/after/";
// + hash: the blocks after the block with that hash.
constexpr char blocks_after_hash[] = "/api/blocks/after-hash/";

// --- Records and the hand-off ------------------------------------------------

constexpr char records_submit[] = "/api/records/submit";
constexpr char records_announce[] = "/api/records/announce";
// + record hash: the record with that hash.
constexpr char record_by_hash[] = "/api/records/hash/";
constexpr char handoff_latest[] = "/api/handoff/latest";
constexpr char handoff_submit[] = "/api/handoff/submit";

}  // namespace peerpaths
