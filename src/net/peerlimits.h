// Every bound, count and time-out of the peer client, in one place, each with
// the reason for its value.
#pragma once

#include <cstddef>
#include <cstdint>

#include "chain/rules/chainconstants.h"

namespace peerlimits {

// --- One request -----------------------------------------------------------

// A peer that cannot open a connection in 3 s is treated as down.
constexpr long connect_timeout_ms = 3000;
// A whole request, answer included; callers that walk peers add these up.
constexpr long total_timeout_ms = 12000;
// A full batch of 250 blocks of at most 128 KiB is about 33 MB; a longer
// answer is aborted and reads as no answer.
constexpr std::size_t max_reply_bytes = std::size_t(40) << 20;
// The reply bytes that every request to a peer together may hold while the
// answers arrive (CReplyBudget): room for the largest honest reply, a full
// batch, beside the growth of a second large one, so that a few peers
// answering at once with huge bodies cost at most this much, not the cap
// once per request. The first reply_floor_bytes of each reply are outside
// it: a block's text form (128 KiB) and every status, time or peer-list
// answer fit, and never wait behind large replies.
constexpr std::size_t reply_budget_bytes = std::size_t(64) << 20;
constexpr std::size_t reply_floor_bytes = std::size_t(256) << 10;
// A peer URL longer than this is refused by the normal form: no real node
// needs more, and the URL is written into "peers.dat" and request targets.
constexpr std::size_t max_peer_url_bytes = 2048;

// --- Registry ----------------------------------------------------------------

// URLs the registry holds, configured ones included (addPeer's bound).
constexpr std::size_t max_registry_peers = 64;
// Entries learnt from the network (announced, listed, cached) that one
// address may hold, whatever its ports: one machine cannot fill the
// registry, while a few nodes behind one address still fit.
constexpr std::size_t max_learnt_peers_per_address = 4;
// Score bounds, and the score below which a peer that is not configured is
// left out of most walks.
constexpr int score_min = -100;
constexpr int score_max = 100;
constexpr int skip_score_below = -40;
// A peer failing for longer than three days (minus one second) is purged.
constexpr std::int64_t purge_failure_seconds = 259199;
// The best-peer choice re-probes one URL at most this often, answering or
// not, so that dead peers cannot make the block builder miss its slot.
constexpr std::int64_t best_peer_reprobe_seconds = 10;
// Re-probes of peers learned from the network that run at once on
// background threads; more wait for a later call. Each may last a whole
// request time-out, so a few threads keep a handful of silent peers from
// delaying the news that the others stopped.
constexpr std::size_t background_probes = 8;

// --- Chain pull --------------------------------------------------------------

// Blocks asked in one "/api/blocks/batch-after-hash/" request, and the most
// blocks read out of any one answer: the batch route never sends more.
constexpr int max_blocks_per_sync_request = 250;
// Blocks one pull call asks for through its main loop.
constexpr int pull_budget_blocks = 5000;
// The fork repair re-pulls from at most this many numbers below the tip.
constexpr std::int64_t fork_repair_window_blocks = 3000;
// Single-number requests of one number-range pull (numbers have gaps).
constexpr int number_range_max_requests = 500;
// A whole pull call; then it ends as if its peer had stopped answering.
constexpr std::int64_t pull_deadline_seconds = 120;
// A peer whose tip lies further past the current slot than the storage
// rules let a block be numbered reports a tip that cannot exist; it counts
// as having no usable tip.
constexpr std::int64_t tip_slots_ahead_tolerated = chainconstants::kMaxSlotsAhead;

// --- Block rules the client applies before sending or reading ---------------

// The store's bounds (chain/rules/chainconstants.h): it refuses blocks with
// more records or a longer text form, so the client neither sends such a
// block nor keeps one; the reader of peers' answers stops a block at the
// first record past the bound, so a hostile answer costs memory only for
// what can be accepted.
constexpr std::size_t max_block_records = chainconstants::kMaxBlockRecords;
constexpr std::size_t max_block_text_bytes = chainconstants::kMaxBlockTextBytes;

// --- Chain push --------------------------------------------------------------

// Blocks accepted per push, and submissions made per push.
constexpr int push_max_blocks = 200;
// A peer that names its tip but not the tip's hash is offered the blocks of
// this many numbers up to its tip (one whose tip is a local block is offered
// only what follows it).
constexpr std::int64_t push_overlap_blocks = 100;

// --- Gossip, schedule and sync -----------------------------------------------

// Peers each record, block, handoff, discovery and announce goes to.
constexpr int gossip_peers = 8;
// Gossip jobs waiting for the background gossip thread (gossipqueue.h).
// When peers are slow and jobs pile up past this, new ones are dropped:
// gossip is best effort and peers catch up by pulling the chain.
constexpr std::size_t gossip_queue_max_jobs = 1024;
// A block taken from a peer is announced on only while it is at most this
// many slots old (30 minutes): older blocks reach peers through chain pulls.
constexpr std::int64_t rebroadcast_horizon_slots = 120;
// Upcoming slots whose creators' peers gossip and the sync cycle put first.
constexpr int gossip_creator_slots = 30;
constexpr int sync_creator_slots = 20;
// Peers pulled from and pushed to per sync cycle.
constexpr int sync_peers_per_cycle = 12;
// Slots of one creator schedule.
constexpr int schedule_max_slots = 200;
// New URLs of one peer-list answer that are probed; the rest wait for the
// next cycle, so one answer cannot hold the sync thread for long.
constexpr int discovery_max_new_peers = 32;
// "url" members read out of one peer-list answer: the route sends at most
// 25, so a longer list is not an answer worth its memory.
constexpr std::size_t peer_list_max_urls = 256;
// Own URL announced at most this often.
constexpr std::int64_t announce_interval_seconds = 60;
// Pause between two sync cycles; none after a cycle whose pull stored
// blocks, so a node that is behind pulls call after call until a cycle
// brings nothing new.
constexpr int sync_pause_ms = 2000;

// --- Network time ------------------------------------------------------------

// A peer's epoch is a sample only when it is positive, below 2^62 and within
// 2^40 seconds of the local clock, so no answer can overflow the clock.
constexpr std::int64_t max_peer_epoch = std::int64_t(1) << 62;
constexpr std::int64_t max_sample_offset = std::int64_t(1) << 40;
// An estimated offset this large or larger is logged.
constexpr std::int64_t offset_log_seconds = 30;
// A time sample counts only when its round trip took at most 2 s of the
// local clock: the sample takes the peer to have read its clock half-way,
// so a slow answer could be off by half its round trip. A time request is
// given up after 3 s, since a later answer would not count.
constexpr std::int64_t max_time_round_trip_seconds = 2;
constexpr long time_request_timeout_ms = 3000;
// While no configured peer answers in time, the samples of learnt servers
// count only when at least this many distinct ones agree within
// learnt_agreement_seconds: one server, or two, never decide.
constexpr std::size_t min_learnt_servers = 3;
constexpr std::int64_t learnt_agreement_seconds = 5;
// After the first estimate, a sync moves the offset by at most this much:
// more than the one second by which honest samples differ in their
// rounding, and little enough that peers that turn on the node move its
// slots only slowly. Learnt servers move it this way from the first
// estimate on; the configured peers' first estimate is taken whole.
constexpr std::int64_t max_offset_step_seconds = 2;
// The window around the local clock that the offset never leaves, unless
// the operator widens it ("max_time_offset:" in "settings.dat", up to a
// day): ten slots, room for a local clock a couple of minutes off. Beyond
// it, the offset is held at its edge and the operator is told to check
// the clock. A peer whose own offset (its "epoch" less its "local_epoch")
// lies beyond it is no sample: a node that others moved must not move
// this one.
constexpr std::int64_t default_time_window_seconds = 10 * 15;
constexpr std::int64_t max_time_window_seconds = 24 * 60 * 60;

// --- Relay endpoint and ICE link ---------------------------------------------

// An outside service's endpoint setting longer than this is no endpoint: no
// host name needs more, and the value becomes a request target.
constexpr std::size_t max_endpoint_url_bytes = 2048;
// Relay fetches (nodes, records, blocks, block requests) may carry a full
// batch of blocks, so they get the limits of a peer request.
constexpr long relay_fetch_connect_ms = connect_timeout_ms;
constexpr long relay_fetch_total_ms = total_timeout_ms;
constexpr std::size_t relay_fetch_max_bytes = max_reply_bytes;
// Relay posts are answered with an acknowledgement only, which is ignored:
// short limits, so that sending to every relay node stays bounded (5 s a
// node).
constexpr long relay_post_connect_ms = 2000;
constexpr long relay_post_total_ms = 5000;
constexpr std::size_t relay_post_max_bytes = 64 << 10;
// Record lines read out of one fetch: more than a mempool's worth of
// records from one poll is not worth the verification work.
constexpr std::size_t relay_max_record_lines = 1000;
// Relay nodes the list holds; it only grows, so it must be bounded.
constexpr std::size_t relay_max_nodes = 64;
// A relay node key shorter than this is not a key.
constexpr std::size_t relay_min_key_chars = 11;
// Remote texts written to the log are cut to this many bytes each.
constexpr std::size_t relay_max_logged_bytes = 4096;
// Pause between two relay polls, waited in steps so that a stop is prompt.
constexpr int relay_poll_pause_ms = 2000;
// The peer exchange may be held by the endpoint until a second node posts.
constexpr long exchange_connect_ms = 3000;
constexpr long exchange_total_ms = 15000;
// One candidate line fits easily.
constexpr std::size_t exchange_max_bytes = 64 << 10;
// Candidates read of a remote line: more are never useful and each one costs
// the agent connectivity checks.
constexpr std::size_t ice_max_remote_candidates = 16;
// Received link bytes shown per packet.
constexpr std::size_t ice_max_shown_bytes = 1024;
// Pause between two link passes, and the step of every wait of the link and
// the relay loop, so that a stop ends them within a fraction of a second.
constexpr int ice_pass_pause_ms = 10000;
constexpr int stop_check_step_ms = 250;

}  // namespace peerlimits
