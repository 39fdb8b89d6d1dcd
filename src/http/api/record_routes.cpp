/*
 * Serves lookup, submission and announcement of single records, and gives other code the same
 * lookup as a function. A lookup asks the chain first and the mempool second, and the answer says
 * which of the two held the record. A submitted text is parsed and handed to CReceivedRecord,
 * while an announced hash goes through take_announce, which may fetch the record from a peer. Both
 * ways in share one mapping from a mempool refusal to an HTTP answer. The dispatcher reaches the
 * three routes through the table at the end, which pairs path texts with functions.
 */
#include "http/api/record_routes.h"

#include "chain/store/blockdb.h"
#include "chain/mempool.h"
#include "chain/replay/recordindex.h"
#include "http/api/announce_route.h"
#include "http/api/json_text.h"
#include "http/api/rate_limiter.h"
#include "http/api/request_params.h"
#include "http/api/route_replies.h"
#include "net/inbound/receivedrecord.h"
#include "net/peerpaths.h"

namespace http {
namespace server3 {

namespace {

using Block = CFunctions::block_structure;
using Record = CFunctions::record_structure;

// The chain part of the lookup: the first place of the hash on the walk from
// the first block to the block numbered latest, from the record index, and
// the block that holds it.
bool find_in_chain(CBlockDB& db, const std::string& hash, exchange_record_location& out) {
    // Read before the index is asked: a block that joins the chain in between then lies above
    // latest and gets 0 confirmations below.
    const std::int64_t latest = db.getLatestBlockId();
    const CRecordIndex::place place = CRecordIndex::find(db, hash);
    if (!place.found) return false;
    // The walk may have read the block from its canonical copy alone.
    Block holder = db.getBlockByHash(place.block_hash);
    // Both reads are checked against the hash from the index, because a read by number alone could
    // return a different block at that height.
    if (holder.hash != place.block_hash) holder = db.getBlock(place.block);
    // The sign is tested before the cast, since a negative index would turn into a huge unsigned
    // one. A failure here counts as not in the chain, so the caller goes on to the mempool.
    if (holder.hash != place.block_hash || place.index < 0 ||
        static_cast<std::size_t>(place.index) >= holder.records.size())
        return false;
    out.found = true;
    out.block = place.block;
    out.index = place.index;
    // The holding block counts as one confirmation: with latest 10, block 10 gives 1 and block 8
    // gives 3. Block 11 gives 0 instead of a count that starts from a negative difference.
    out.confirmations = latest < place.block ? 0 : latest - place.block + 1;
    // Copied before holder is moved from on the next line; after the move its records can no
    // longer be relied on.
    out.record = holder.records[static_cast<std::size_t>(place.index)];
    out.block_data = std::move(holder);
    return true;
}

// The answer to a record from outside that the mempool refused: a pool
// without room for it is a refusal for now (503, the reason as message); a
// record no block may take is the record's fault (400), with the reason
// beside the message so that the sender can tell what to mend.
void mempool_refusal_reply(reply& rep, const std::string& status, const std::string& message,
                           const std::string& reason) {
    // The caller's status and message are dropped in this case, so a full pool gives the same
    // answer to a submit and to an announce.
    if (CMempool::refusedForRoom(reason))
        return json_reply(rep, reply::service_unavailable, status_message_json("error", reason));
    json_reply(rep, reply::bad_request, status_message_json(status, message, reason));
}

void record_submit(const route_call& call) {
    // Admission comes before parsing, so a source over its limit costs no parse. On false the
    // route adds nothing to the reply.
    if (!admit_source(call.limiter, record_submit_family, call.req, std::string(), call.rep)) return;
    // A posted body without "record=" is taken whole, so a bare record text works as well as a
    // form field.
    const Record record = CFunctions().parseRecordJson(submitted_value(call.req, call.path, "record"));
    // A record with neither key is treated as unreadable. One key is enough to pass on to
    // CReceivedRecord, which then decides.
    if (record.sndkey.empty() && record.rcvkey.empty())
        return text_reply(call.rep, reply::bad_request, "invalid record", content_types::text);
    std::string reason;
    if (!CReceivedRecord::take(record, false, reason))
        return mempool_refusal_reply(call.rep, "error", "invalid record", reason);
    text_reply(call.rep, reply::accepted, "accepted", content_types::text);
}

void record_by_hash(const route_call& call) {
    // sizeof counts the terminating NUL of the path array, hence the - 1. The prefix match in the
    // dispatch table ensures that the path is at least this long, so substr cannot throw.
    const exchange_record_location location =
        find_exchange_record(call.db, call.path.substr(sizeof peerpaths::record_by_hash - 1));
    if (!location.found) return text_reply(call.rep, reply::not_found, std::string(), content_types::text);
    json_reply(call.rep, reply::ok, CFunctions().recordJSON(location.record));
}

void record_announce(const route_call& call) {
    // Unlike submitted_value in record_submit, this gives an empty string when a POST lacks the
    // field, never the whole body. The empty test below depends on that.
    const std::string hash = submitted_value_any(call.req, call.path, "hash");
    reply& rep = call.rep;

    if (hash.empty()) return json_reply(rep, reply::bad_request, status_message_json("invalid", "missing hash"));
    CInboundAnnounce::result taken;
    // False means that the reply is already complete, so nothing may be written to it afterwards.
    if (!take_announce(call, record_announce_family, {CInboundAnnounce::kind::record, 0, hash, announcer_url(call)},
                       taken))
        return;

    using state = CInboundAnnounce::result::state;
    using fetch_state = CAnnounceQueue::result::state;
    switch (taken.what) {
        case state::known:
            return json_reply(
                rep, reply::ok,
                json_object().stored("status", "known").text("hash", hash).flag("pending", taken.known_pending).str());
        case state::no_source:
            return json_reply(rep, reply::accepted,
                              status_message_json("missing_source", "record unknown and no fetch peer supplied"));
        case state::pending:
            return json_reply(rep, reply::accepted,
                              json_object()
                                  .stored("status", "pending")
                                  .text("hash", hash)
                                  .text("message", "announced record is being fetched")
                                  .str());
        default:  // fetched (take_announce answered the rest)
            // Refused is tested before the general "not taken" case, which would otherwise swallow
            // it and answer 404 without the reason.
            if (taken.fetched.what == fetch_state::refused)
                return mempool_refusal_reply(rep, "invalid", "announced record could not be queued",
                                             taken.fetched.reason);
            if (taken.fetched.what != fetch_state::taken)
                return json_reply(rep, reply::not_found,
                                  status_message_json("missing", "announced record not fetched"));
            return json_reply(rep, reply::accepted,
                              json_object()
                                  .stored("status", "accepted")
                                  .text("hash", hash)
                                  .flag("rebroadcast", true)
                                  .text("message", "announced record queued")
                                  .str());
    }
}

}  // namespace

exchange_record_location empty_exchange_record_location() { return exchange_record_location(); }

exchange_record_location find_exchange_record(CBlockDB& db, const std::string& hash) {
    exchange_record_location out = empty_exchange_record_location();
    if (hash.empty()) return out;
    // find_in_chain writes to out only once it is sure of success, so after a miss out still holds
    // its defaults. Asking the chain first also means that a record present in both places is
    // reported as confirmed.
    if (find_in_chain(db, hash, out)) return out;
    std::int32_t position = -1;
    // A pending record keeps block -1 and 0 confirmations from the defaults; index is then its
    // place in the mempool list.
    if (CMempool().findPending(hash, out.record, position)) {
        out.found = true;
        out.pending = true;
        out.index = position;
    }
    return out;
}

const route_table& record_routes() {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid. A path here must equal the first text of its row in the dispatch table, or the
    // function is never attached.
    static const route_table table = {
        {peerpaths::records_submit, record_submit},
        {peerpaths::record_by_hash, record_by_hash},
        {peerpaths::records_announce, record_announce},
    };
    return table;
}

}  // namespace server3
}  // namespace http
