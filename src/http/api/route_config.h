// Bounds and constants of the API routes, in one place, each with the reason
// for its value.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/peerlimits.h"

namespace http {
namespace server3 {
namespace route_config {

// Blocks per "/api/blocks/batch-after-hash/" answer: the default when the
// path names no count, and the range a named count is held to. The most is
// what a puller asks for and reads out of one answer (peerlimits.h): 250
// blocks of at most 128 KiB each keep one answer within its reply cap.
constexpr int batch_default = 100;
constexpr int batch_min = 1;
constexpr int batch_max = peerlimits::max_blocks_per_sync_request;

// Gossip rate limits: a fixed window, the limits per source of each
// announce family, and the limit per announced item (peer URL or hash).
constexpr std::int64_t rate_window_seconds = 60;
constexpr int peer_announce_source_limit = 20;
constexpr int block_announce_source_limit = 80;
constexpr int record_announce_source_limit = 80;
constexpr int record_submit_source_limit = record_announce_source_limit;
constexpr int announce_item_limit = 12;
// Keys the rate table may hold (bounded memory). A newcomer that finds it
// full prunes the expired buckets and, when that is not enough, drops those
// whose windows began earliest down to the keep count: a tenth is freed at
// once, so the walk of the table runs once for many newcomers.
constexpr std::size_t rate_table_max_keys = 20000;
constexpr std::size_t rate_table_keep_keys = rate_table_max_keys - rate_table_max_keys / 10;

// A stored handoff message is a flat object of a dozen short members; 4 KiB
// is many times that.
constexpr std::size_t handoff_max_bytes = 4096;

}  // namespace route_config
}  // namespace server3
}  // namespace http
