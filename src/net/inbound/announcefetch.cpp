/*
 * Builds one time-limited, size-capped GET to the announcing peer and returns whatever
 * CPeerFetch::get gives back; source and route are joined exactly as passed, and only the hash is
 * percent-encoded.
 */
#include "net/inbound/announcefetch.h"

#include "http/api/route_config.h"
#include "net/peerfetch.h"

namespace http {
namespace server3 {

std::string fetch_from_announcer(const std::string& source, const std::string& route, const std::string& hash,
                                 std::size_t max_body) {
    CPeerFetch::limits limits;
    limits.connect_timeout_ms = route_config::fetch_connect_timeout_ms;
    limits.total_timeout_ms = route_config::fetch_total_timeout_ms;
    limits.max_body = max_body;
    return CPeerFetch::get(source + route + CPeerFetch::urlEncode(hash), limits);
}

}  // namespace server3
}  // namespace http
