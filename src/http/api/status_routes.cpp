/*
 * Builds the JSON answers that describe this node, its clock, its peers and the coming slots, and
 * maps their paths to handlers. A handler takes a route_call, has the answer's text built and puts
 * it into the reply through json_reply; the status, time and peers texts have builders that know
 * nothing of a reply. Public names come from one cache shared by the process, held under its lock
 * and renewed when the store generation moves. The peers answer goes through a sampling step that
 * splits the registry into preferred peers and others, orders each group and merges them under a
 * quota.
 */
#include "http/api/status_routes.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <random>

#include "chain/store/blockdb.h"
#include "chain/walletfigures.h"
#include "chain/store/generationcache.h"
#include "chain/store/storesummary.h"
#include "chain/rules/selector.h"
#include "http/api/json_text.h"
#include "http/api/announce_route.h"
#include "http/api/rate_limiter.h"
#include "http/api/request_params.h"
#include "http/api/route_replies.h"
#include "ledger/jsontext.h"
#include "ledger/networkconfig.h"
#include "ledger/networktime.h"
#include "ledger/wallet.h"
#include "net/natmapper.h"
#include "net/peerpaths.h"

namespace http {
namespace server3 {

namespace {

using peer_status = CLocalPeerClient::peer_status;

// Slots in one schedule answer: the default, and the most one may ask for.
constexpr int kScheduleDefaultSlots = 20;
constexpr int kScheduleMaxSlots = 100;
// The lowest score a peer may have and still be preferred in a sample.
constexpr int kPreferredMinScore = -20;

using store_summary = CStoreSummary::summary;

// The members' public names, kept until the store generation moves: every
// node peer asks for "/api/status" each cycle, and a fresh read would
// replay the ledger for the name. The store's own figures come from the one
// store summary (CStoreSummary).
class summary_cache {
public:
    // The summary of the store as it is now.
    store_summary summary(CBlockDB& db) { return CStoreSummary::current(db); }

    // The public name of key at the chain tip; empty when it has none.
    std::string name(CBlockDB& db, const std::string& key) {
        // Held until the return value is built: refresh() hands out a reference into the cache,
        // and another thread's call could replace that entry.
        std::unique_lock<std::mutex> lock = cache_.lock();
        entry& e = refresh();
        // One read of the names serves the lookups of every key until the generation moves.
        if (!e.names_read) {
            e.names = CWalletFigures::memberNames(db);
            e.names_read = true;
        }
        return CWalletFigures::nameForKey(e.names, key);
    }

    // The one instance for the process, built on the first call; a second instance would read the
    // names again for itself.
    static summary_cache& shared() {
        static summary_cache cache;
        return cache;
    }

private:
    // What is kept for one store generation.
    struct entry {
        // Tells names that were read and turned out empty from names not read yet; without it a
        // ledger with no names would be read again on every call.
        bool names_read = false;
        std::map<std::string, std::string> names;  // member key -> public name
    };

    // Starts afresh when the generation moved. The store is opened first,
    // since opening it moves the generation; the generation is read before
    // the names are, so a change made during the read moves it past the
    // kept one and the next call reads again. Under the cache's lock.
    entry& refresh() {
        // Without an open database the entry is marked as read, so that name() looks in the kept
        // map and does not go on to read names from a store that is not there.
        if (CBlockDB::getDatabase() == nullptr) {
            cache_.clear();
            cache_.value().names_read = true;
            return cache_.value();
        }
        const std::uint64_t generation = CBlockDB::generation();
        if (entry* kept = cache_.find(generation)) return *kept;
        // The new entry has no names yet; name() fills it through the returned reference while it
        // still holds the lock.
        return cache_.keep(generation, entry());
    }

    CGenerationCache<entry> cache_;  // its own mutex guards it
};

// This node's wallet key and its public name; empty texts without a wallet.
struct identity {
    std::string public_key;
    std::string public_name;
};

// The wallet is read on each call, so a changed key shows at once, while its name comes from the
// shared cache.
identity wallet_identity(CBlockDB& db) {
    identity id;
    std::string private_key;
    // A fresh identity is returned, so that nothing a failed read may have left in id gets into an
    // answer.
    if (!CWallet::read(private_key, id.public_key)) return identity();
    id.public_name = summary_cache::shared().name(db, id.public_key);
    return id;
}

// The members that open "/api/status" and "/api/peers".
json_object& versions(json_object& out) {
    return out.number("protocol_version", protocol_version).number("consensus_rules_version", consensus_rules_version);
}

// Hands back the object it was given, so that callers can go on chaining members after it.
json_object& epoch_constants(json_object& out) {
    return out.number("epoch_size_blocks", CSelector::getEpochSizeBlocks())
        .number("selection_lag_epochs", CSelector::getSelectionLagEpochs());
}

// Passes on what the given status holds about a peer; no peer is asked while an answer is built.
std::string peer_element(const peer_status& s) {
    return json_object()
        .text("url", s.url)
        .text("public_key", s.public_key)
        .text("public_name", s.public_name)
        .number("latest_block_id", s.latest_block_id)
        .text("latest_block_hash", s.latest_block_hash)
        .number("protocol_version", s.protocol_version)
        .number("consensus_rules_version", s.consensus_rules_version)
        .flag("rules_compatible", s.rules_compatible)
        .flag("genesis_match", s.genesis_match)
        .flag("reachable", s.reachable)
        .number("last_success_epoch", s.last_success_epoch)
        .number("first_failure_epoch", s.first_failure_epoch)
        .number("score", s.score)
        .str();
}

void status_route(const route_call& call) { json_reply(call.rep, reply::ok, status_json(call.db)); }

void time_route(const route_call& call) { json_reply(call.rep, reply::ok, time_json()); }

void peers_route(const route_call& call) { json_reply(call.rep, reply::ok, peers_json(call.db)); }

void peer_announce_route(const route_call& call) {
    reply& rep = call.rep;
    std::string url = submitted_value(call.req, call.path, "url");
    // The submitted value may itself be a JSON text with a "url" member, and then that member's
    // value takes its place. This comes before the empty test, so that an empty member is refused
    // as well.
    if (jsontext::hasMember(url, "url")) url = json_field(url, "url");
    if (url.empty()) return json_reply(rep, reply::bad_request, status_message_json("error", "Missing peer URL."));
    CInboundAnnounce::result taken;
    // On false the handler must write nothing more, since the reply has been filled already.
    if (!take_announce(call, peer_announce_family, {CInboundAnnounce::kind::peer, 0, url, url}, taken)) return;

    // Shared by a request with no source and a peer that failed its check: both get this text with
    // the same status, so the caller cannot tell them apart.
    const std::string refused = status_message_json("error", "Peer could not be verified.");
    using state = CInboundAnnounce::result::state;
    switch (taken.what) {
        case state::known:
            return json_reply(
                rep, reply::ok,
                status_message_json("known", taken.known_self ? "Peer is this node." : "Peer is already known."));
        case state::no_source: return json_reply(rep, reply::bad_request, refused);
        // Answered with 202, as the check has no outcome to report yet.
        case state::pending:
            return json_reply(rep, reply::accepted, status_message_json("pending", "Peer verification is under way."));
        default:  // fetched (take_announce answered the rest)
            // Two states are nested here: the outer one says that the fetch has ended, the inner
            // one whether the peer was taken.
            if (taken.fetched.what == CAnnounceQueue::result::state::taken)
                return json_reply(rep, reply::ok, status_message_json("ok", "Peer announced and verified."));
            return json_reply(rep, reply::bad_request, refused);
    }
}

void schedule_route(const route_call& call) {
    int limit = kScheduleDefaultSlots;
    const std::string asked = submitted_value_any(call.req, call.path, "limit");
    if (!asked.empty()) {
        const std::int64_t value = leading_long(asked);
        // A limit of 0 or less gives 20, 7 stays 7 and 500 gives 100. The minimum is taken in 64
        // bits before the cast, so that a number beyond the range of int becomes 100 and not some
        // cut-off value.
        limit = value < 1 ? kScheduleDefaultSlots : static_cast<int>(std::min<std::int64_t>(value, kScheduleMaxSlots));
    }
    json_array slots;
    // Each slot looks its name up in a call of its own, so a store change between two slots can
    // give names from two generations in one answer.
    for (const CLocalPeerClient::creator_schedule_slot& slot : CLocalPeerClient::getUpcomingCreatorSchedule(limit)) {
        slots.raw(json_object()
                      .number("block_id", slot.block_id)
                      .text("creator_key", slot.creator_key)
                      .text("creator_name", summary_cache::shared().name(call.db, slot.creator_key))
                      .text("creator_peer_url", slot.creator_peer_url)
                      .number("selection_boundary_block", slot.selection_boundary_block)
                      .number("selection_checkpoint_block", slot.selection_checkpoint_block)
                      .text("selection_checkpoint_hash", slot.selection_checkpoint_hash)
                      .str());
    }
    json_object out;
    out.stored("status", "ok");
    epoch_constants(out);
    // The slots are JSON text already, so they go in raw; as a text member they would become one
    // quoted string.
    json_reply(call.rep, reply::ok, out.raw("slots", slots.str()).str());
}

}  // namespace

namespace {

// What stops the sync from storing blocks: the block store's last write
// failure (a full disk), until a write succeeds; empty when nothing does.
std::string sync_reason() {
    const std::string failure = CBlockDB::writeFailure();
    // The prefix is put only before a real failure, so that an empty text keeps its meaning.
    return failure.empty() ? std::string() : "block store write failed: " + failure;
}

}  // namespace

// Works from the summary passed in and does not read the store, so these members belong to the
// same reading as the chain ends the caller writes.
void fork_members(json_object& o, const CStoreSummary::summary& store) {
    o.number("fork_count", store.fork_count)
        .number("last_reorg_previous_block", store.reorg.previous_block)
        .text("last_reorg_previous_hash", store.reorg.previous_hash)
        .number("last_reorg_new_block", store.reorg.new_block)
        .text("last_reorg_new_hash", store.reorg.new_hash)
        .number("last_reorg_time", store.reorg.time);
}

void nat_members(json_object& o, const CNatMapper::status& nat) {
    o.flag("nat_enabled", nat.enabled)
        .flag("nat_mapped", nat.mapped)
        .text("nat_method", nat.method)
        .text("nat_external_address", nat.external_address)
        .number("nat_external_port", nat.external_port)
        .text("nat_message", nat.message);
}

std::string status_json(CBlockDB& db) {
    // The chain ends, the genesis check and the fork members all come from this one summary and so
    // agree with each other. The public name is looked up in a later step and can already be that
    // of a newer generation.
    const store_summary chain = summary_cache::shared().summary(db);
    const CNetworkConfig config = CNetworkConfig::current(CNetworkConfig::CONFIG_FILE);
    const identity self = wallet_identity(db);
    const CNatMapper::status nat = CNatMapper::currentStatus();

    json_object out;
    out.stored("status", "ok");
    versions(out).number("schema_version", chain.schema_version);
    epoch_constants(out)
        .text("network", config.network)
        .text("public_key", self.public_key)
        .text("public_name", self.public_name)
        .number("first_block_id", chain.first_id)
        .text("first_block_hash", chain.first_hash)
        .number("expected_genesis_block", config.genesis_block)
        .text("expected_genesis_hash", config.genesis_hash)
        .flag("genesis_match", config.genesisMatches(chain.first_id, chain.first_hash))
        .number("latest_block_id", chain.latest_id)
        .text("latest_block_hash", chain.latest_hash);
    fork_members(out, chain);
    out.text("public_peer_url", CLocalPeerClient::getAdvertisedPeer());
    nat_members(out, nat);
    out.text("sync_reason", sync_reason());
    return out.str();
}

std::string time_json() {
    // One reading of each, so that epoch - local_epoch is exactly the offset.
    const std::int64_t local = CNetworkTime::getLocalEpoch();
    const std::int64_t offset = CNetworkTime::getOffset();
    const std::int64_t epoch = local + offset;
    // The slot is counted on the corrected epoch, not on the local clock, and the division drops
    // the part of a slot that has begun: were a slot 10 seconds long, epoch 1234 would lie in slot
    // 123.
    return json_object()
        .number("epoch", epoch)
        .number("local_epoch", local)
        .number("offset", offset)
        .number("slot", epoch / CNetworkTime::SLOT_SECONDS)
        .number("block_interval", CNetworkTime::SLOT_SECONDS)
        .str();
}

std::string peers_json(CBlockDB& db) {
    // The sample is drawn before this node's own element is added, so that element comes on top of
    // the peer limit.
    const std::vector<peer_status> sample =
        peer_exchange_sample(CLocalPeerClient::getPeerStatuses(false), peer_exchange_limit);
    const std::string self_url = CLocalPeerClient::getAdvertisedPeer();
    const store_summary chain = summary_cache::shared().summary(db);
    const CNetworkConfig config = CNetworkConfig::current(CNetworkConfig::CONFIG_FILE);
    const identity self = wallet_identity(db);

    json_array peers;
    // This element carries the same members in the same order as peer_element, so a change to one
    // belongs in the other. No probe stands behind it: the score and the rules flag are fixed, and
    // reachable says only that the store has a latest block.
    if (!self_url.empty())
        peers.raw(json_object()
                      .text("url", self_url)
                      .text("public_key", self.public_key)
                      .text("public_name", self.public_name)
                      .number("latest_block_id", chain.latest_id)
                      .text("latest_block_hash", chain.latest_hash)
                      .number("protocol_version", protocol_version)
                      .number("consensus_rules_version", consensus_rules_version)
                      .flag("rules_compatible", true)
                      .flag("genesis_match", config.genesisMatches(chain.first_id, chain.first_hash))
                      .flag("reachable", chain.latest_id >= 0)
                      .number("last_success_epoch", 0)
                      .number("first_failure_epoch", 0)
                      .number("score", 100)
                      .str());
    for (const peer_status& s : sample) {
        // The registry can hold this node's own URL, which would list it twice. The texts are
        // compared exactly, so another spelling of the same URL stays in; a skipped entry is not
        // replaced by another peer.
        if (!self_url.empty() && s.url == self_url) continue;
        peers.raw(peer_element(s));
    }

    json_object out;
    versions(out);
    // An empty self_url also tells the reader that the list has no element for this node.
    epoch_constants(out).number("peer_limit", peer_exchange_limit).text("self_url", self_url).raw("peers", peers.str());
    return out.str();
}

// A peer that fails one of these tests is not dropped from the sample; it joins the others and can
// still be drawn.
bool peer_exchange_preferred(const peer_status& status) {
    return status.reachable && status.genesis_match && status.rules_compatible && status.score >= kPreferredMinScore;
}

std::vector<peer_status> peer_exchange_sample(std::vector<peer_status> statuses, int limit) {
    if (limit < 1 || limit > peer_exchange_limit) limit = peer_exchange_limit;
    // The limit is at least 1 by now, so the cast to an unsigned type cannot wrap.
    const std::size_t wanted = static_cast<std::size_t>(limit);
    std::vector<peer_status> preferred, others;
    // The elements are moved out, so statuses must not be read after this loop. The test still
    // sees a whole element, because the move happens only inside push_back.
    for (peer_status& s : statuses) (peer_exchange_preferred(s) ? preferred : others).push_back(std::move(s));
    // Each step compares strictly, as std::sort needs an order in which equal elements are not
    // less than each other. Peers equal in all three values come in no fixed order.
    std::sort(preferred.begin(), preferred.end(), [](const peer_status& a, const peer_status& b) {
        if (a.score != b.score) return a.score > b.score;
        if (a.last_success_epoch != b.last_success_epoch) return a.last_success_epoch > b.last_success_epoch;
        return a.latest_block_id > b.latest_block_id;
    });
    // One generator for each thread, seeded on its first use, so that concurrent requests need no
    // lock around it.
    static thread_local std::mt19937 random{std::random_device{}()};
    std::shuffle(others.begin(), others.end(), random);

    // Capped by the limit, so that the subtraction below cannot wrap: a limit of 3 gives 3 random
    // slots and a quota of 0.
    const std::size_t random_slots = static_cast<std::size_t>(std::min(PEER_EXCHANGE_RANDOM_PEERS, limit));
    const std::size_t quota = wanted - random_slots;
    std::vector<peer_status> result;
    // Shared by both loops over the preferred peers, so that the second goes on where the first
    // stopped and adds no peer twice. With a limit of 24 the quota is 20: 30 preferred and 2
    // others give 20 preferred, 2 others, then 2 more preferred.
    std::size_t next_preferred = 0;
    while (result.size() < quota && next_preferred < preferred.size()) result.push_back(preferred[next_preferred++]);
    // Bounded by the whole limit and not by the random slots, so the others also fill what too few
    // preferred peers leave: 5 preferred and 30 others give 5 and 19.
    for (std::size_t i = 0; i < others.size() && result.size() < wanted; ++i) result.push_back(others[i]);
    while (result.size() < wanted && next_preferred < preferred.size()) result.push_back(preferred[next_preferred++]);
    return result;
}

// The table is built on the first call and lives as long as the program, so callers may keep the
// reference.
const route_table& status_routes() {
    static const route_table table = {
        {peerpaths::status, status_route},
        {peerpaths::time, time_route},
        {peerpaths::peers, peers_route},
        {peerpaths::peers_announce, peer_announce_route},
        {"/api/schedule/upcoming", schedule_route},
    };
    return table;
}

}  // namespace server3
}  // namespace http
