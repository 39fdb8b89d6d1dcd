/*
 * Answers two listing routes with JSON built by json_object and json_array. The users view joins
 * the membership records with the balances of the tip's replay and is written anew on each call.
 * The mempool view goes through one process-wide answer cache, so its records are turned into text
 * only when the cache calls for it.
 */
#include "http/api/network_views.h"

#include <memory>
#include <vector>

#include "chain/mempool.h"
#include "chain/replay/ledgerstate.h"
#include "chain/walletfigures.h"
#include "http/api/answer_cache.h"
#include "http/api/json_text.h"
#include "http/api/record_json.h"
#include "http/api/route_replies.h"

namespace http {
namespace server3 {

namespace {

// One answer: the mempool's listing is the same for every caller.
answer_cache g_mempool_answers(1);

void users_route(const route_call& call) { json_reply(call.rep, reply::ok, network_users_json(call.db)); }

void mempool_route(const route_call& call) { json_reply(call.rep, reply::ok, mempool_json()); }

}  // namespace

std::string network_users_json(CBlockDB& db) {
    const std::vector<CFunctions::record_structure> members = CWalletFigures::membershipRecords(db);
    // The tip's replay itself: only its balances are read.
    const CLedgerState::core_ptr tip = CLedgerState::buildCore(db, -1);
    json_array list;
    for (const CFunctions::record_structure& member : members) {
        if (member.sndkey.empty()) continue;
        // A null tip gives every member balance 0 rather than failing the request.
        const double balance = tip ? tip->balanceOf(member.sndkey) : 0;
        list.raw(json_object()
                     .text("public_key", member.sndkey)
                     .text("name", member.name)
                     .decimal("balance", balance)
                     .str());
    }
    return json_object().stored("status", "ok").raw("users", list.str()).str();
}

std::string mempool_json() {
    // Version and records come from this one view, so an answer is not filed under the version of
    // another listing. The pointer keeps the records alive while the lambda reads them.
    const std::shared_ptr<const CMempool::view> pending = CMempool().pendingView();
    return g_mempool_answers.get("", pending->version, [&] { return mempool_json(pending->records); });
}

std::string mempool_json(const std::vector<CFunctions::record_structure>& records) {
    record_json_shape mempool_shape;
    // names stays null and hash stays true: keys appear without names, and the hash closes each
    // record.
    mempool_shape.member_key = true;
    json_array list;
    for (std::size_t i = 0; i < records.size(); ++i) {
        json_object o;
        // The position in this listing, from 0: the third record gets "index":"2". It is no
        // lasting identifier.
        o.number("index", static_cast<std::int64_t>(i));
        record_json_members(o, records[i], mempool_shape);
        list.raw(o.str());
    }
    return json_object().stored("status", "ok").raw("records", list.str()).str();
}

const route_table& network_views() {
    static const route_table table = {
        {"/api/network/users", users_route},
        {"/api/mempool", mempool_route},
    };
    return table;
}

}  // namespace server3
}  // namespace http
