// The fetch-back of the announce routes: when a peer announces a block or
// record this node does not hold, the node asks that peer for it. The
// request runs on a fetch thread (announce_queue) while the announce waits
// for it, so it is short (1 s to connect, 2 s in all), and its body is
// capped.
#pragma once

#include <cstddef>
#include <string>

namespace http {
namespace server3 {

// GET source + route + the percent-encoded hash, where source is a peer URL
// in normal form (CPeerUrl::normalizePeerUrl) and route a path such as
// "/api/blocks/hash/". The body received, judged by the caller from its text;
// empty when nothing usable arrived or the body grew past max_body.
std::string fetch_from_announcer(const std::string& source, const std::string& route, const std::string& hash,
                                 std::size_t max_body);

}  // namespace server3
}  // namespace http
