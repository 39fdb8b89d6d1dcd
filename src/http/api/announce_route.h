// The part of the three announce routes ("/api/peers/announce",
// "/api/blocks/announce", "/api/records/announce") that they share: the
// announcer's URL of a block or record announce, the rate limits, the one
// walk of an announce through the node (CInboundAnnounce, in
// net/inbound/inboundannounce.h) and the answers that are the same for all
// three. Each route reads its own request and words the rest of the answer.
#pragma once

#include <string>

#include "http/api/route.h"
#include "net/inbound/inboundannounce.h"

namespace http {
namespace server3 {

struct gossip_family;

// The URL a block or record announce names as its sender: "from", or "url"
// when "from" is empty.
std::string announcer_url(const route_call& call);

// Counts the announce against the limits of family (admit_announce, with
// item.from as the announcer and item.item as the item), then takes it
// (CInboundAnnounce::take). True, with out set, when the route words the
// answer; false when the answer is filled already: the family's 503 when a
// limit is over, 503 {"status":"busy",...} when the fetch was not queued, and
// 500 {"status":"error","message":"fetch failed"} when it threw.
bool take_announce(const route_call& call, const gossip_family& family, const CInboundAnnounce::announce& item,
                   CInboundAnnounce::result& out);

}  // namespace server3
}  // namespace http
