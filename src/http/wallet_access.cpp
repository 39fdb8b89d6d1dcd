/*
 * Decides whether a request may use routes that act with the node's wallet, and fills the reply
 * when it may not. admit_wallet_call asks wallet_api_permitted, which reads the configured key if
 * the request sent one and leaves the verdict to local_or_key_permitted. There a sent key is
 * judged first; without a match the verdict rests on the client address and the browser headers.
 * Failed keys are counted in the caller's limiter under one entry per client address, so checking
 * and counting must build the same entry name. refuse_node_request is a separate test that looks
 * at one header alone.
 */
#include "http/wallet_access.h"

#include <arpa/inet.h>

#include <cctype>

#include "http/json_text.h"
#include "http/rate_limiter.h"
#include "http/request_params.h"
#include "http/route.h"
#include "http/route_config.h"
#include "http/route_replies.h"
#include "http/secret_compare.h"
#include "ledger/settingsfile.h"
#include "net/peerhttp.h"

namespace http {
namespace server3 {

const char WALLET_API_KEY_HEADER[] = "X-Wallet-Api-Key";

namespace {

const char kKeyFailurePrefix[] = "key-failure:source:";

// The value of the first header named name (ASCII case ignored); false when
// the request has none, so that a present but empty header is told apart.
bool header_value(const request& req, const std::string& name, std::string& value) {
    for (const header& h : req.headers) {
        if (lowercase(h.name) == lowercase(name)) {
            value = h.value;
            return true;
        }
    }
    return false;
}

// An empty port or decimal digits only.
bool is_port_text(const std::string& text) {
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    // The bound is on length, not value: "" and "99999" pass, "123456" does not.
    return text.size() <= 5;
}

// A Host value that names this machine's loopback: "localhost", a dotted
// IPv4 address in 127.0.0.0/8 or "[::1]", each with an optional ":port".
bool is_loopback_host(const std::string& host) {
    std::string name = host, port;
    // The bracketed form comes first because an IPv6 address itself contains colons, and the split
    // at the first colon below would cut it apart. "[::1]:8080" gives the name "[::1]" and the
    // port "8080".
    if (!host.empty() && host.front() == '[') {
        const std::size_t close = host.find(']');
        if (close == std::string::npos) return false;
        name = host.substr(0, close + 1);
        const std::string rest = host.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            port = rest.substr(1);
        }
        if (!is_port_text(port)) return false;
        return name == "[::1]";
    }
    const std::size_t colon = host.find(':');
    if (colon != std::string::npos) {
        name = host.substr(0, colon);
        port = host.substr(colon + 1);
    }
    if (!is_port_text(port)) return false;
    if (lowercase(name) == "localhost") return true;
    in_addr address{};
    // inet_pton takes nothing but a complete dotted address, so "127.1" and
    // "127.0.0.1.example.com" are both refused.
    if (inet_pton(AF_INET, name.c_str(), &address) != 1) return false;
    return (ntohl(address.s_addr) >> 24) == 127;
}

std::string key_failure_key(const request& req) { return kKeyFailurePrefix + client_address(req); }

}  // namespace

bool is_same_site_request(const request& req) {
    std::string host, origin, site;
    const bool has_host = header_value(req, "Host", host);
    if (has_host && !is_loopback_host(host)) return false;
    if (header_value(req, "Origin", origin) && (!has_host || origin != "http://" + host)) return false;
    if (header_value(req, "Sec-Fetch-Site", site) && site != "same-origin" && site != "none") return false;
    return true;
}

bool key_failures_exhausted(gossip_rate_limiter& limiter, const request& req) {
    // With a limit of 10, the tenth counted failure makes this true, and the next request with a
    // key is refused even if that key is right.
    return limiter.count_in_window(key_failure_key(req), route_config::rate_window_seconds) >= key_failure_limit;
}

void count_key_failure(gossip_rate_limiter& limiter, const request& req) {
    limiter.limited(key_failure_key(req), key_failure_limit, route_config::rate_window_seconds);
}

void key_failures_reply(reply& rep) { rate_limited_reply(rep, "Too many failed key attempts."); }

wallet_access local_or_key_permitted(const request& req, gossip_rate_limiter& limiter, const std::string& sent,
                                     const std::string& key) {
    if (!sent.empty()) {
        if (key_failures_exhausted(limiter, req)) return wallet_access::rate_limited;
        if (!key.empty() && secret_equals(key, sent)) return wallet_access::permitted;
        // A wrong key does not end the check: a loopback client may still be permitted below, but
        // its failure has been counted, so repeated wrong keys lock out its keyed requests too.
        count_key_failure(limiter, req);
    }
    if (is_loopback_address(client_address(req)) && is_same_site_request(req)) return wallet_access::permitted;
    return wallet_access::forbidden;
}

wallet_access wallet_api_permitted(const request& req, gossip_rate_limiter& limiter) {
    const std::string sent = request_header_value(req, WALLET_API_KEY_HEADER);
    // Without a sent key the settings file is not read; the empty key passed on is never compared.
    if (sent.empty()) return local_or_key_permitted(req, limiter, sent, std::string());
    return local_or_key_permitted(req, limiter, sent,
                                  CSettingsFile::firstLineValue(CSettingsFile::WALLET_API_KEY_SETTING));
}

bool is_node_request(const request& req) {
    std::string value;
    return header_value(req, CPeerHttp::node_header_name, value);
}

bool refuse_node_request(const request& req, reply& rep) {
    if (!is_node_request(req)) return false;
    json_reply(rep, reply::forbidden,
               status_message_json("error", "This route does not serve requests made by a node."));
    return true;
}

bool admit_wallet_call(const route_call& call) {
    switch (wallet_api_permitted(call.req, call.limiter)) {
        case wallet_access::permitted: return true;
        case wallet_access::rate_limited: key_failures_reply(call.rep); return false;
        // A value added to wallet_access without a case here would also leave the switch and end
        // in the 403, so it is refused by default.
        case wallet_access::forbidden: break;
    }
    json_reply(call.rep, reply::forbidden, status_message_json("error", "Wallet API is limited to local clients."));
    return false;
}

}  // namespace server3
}  // namespace http
