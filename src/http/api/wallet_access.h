// Who may call the routes that act for the node's operator: the wallet
// routes that sign with the node's keys or change its accounts (join, set
// name, send, choosing or creating accounts), the wallet views that name
// its accounts (the account list, the wallet status and history), the job
// routes, the admin commands, the chain reset and the exchange withdrawal.
//
// The API listens on every address so that peers reach it, and a GET with a
// query is enough to call a route, so any web page the operator opens could
// fire these routes at 127.0.0.1 (a cross-site request) or at a name of its
// own that resolves to 127.0.0.1 (DNS rebinding). The rules, in this order:
//   1. Cross-site marks. A request that a browser marks as sent by another
//      site is refused (403) before any key it carries is read, so a page
//      can neither use a key nor spend its victim's failed-key allowance.
//      The marks: from a loopback client (client_address), a Host header
//      that is no name of this node's (is_own_host), since a page's own
//      name that resolves here is none, and a browser sends no Origin with
//      such a page's GET; an Origin header that is not the node's own
//      ("http://" and the request's Host, or "https://" and it for a
//      client the trusted proxy forwards); or a Sec-Fetch-Site header
//      other than "same-origin" and "none" (a browser sends "cross-site"
//      or "same-site" for a request another page made).
//   2. Local. A local client (client_address: a loopback socket and no
//      forwarding header) whose Host header, when present, names
//      "localhost", an address in 127.0.0.0/8 or "[::1]" (any port) is
//      served unkeyed by the routes that allow it.
//   3. Key. Any other request is served when the key it sends equals the
//      route's key (compared in constant time), from any address, and
//      with any Host but from a loopback client (rule 1).
// The wallet key travels in the X-Wallet-Api-Key header; the admin and
// exchange keys in their headers or as "api_key" in a POST body, never in a
// query, which ends up in browser histories and proxy logs: a query that
// holds "api_key" is answered 400 unread.
//
// Failed key comparisons are counted per client address (client_address:
// the socket's address, or the forwarded one from the trusted proxy only)
// in the gossip rate limiter ("key-failure:source:", 60-second windows): once a client has failed
// key_failure_limit times in a window, every request of it that carries a
// key gets 503 before any comparison. A forged forwarding header moves no
// failure to another client. Keys are never logged.
#pragma once

#include <string>

#include "http/server/reply.h"
#include "http/server/request.h"

namespace http {
namespace server3 {

class gossip_rate_limiter;
struct route_call;

// The request headers that carry the keys.
extern const char WALLET_API_KEY_HEADER[];    // "X-Wallet-Api-Key"
extern const char ADMIN_API_KEY_HEADER[];     // "X-Admin-Api-Key"
extern const char EXCHANGE_API_KEY_HEADER[];  // "X-Exchange-Api-Key"

// Failed key comparisons a client may make per window before its keyed
// requests are refused unread: enough for an operator's typos, far too few
// to guess a key.
constexpr int key_failure_limit = 10;

// True when a Host header value (with an optional ":port") names this
// node: "localhost", an address of this machine (CSelfAddress), the
// machine's host name, or the host of the node's advertised URL.
bool is_own_host(const std::string& host);
// Rule 1: true when a browser marks req as sent by another site.
bool has_cross_site_marks(const request& req);
// Rules 1 and 2 without the address check: no cross-site marks, and a Host
// header, when present, that names loopback.
bool is_same_site_request(const request& req);

// The admin or exchange key a request sends: the header named header when
// it is not empty, else "api_key" of a POST body (a JSON member or a form
// pair). in_query: the query holds a non-empty "api_key", which is never
// read as a key.
struct sent_key {
    std::string value;      // empty when none was sent
    bool in_query = false;  // the request is to be refused unread
};
sent_key read_sent_key(const request& req, const std::string& path, const char* header);

enum class wallet_access { permitted, forbidden, rate_limited };

// Rules 1 to 3 for a route open to local clients or a key: permitted when
// req has no cross-site marks and is local, or sends sent (not empty) equal
// to key (not empty). A sent key that does not match is counted in limiter;
// a client that has used up its failures gets rate_limited whenever it
// sends a key. The job routes share it with the wallet routes.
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

// local_or_key_permitted with the wallet key of the X-Wallet-Api-Key header
// for a route call: true when the route may go on; otherwise the 403
// {"status":"error","message":"Wallet API is limited to local clients."}
// or the failed-key 503 is in the reply.
bool admit_wallet_call(const route_call& call);

// The outcome of rules 1 and 3 for a route that always needs its key.
enum class key_check {
    accepted,      // the key matches
    disabled,      // no key is configured
    cross_site,    // rule 1: refused before the key is read
    key_in_query,  // a key in the query: refused unread
    rejected,      // missing or wrong (a wrong one is counted)
    rate_limited,  // the client has used up its failed comparisons
};
// Checks the key the call sends (read_sent_key with header) against key;
// an empty key means the route is disabled.
key_check check_route_key(const route_call& call, const std::string& key, const char* header);
// Fills rep with the answer every keyed route gives for cross_site (403
// {"status":"error","message":"Requests from another site are refused."}),
// key_in_query (400 "Send the key in the request body.") and rate_limited
// (the failed-key 503) and returns true; false, rep untouched, for the
// other outcomes, which each route answers in its own words.
bool shared_key_refusal(reply& rep, key_check check);

// 503 {"status":"rate_limited","message":"Too many failed key attempts."}.
void key_failures_reply(reply& rep);

}  // namespace server3
}  // namespace http
