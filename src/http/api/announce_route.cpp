/*
 * Takes an announce through the rate limits and the node, and fills the reply itself for the
 * outcomes that the announce routes answer alike.
 */
#include "http/api/announce_route.h"

#include "http/api/json_text.h"
#include "http/api/rate_limiter.h"
#include "http/api/request_params.h"
#include "http/api/route_replies.h"

namespace http {
namespace server3 {

std::string announcer_url(const route_call& call) {
    const std::string from = submitted_value_any(call.req, call.path, "from");
    return from.empty() ? submitted_value_any(call.req, call.path, "url") : from;
}

bool take_announce(const route_call& call, const gossip_family& family, const CInboundAnnounce::announce& item,
                   CInboundAnnounce::result& out) {
    // The limits come first, so an announce over them causes no work in the node.
    if (!admit_announce(call.limiter, family, call.req, item.from, item.item, call.rep)) return false;
    out = CInboundAnnounce::take(call.db, item);
    if (out.what == CInboundAnnounce::result::state::busy) {
        json_reply(call.rep, reply::service_unavailable,
                   status_message_json("busy", "A fetch from this source is under way, or too many are."));
        return false;
    }
    // The inner result is looked at only once the outer state says a fetch took place.
    if (out.what == CInboundAnnounce::result::state::fetched &&
        out.fetched.what == CAnnounceQueue::result::state::failed) {
        json_reply(call.rep, reply::internal_server_error, status_message_json("error", "fetch failed"));
        return false;
    }
    // Known, sourceless, pending and other fetched announces are left to the route to word.
    return true;
}

}  // namespace server3
}  // namespace http
