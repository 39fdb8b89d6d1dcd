/*
 * Handles three record requests: submitting a record, looking one up by hash, and announcing a
 * record that a peer holds. A lookup asks the chain through the record index first and the mempool
 * second, so a record present in both is reported from its block. An announce passes admission, a
 * check for records already held, a fetch from the peer and checks of what came back. The gossip
 * job is pushed only after the mempool has taken the record.
 */
#include "http/record_routes.h"

#include "chain/store/blockdb.h"
#include "chain/mempool.h"
#include "chain/replay/recordindex.h"
#include "http/announce_fetch.h"
#include "http/gossip_queue.h"
#include "http/rate_limiter.h"
#include "http/route_config.h"
#include "http/route_helpers.h"

namespace http {
namespace server3 {

namespace {

using Block = CFunctions::block_structure;
using Record = CFunctions::record_structure;

const char kHashPrefix[] = "/api/records/hash/";

// The chain part of the lookup: the first place of the hash on the walk from
// the first block to the block numbered latest, from the record index, and
// the block that holds it.
bool find_in_chain(CBlockDB& db, const std::string& hash, exchange_record_location& out) {
    // Read before the index lookup, so a block added in between can have a number above latest;
    // the confirmation count below then becomes 0 instead of negative.
    const std::int64_t latest = db.getLatestBlockId();
    const CRecordIndex::place place = CRecordIndex::find(db, hash);
    if (!place.found) return false;
    // The walk may have read the block from its canonical copy alone.
    Block holder = db.getBlockByHash(place.block_hash);
    // Falls back to the copy stored under the block number. The hash is compared again afterwards,
    // so a different block with the same number is not accepted.
    if (holder.hash != place.block_hash) holder = db.getBlock(place.block);
    // The sign of index is tested before the cast, which would turn a negative value into a huge
    // one. out is untouched on failure, so the caller can go on to fill it from the mempool.
    if (holder.hash != place.block_hash || place.index < 0 ||
        static_cast<std::size_t>(place.index) >= holder.records.size())
        return false;
    out.found = true;
    out.block = place.block;
    out.index = place.index;
    // The holding block counts itself: with latest 10, a record in block 8 has 3 confirmations and
    // one in block 10 has 1.
    out.confirmations = latest < place.block ? 0 : latest - place.block + 1;
    out.record = holder.records[static_cast<std::size_t>(place.index)];
    // The move has to follow the copy of the record, which is read out of holder.
    out.block_data = std::move(holder);
    return true;
}

// Whether this node holds the record, and whether only in the mempool: the
// answer of find_exchange_record's found and pending, from the record index
// instead of a walk of the chain.
// Announces of records that are already in a block are the most frequent
// gossip there is, and each would otherwise walk the whole chain.
bool record_known(CBlockDB& db, const std::string& hash, bool& pending) {
    pending = false;
    if (hash.empty()) return false;
    if (CRecordIndex::contains(db, hash)) return true;
    for (const Record& r : CMempool().peekQueueRecords())
        if (r.hash == hash) return pending = true;
    return false;
}

void record_submit(const route_call& call) {
    const Record record = CFunctions().parseRecordJson(submitted_value(call.req, call.path, "record"));
    // One key is enough to pass; only a record with both keys empty is refused here.
    if (record.sndkey.empty() && record.rcvkey.empty())
        return text_reply(call.rep, reply::bad_request, "invalid record", content_types::text);
    if (!CMempool().addToQueue(record))
        return text_reply(call.rep, reply::bad_request, status_message_json("error", "invalid record"),
                          content_types::json);
    text_reply(call.rep, reply::accepted, "accepted", content_types::text);
}

void record_by_hash(const route_call& call) {
    // sizeof counts the terminating NUL of the prefix, hence the minus one.
    const exchange_record_location location = find_exchange_record(call.db, call.path.substr(sizeof kHashPrefix - 1));
    if (!location.found) return text_reply(call.rep, reply::not_found, std::string(), content_types::text);
    text_reply(call.rep, reply::ok, CFunctions().recordJSON(location.record), content_types::json);
}

void record_announce(const route_call& call) {
    const std::string hash = submitted_value_any(call.req, call.path, "hash");
    std::string from = submitted_value_any(call.req, call.path, "from");
    if (from.empty()) from = submitted_value_any(call.req, call.path, "url");
    reply& rep = call.rep;
    auto answer = [&rep](reply::status_type status, const std::string& json) {
        text_reply(rep, status, json, content_types::json);
    };

    if (hash.empty()) return answer(reply::bad_request, status_message_json("invalid", "missing hash"));
    // Runs before the lookup and the fetch, so a refused announce costs neither. On refusal the
    // handler returns without writing a reply of its own.
    if (!admit_announce(call.limiter, record_announce_family, call.req, from, hash, rep)) return;

    bool pending = false;
    // A known record is answered before the source is examined, so repeated announces cause no
    // fetch, no queueing and no further gossip.
    if (record_known(call.db, hash, pending))
        return answer(reply::ok,
                      json_object().stored("status", "known").text("hash", hash).flag("pending", pending).str());

    const std::string source = normalize_peer_url(from);
    if (source.empty())
        return answer(reply::accepted,
                      status_message_json("missing_source", "record unknown and no fetch peer supplied"));

    CFunctions functions;
    const Record record =
        functions.parseRecordJson(fetch_from_announcer(source, kHashPrefix, hash, route_config::fetch_record_cap));
    // The announced hash is not empty at this point, so a parsed record without a hash fails the
    // comparison too.
    const bool usable = record.hash == hash && (!record.sndkey.empty() || !record.rcvkey.empty()) &&
                        functions.isRecordSizeValid(record);
    if (!usable) return answer(reply::not_found, status_message_json("missing", "announced record not fetched"));

    if (!CMempool().addToQueue(record))
        return answer(reply::bad_request, status_message_json("invalid", "announced record could not be queued"));
    gossip_job job;
    job.kind = gossip_job::record;
    job.record_data = record;
    call.gossip.push(std::move(job));
    answer(reply::accepted, json_object()
                                .stored("status", "accepted")
                                .text("hash", record.hash)
                                .flag("rebroadcast", true)
                                .text("message", "announced record queued")
                                .str());
}

}  // namespace

exchange_record_location empty_exchange_record_location() { return exchange_record_location(); }

exchange_record_location find_exchange_record(CBlockDB& db, const std::string& hash) {
    exchange_record_location out = empty_exchange_record_location();
    if (hash.empty()) return out;
    if (find_in_chain(db, hash, out)) return out;
    const std::vector<Record> pending = CMempool().peekQueueRecords();
    for (std::size_t i = 0; i < pending.size(); ++i) {
        if (pending[i].hash != hash) continue;
        out.found = true;
        out.pending = true;
        // For a pending record this is the position in the queue snapshot taken above, not a
        // position in a block.
        out.index = static_cast<std::int32_t>(i);
        out.record = pending[i];
        return out;
    }
    return out;
}

const route_table& record_routes() {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid.
    static const route_table table = {
        {"/api/records/submit", record_submit},
        {kHashPrefix, record_by_hash},
        {"/api/records/announce", record_announce},
    };
    return table;
}

}  // namespace server3
}  // namespace http
