// Who may call the wallet routes that sign with the node's keys or change
// its accounts (join, set name, send, and choosing or creating accounts).
//
// The API listens on every address so that peers reach it, and a GET with a
// query is enough to call a route, so any web page the operator opens could
// fire these routes at 127.0.0.1 (a cross-site request) or at a name of its
// own that resolves to 127.0.0.1 (DNS rebinding). A request is therefore
// served only when
//   - its X-Wallet-Api-Key header equals the "wallet_api_key:" key of
//     "settings.dat" (compared in constant time), or
//   - its client (client_address) is on a loopback address and it is no
//     cross-site browser request: a Host header, when present, names
//     "localhost", an address in 127.0.0.0/8 or "[::1]" (any port); an
//     Origin header, when present, is exactly "http://" and that Host; a
//     Sec-Fetch-Site header, when present, is "same-origin" or "none".
// Every other request gets 403 before the route reads or queues anything.
//
// Keys are compared over the network, so failed comparisons are counted per
// client in the gossip rate limiter ("key-failure:source:" + client_address,
// 60-second windows): once a source has failed key_failure_limit times in a
// window, every request of it that carries a key gets 503 before any
// comparison. Keys are never logged.
#pragma once

#include <string>

#include "http/reply.h"
#include "http/request.h"

namespace http {
namespace server3 {

class gossip_rate_limiter;
struct route_call;

// The request header that carries the wallet API key.
extern const char WALLET_API_KEY_HEADER[];  // "X-Wallet-Api-Key"

// Failed key comparisons a source may make per window before its keyed
// requests are refused unread: enough for an operator's typos, far too few
// to guess a key.
constexpr int key_failure_limit = 10;

enum class wallet_access { permitted, forbidden, rate_limited };

// The rule above for one request. A wrong key is counted in limiter.
wallet_access wallet_api_permitted(const request& req, gossip_rate_limiter& limiter);

// True when the Host, Origin and Sec-Fetch-Site headers show no cross-site
// browser request (the second rule above, without the address check).
bool is_same_site_request(const request& req);

// Whether the source of req has used up its failed key comparisons for the
// current window; checked before comparing a key a request carries.
bool key_failures_exhausted(gossip_rate_limiter& limiter, const request& req);
// Counts one failed key comparison of the source of req.
void count_key_failure(gossip_rate_limiter& limiter, const request& req);
// 503 {"status":"rate_limited","message":"Too many failed key attempts."}.
void key_failures_reply(reply& rep);

// The rule above with another key: permitted when sent is not empty and
// equals key (not empty), or from a loopback client with no cross-site
// browser headers. A sent key that does not match is counted in limiter; a
// source that has used up its failures gets rate_limited whenever it sends
// a key. The admin-keyed job routes share it with the wallet routes.
wallet_access local_or_key_permitted(const request& req, gossip_rate_limiter& limiter, const std::string& sent,
                                     const std::string& key);

// True when req carries the header that every request of a node's own
// peer client carries (CPeerHttp::node_header_name), with any value.
bool is_node_request(const request& req);

// The node never acts as its own operator: a request that a node made
// itself (is_node_request) gets 403 {"status":"error","message":"This route
// does not serve requests made by a node."} from any address and with any
// key, and true; false, with rep untouched, for any other request. The
// dispatcher applies it to every route that signs, spends, changes the
// accounts, runs admin commands, starts jobs or resets the chain.
bool refuse_node_request(const request& req, reply& rep);

// wallet_api_permitted for a route call: true when the route may go on;
// otherwise the 403 {"status":"error","message":"Wallet API is limited to
// local clients."} or the 503 above is in the reply.
bool admit_wallet_call(const route_call& call);

}  // namespace server3
}  // namespace http
