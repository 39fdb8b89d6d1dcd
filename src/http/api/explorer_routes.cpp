/*
 * Builds the JSON that a block explorer page reads: the newest blocks with a short activity strip,
 * and whole epochs slot by slot. Both views lay the stored blocks, read along the tip's ancestry,
 * over a run of slot numbers together with the creator expected for each slot, so that gaps show
 * up as slots without a block. The exported functions settle the range and the cache key, and
 * recent_answer and epoch_json do the costly work inside the cache call. Whatever else those
 * builders come to depend on must go into the key, or old answers would be served.
 */
#include "http/api/explorer_routes.h"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "chain/replay/selectionsnapshots.h"
#include "chain/replay/tipancestry.h"
#include "chain/rules/selector.h"
#include "chain/store/blockdb.h"
#include "chain/walletfigures.h"
#include "http/api/answer_cache.h"
#include "http/api/json_text.h"
#include "http/api/record_json.h"
#include "http/api/request_params.h"
#include "http/api/route_replies.h"
#include "http/api/sync_status.h"
#include "ledger/networktime.h"
#include "net/localpeerclient.h"

namespace http {
namespace server3 {

namespace {

using Block = CFunctions::block_structure;
using Record = CFunctions::record_structure;
using Names = std::map<std::string, std::string>;

// Blocks shown in the recent view, and slots in its activity strip.
constexpr std::size_t kRecentBlocks = 50;
// Must not exceed kRecentBlocks: the strip finds its blocks among those read for the list, and a
// longer strip could show a stored block as missing.
constexpr std::int64_t kActivitySlots = 20;

// Answers of the current store generation. An explorer page polls the
// newest blocks and pages through epochs; an answer changes with the store,
// the current slot and (the recent view) the best peer's tip, which are part
// of the key. Epochs are kept one by one, so that pages that share an epoch
// share its object.
answer_cache g_recent(16);
answer_cache g_epochs(512);

// The blocks of the ancestry entries, read by hash, by number.
std::map<std::int64_t, Block> read_blocks(CBlockDB& db, const std::vector<CTipAncestry::entry>& entries) {
    // Keyed by number, so that callers can look a slot up directly and walk the blocks in order.
    // An entry whose block cannot be read under its number gets no key, and its slot then shows as
    // missing.
    std::map<std::int64_t, Block> blocks;
    for (const CTipAncestry::entry& e : entries) {
        Block b = db.getBlockByHash(e.hash);
        if (b.hash != e.hash) b = db.getBlock(e.number);
        if (b.number == e.number) blocks[e.number] = std::move(b);
    }
    return blocks;
}

// One record object of the explorer's block listings.
std::string record_json(const Record& r, std::size_t index, const Names& names) {
    // The index is the record's position in its block, counted from 0.
    json_object o;
    o.number("index", static_cast<std::int64_t>(index));
    record_json_shape shape;
    shape.names = &names;
    shape.member_key = true;
    record_json_members(o, r, shape);
    return o.str();
}

std::string records_json(const Block& b, const Names& names) {
    json_array out;
    for (std::size_t i = 0; i < b.records.size(); ++i) out.raw(record_json(b.records[i], i, names));
    return out.str();
}

// The members every block listing writes after the slot's own: the block's
// header fields, or empty texts, -1 and 0 for a slot without a block.
void block_fields(json_object& o, const Block* b, const Names& names) {
    // b may be null. Writing the same members in both cases gives a page one shape to read,
    // whether the slot holds a block or not.
    o.text("time", b ? b->time : std::string())
        .number("previous_block_id", b ? b->previous_block_id : -1)
        .text("creator_key", b ? b->creator_key : std::string())
        .text("creator_name", b ? CWalletFigures::nameForKey(names, b->creator_key) : std::string())
        .text("hash", b ? b->hash : std::string())
        .text("previous_hash", b ? b->previous_block_hash : std::string())
        .text("records_merkle_root", b ? b->records_merkle_root : std::string())
        .number("record_count", b ? static_cast<std::int64_t>(b->records.size()) : 0);
}

// How a local block stands against the best peer's tip.
struct peer_view {
    bool found = false;
    CLocalPeerClient::peer_status best;
    bool tipMatch = false;
    bool peerInChain = false;

    // The block's network status and the peer hash shown with it.
    std::string status(std::int64_t n, const std::string& h, std::string& peerHash) const {
        peerHash.clear();
        if (!found) return "unknown";
        const std::int64_t p = best.latest_block_id;
        const std::string& ph = best.latest_block_hash;
        // The order of the tests matters. With the peer's tip at 90, block 95 is "ahead" whatever
        // else is known. If the peer's tip is on the local chain, all blocks up to 90 are shared,
        // so the block's own hash is also the peer's. Otherwise the peer's hash is known for block
        // 90 alone: that one can be a "match" or "mismatch", and block 89 stays "unknown".
        if (p < n) return "ahead";
        if (tipMatch || peerInChain) {
            peerHash = h;
            return "match";
        }
        if (n == p && !ph.empty()) {
            peerHash = ph;
            return h == ph ? "match" : "mismatch";
        }
        return "unknown";
    }
};

peer_view compare_with_best_peer(CBlockDB& db, std::int64_t latest) {
    peer_view v;
    v.found = best_peer_status(CLocalPeerClient::getPeerStatuses(false), v.best);
    // Without a peer both match flags stay false, and status answers "unknown" before it looks at
    // them.
    if (!v.found) return v;
    const Block tip = db.getBlock(latest);
    const std::int64_t p = v.best.latest_block_id;
    const std::string& ph = v.best.latest_block_hash;
    v.tipMatch = !ph.empty() && p == tip.number && ph == tip.hash;
    // The local block at the peer's height is compared only when the peer is behind. With the
    // local tip at 100 and the peer at 90, local block 90 must carry the peer's hash. A peer at
    // 110 leaves both flags false, since there is no local block to hold against its tip. The
    // number is tested too, because getBlock may not give block 90.
    if (!v.tipMatch && !ph.empty() && p < tip.number) {
        const Block held = db.getBlock(p);
        v.peerInChain = held.number == p && held.hash == ph;
    }
    return v;
}

// Declared ahead because the exported functions that call these two stand between the parts of the
// unnamed namespace; the definitions follow further down.
std::string recent_answer(CBlockDB& db, std::int64_t first, std::int64_t latest, std::int64_t end,
                          const peer_view& peer);
// The epoch object of epoch j, as the current slot `now` shows it.
std::string epoch_json(CBlockDB& db, std::int64_t first, std::int64_t j, std::int64_t now);

void recent_route(const route_call& call) { json_reply(call.rep, reply::ok, recent_blockchain_json(call.db)); }

void explorer_route(const route_call& call) {
    const std::string epochText = submitted_value_any(call.req, call.path, "epoch");
    const std::string countText = submitted_value_any(call.req, call.path, "count");
    // -1 asks for the newest epochs, and a negative number in the request has the same effect. The
    // bounds on both values are applied in block_explorer_json.
    const std::int64_t epoch = epochText.empty() ? -1 : leading_long(epochText);
    const std::int64_t count = countText.empty() ? 2 : leading_long(countText);
    json_reply(call.rep, reply::ok, block_explorer_json(call.db, epoch, count));
}

}  // namespace

std::string recent_blockchain_json(CBlockDB& db) {
    const std::int64_t first = db.getFirstBlockId();
    const std::int64_t latest = db.getLatestBlockId();
    // The limit is written as text here and again in recent_answer, so a change of kRecentBlocks
    // has to reach both places. This answer has no "activity_slots" member.
    if (first < 0 || latest < 0) return R"({"status":"ok","limit":"50","blocks":[]})";
    const peer_view peer = compare_with_best_peer(db, latest);
    // Block numbers are slot numbers, network time divided by the slot length. Taking the larger
    // value keeps the tip inside the strip even when the clock lags behind it.
    const std::int64_t end = std::max(CNetworkTime::getEpoch() / CNetworkTime::SLOT_SECONDS, latest);
    // The peer's address and tip are part of the answer, through the network status and the peer
    // members, so a change in either needs its own entry. The peer comparison itself runs on every
    // request, outside the cache.
    const std::string key = std::to_string(end) + "|" + yes_no(peer.found) + "|" + peer.best.url + "|" +
                            std::to_string(peer.best.latest_block_id) + "|" + peer.best.latest_block_hash;
    return g_recent.get(key, [&] { return recent_answer(db, first, latest, end, peer); });
}

namespace {

std::string recent_answer(CBlockDB& db, std::int64_t first, std::int64_t latest, std::int64_t end,
                          const peer_view& peer) {
    const std::map<std::int64_t, Block> blocks = read_blocks(db, CTipAncestry::newest(db, kRecentBlocks));
    const Names names = CWalletFigures::memberNames(db);
    const std::string peerUrl = peer.found ? peer.best.url : std::string();

    json_array list;
    // The map is ordered by number, so walking it backwards lists the newest block first.
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
        const Block& b = it->second;
        std::string peerHash;
        const std::string status = peer.status(b.number, b.hash, peerHash);
        json_object o;
        o.number("number", b.number)
            .stored("network_status", status)
            .text("peer_hash", peerHash)
            .text("peer_url", peerUrl);
        block_fields(o, &b, names);
        o.raw("records", records_json(b, names));
        list.raw(o.str());
    }

    // The range includes both ends, hence the 19: with end at 1000 the strip runs from 981 to
    // 1000. On a young chain it starts at the first block, so a first block of 990 gives 11 slots.
    // As first is no greater than latest, and latest no greater than end, the range is not empty.
    const std::int64_t start = std::max(end - (kActivitySlots - 1), first);
    const std::vector<std::string> expected = CSelectionSnapshots::expectedCreators(db, start, end);
    json_array slots;
    for (std::int64_t s = start; s <= end; ++s) {
        const auto found = blocks.find(s);
        const Block* b = found == blocks.end() ? nullptr : &found->second;
        // Relies on expectedCreators returning one entry for each number from start to end, in
        // order.
        const std::string& key = expected[static_cast<std::size_t>(s - start)];
        std::string peerHash;
        const std::string status = b ? peer.status(b->number, b->hash, peerHash) : "unknown";
        json_object o;
        // "missing" means that no block was found for the slot, and "expected" that the slot lies
        // after the tip, so a slot after the tip carries both. epoch_json sets "expected" by the
        // current slot instead.
        o.number("number", s)
            .flag("missing", b == nullptr)
            .flag("expected", s > latest)
            .text("expected_creator_key", key)
            .text("expected_creator_name", CWalletFigures::nameForKey(names, key))
            .stored("network_status", status)
            .text("peer_hash", peerHash)
            .text("peer_url", peerUrl);
        block_fields(o, b, names);
        slots.raw(o.str());
    }
    return json_object()
        .stored("status", "ok")
        .stored("limit", "50")
        .raw("blocks", list.str())
        .raw("activity_slots", slots.str())
        .str();
}

}  // namespace

std::string block_explorer_json(CBlockDB& db, std::int64_t epoch, std::int64_t count) {
    const std::int64_t first = db.getFirstBlockId();
    const std::int64_t latest = db.getLatestBlockId();
    if (first < 0 || latest < 0) return R"({"status":"ok","epochs":[]})";
    // A count below 1 falls back to the default of 2 and a large one is cut, which bounds the work
    // of one request.
    if (count < 1) count = 2;
    if (count > explorer_max_epochs) count = explorer_max_epochs;
    const std::int64_t size = CSelector::getEpochSizeBlocks();
    const std::int64_t latestEpoch = CSelector::getEpochForBlock(latest, first);
    const std::int64_t now = CSelector::getCurrentTimeBlock();
    // With the latest epoch 7 and a count of 2 the answer covers epochs 6 and 7. With the latest
    // epoch 0 the start would be -1; it is raised to 0, and the answer covers epochs 0 and 1. A
    // requested start is capped, which keeps the block numbers worked out from it bounded.
    std::int64_t start = epoch < 0 ? latestEpoch - count + 1 : std::min(epoch, explorer_max_start_epoch);
    if (start < 0) start = 0;
    json_array epochs;
    for (std::int64_t j = start; j < start + count; ++j) {
        // An epoch whose slots all lie before the current one reads the same
        // until the store changes; a later one also changes with the slot.
        const std::int64_t endBlock = first + (j + 1) * size - 1;
        // With first 100 and size 10, epoch 2 ends at block 129. While the current slot is 125 the
        // key is "2:125"; from slot 130 on it is "2". Slot 129 still gets the longer key, because
        // epoch_json counts the current slot as future.
        const std::string key = std::to_string(j) + (endBlock < now ? "" : ":" + std::to_string(now));
        epochs.raw(g_epochs.get(key, [&] { return epoch_json(db, first, j, now); }));
    }
    return json_object()
        .stored("status", "ok")
        .number("first_block_id", first)
        .number("latest_block_id", latest)
        .number("current_time_block", now)
        .number("epoch_size_blocks", size)
        .number("selection_lag_epochs", CSelector::getSelectionLagEpochs())
        .number("latest_epoch", latestEpoch)
        .number("start_epoch", start)
        .number("count", count)
        .raw("epochs", epochs.str())
        .str();
}

namespace {

std::string epoch_json(CBlockDB& db, std::int64_t first, std::int64_t j, std::int64_t now) {
    const std::int64_t size = CSelector::getEpochSizeBlocks();
    // Epoch 0 starts at the first block of the chain. With first 100 and size 10, epoch 2 covers
    // blocks 120 to 129.
    const std::int64_t startBlock = first + j * size;
    const std::int64_t endBlock = startBlock + size - 1;
    const std::map<std::int64_t, Block> blocks = read_blocks(db, CTipAncestry::inRange(db, startBlock, endBlock));
    const Names names = CWalletFigures::memberNames(db);
    const std::vector<std::string> expected = CSelectionSnapshots::expectedCreators(db, startBlock, endBlock);
    std::int64_t produced = 0, missing = 0, future = 0;
    std::set<std::string> creators;
    json_array slots;
    for (std::int64_t k = startBlock; k <= endBlock; ++k) {
        const std::string& key = expected[static_cast<std::size_t>(k - startBlock)];
        // A set, so a creator expected in several slots counts once; slots without a known creator
        // are left out of the count.
        if (!key.empty()) creators.insert(key);
        const auto found = blocks.find(k);
        const Block* b = found == blocks.end() ? nullptr : &found->second;
        // A slot that holds a block counts as produced whatever the clock says. The current slot
        // is still future, since its block may yet arrive. For slots 120 to 129 with now at 125
        // and blocks 120, 121 and 123 held, produced is 3, missing 2 and future 5; the three add
        // up to the epoch size.
        if (b)
            ++produced;
        else if (k >= now)
            ++future;
        else
            ++missing;
        json_object o;
        // No peer is asked here, so "match" says just that the block is held locally, unlike the
        // status in the recent view.
        o.number("number", k)
            .number("epoch", j)
            .flag("missing", b == nullptr)
            .flag("expected", b == nullptr && k >= now)
            .text("expected_creator_key", key)
            .text("expected_creator_name", CWalletFigures::nameForKey(names, key))
            .stored("network_status", b          ? "match"
                                      : k >= now ? "future"
                                                 : "missing");
        block_fields(o, b, names);
        o.raw("records", b ? records_json(*b, names) : "[]");
        slots.raw(o.str());
    }
    // Both times are slot starts: end_time is the second at which the epoch's last slot begins.
    return json_object()
        .number("epoch", j)
        .number("start_block", startBlock)
        .number("end_block", endBlock)
        .number("start_time", startBlock * CNetworkTime::SLOT_SECONDS)
        .number("end_time", endBlock * CNetworkTime::SLOT_SECONDS)
        .number("produced_blocks", produced)
        .number("missing_blocks", missing)
        .number("future_slots", future)
        .number("expected_creator_count", static_cast<std::int64_t>(creators.size()))
        .raw("slots", slots.str())
        .str();
}

}  // namespace

const route_table& explorer_routes() {
    // Both handlers are declared above in the unnamed namespace, so this table is the one way to
    // reach them from outside.
    static const route_table table = {
        {"/api/blockchain/recent", recent_route},
        {"/api/block-explorer", explorer_route},
    };
    return table;
}

}  // namespace server3
}  // namespace http
