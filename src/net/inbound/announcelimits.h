// The bounds of the fetches behind the announces peers send (announcequeue.h,
// inboundannounce.h), in one place, each with the reason for its value.
#pragma once

#include <cstddef>

namespace announcelimits {

// Fetch-back from an announcing peer: the announce waits for it, so it must
// be short; a node that cannot answer within 2 s is no use as a source.
constexpr long fetch_connect_timeout_ms = 1000;
constexpr long fetch_total_timeout_ms = 2000;
// A block text is at most 128 KiB (chainconstants::kMaxBlockTextBytes), a
// record text a few KiB: the caps leave room, and keep a hostile announcer
// from filling memory.
constexpr std::size_t fetch_block_cap = 1 << 20;
constexpr std::size_t fetch_record_cap = 64 << 10;

// Announce fetches run on fetch threads of their own (CAnnounceQueue), never
// on an API worker. Four threads let a few hanging announcers delay the
// others' fetches without stopping them; 64 waiting jobs is more than the
// rate limits let one minute bring from a handful of sources.
constexpr std::size_t fetch_threads = 4;
constexpr std::size_t max_jobs = 64;
// The announce waits this long for its fetch's answer: a healthy announcer
// answers in milliseconds, and no fetch lasts longer than a block or record
// fetch. At most two requests wait at once, so that of the server's four
// workers two stay free for every other route whatever announcers do.
constexpr int wait_ms = 2000;
constexpr std::size_t waiters_max = 2;

}  // namespace announcelimits
