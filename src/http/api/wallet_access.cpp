#include "http/api/wallet_access.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cctype>

#include "http/api/json_text.h"
#include "http/api/rate_limiter.h"
#include "http/api/request_params.h"
#include "http/api/route.h"
#include "http/api/route_config.h"
#include "http/api/route_replies.h"
#include "http/api/secret_compare.h"
#include "ledger/settingsfile.h"
#include "net/localpeerclient.h"
#include "net/peerhttp.h"
#include "net/peerurl.h"
#include "net/selfaddress.h"

namespace http {
namespace server3 {

const char WALLET_API_KEY_HEADER[] = "X-Wallet-Api-Key";
const char ADMIN_API_KEY_HEADER[] = "X-Admin-Api-Key";
const char EXCHANGE_API_KEY_HEADER[] = "X-Exchange-Api-Key";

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
    return text.size() <= 5;
}

// A Host value split into its name (an IPv6 literal with its brackets) and
// its port text; false when it is no "name" or "name:port" with a port of
// digits only.
bool split_host(const std::string& host, std::string& name) {
    std::string port;
    name = host;
    if (!host.empty() && host.front() == '[') {
        const std::size_t close = host.find(']');
        if (close == std::string::npos) return false;
        name = host.substr(0, close + 1);
        const std::string rest = host.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            port = rest.substr(1);
        }
        return is_port_text(port);
    }
    const std::size_t colon = host.find(':');
    if (colon != std::string::npos) {
        name = host.substr(0, colon);
        port = host.substr(colon + 1);
    }
    return is_port_text(port);
}

// A Host value that names this machine's loopback: "localhost", a dotted
// IPv4 address in 127.0.0.0/8 or "[::1]", each with an optional ":port".
bool is_loopback_host(const std::string& host) {
    std::string name;
    if (!split_host(host, name) || name.empty()) return false;
    if (name.front() == '[') return name == "[::1]";
    if (lowercase(name) == "localhost") return true;
    in_addr address{};
    if (inet_pton(AF_INET, name.c_str(), &address) != 1) return false;
    return (ntohl(address.s_addr) >> 24) == 127;
}

// This machine's host name, lower case; empty when the system gives none.
std::string machine_name() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return std::string();
    return lowercase(name);
}

// The failed-key bucket of the client that sent req.
std::string key_failure_key(const request& req) { return kKeyFailurePrefix + client_address(req).address; }

bool key_failures_exhausted(gossip_rate_limiter& limiter, const request& req) {
    return limiter.count_in_window(key_failure_key(req), route_config::rate_window_seconds) >= key_failure_limit;
}

void count_key_failure(gossip_rate_limiter& limiter, const request& req) {
    limiter.limited(key_failure_key(req), key_failure_limit, route_config::rate_window_seconds);
}

// A Sec-Fetch-Site value that a browser sends for a request its own page
// made, or for one the user made (typing the address, a bookmark).
bool is_own_fetch_site(const std::string& site) { return site == "same-origin" || site == "none"; }

}  // namespace

bool is_own_host(const std::string& host) {
    std::string name;
    if (!split_host(host, name) || name.empty()) return false;
    if (is_loopback_host(host) || CSelfAddress::isThisMachine(name)) return true;
    name = lowercase(name);
    if (name.back() == '.') name.pop_back();
    if (name == machine_name()) return true;
    std::string advertised;
    int port = 0;
    return CPeerUrl::hostAndPort(CLocalPeerClient::getAdvertisedPeer(), advertised, port) &&
           lowercase(advertised) == name;
}

bool has_cross_site_marks(const request& req) {
    std::string host, origin, site;
    const bool has_host = header_value(req, "Host", host);
    if (header_value(req, "Sec-Fetch-Site", site) && !is_own_fetch_site(site)) return true;
    // A loopback client that names a Host of no name of this node's is a
    // page under a name of its own that resolves here (DNS rebinding), with
    // or without an Origin: a browser sends none with a page's own GET.
    const request_client client = client_address(req);
    if (has_host && is_loopback_address(client.address) && !is_own_host(host)) return true;
    if (!header_value(req, "Origin", origin)) return false;
    if (!has_host) return true;
    // Behind the trusted proxy the node's origin is the name the proxy
    // serves it under, over http or https (a proxy that ends TLS).
    return origin != "http://" + host && !(client.forwarded && origin == "https://" + host);
}

bool is_same_site_request(const request& req) {
    std::string host;
    if (header_value(req, "Host", host) && !is_loopback_host(host)) return false;
    return !has_cross_site_marks(req);
}

sent_key read_sent_key(const request& req, const std::string& path, const char* header) {
    sent_key sent;
    sent.in_query = !query_value(path, "api_key").empty();
    sent.value = request_header_value(req, header);
    if (sent.value.empty()) posted_field(req, "api_key", sent.value);
    return sent;
}

void key_failures_reply(reply& rep) { rate_limited_reply(rep, "Too many failed key attempts."); }

wallet_access local_or_key_permitted(const request& req, gossip_rate_limiter& limiter, const std::string& sent,
                                     const std::string& key) {
    if (has_cross_site_marks(req)) return wallet_access::forbidden;
    if (client_address(req).local && is_same_site_request(req)) return wallet_access::permitted;
    if (sent.empty()) return wallet_access::forbidden;
    if (key_failures_exhausted(limiter, req)) return wallet_access::rate_limited;
    if (!key.empty() && secret_equals(key, sent)) return wallet_access::permitted;
    count_key_failure(limiter, req);
    return wallet_access::forbidden;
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
    const std::string sent = request_header_value(call.req, WALLET_API_KEY_HEADER);
    const std::string key =
        sent.empty() ? std::string() : CSettingsFile::firstLineValue(CSettingsFile::WALLET_API_KEY_SETTING);
    switch (local_or_key_permitted(call.req, call.limiter, sent, key)) {
        case wallet_access::permitted: return true;
        case wallet_access::rate_limited: key_failures_reply(call.rep); return false;
        case wallet_access::forbidden: break;
    }
    json_reply(call.rep, reply::forbidden, status_message_json("error", "Wallet API is limited to local clients."));
    return false;
}

key_check check_route_key(const route_call& call, const std::string& key, const char* header) {
    if (key.empty()) return key_check::disabled;
    if (has_cross_site_marks(call.req)) return key_check::cross_site;
    const sent_key sent = read_sent_key(call.req, call.path, header);
    if (sent.in_query) return key_check::key_in_query;
    if (sent.value.empty()) return key_check::rejected;
    if (key_failures_exhausted(call.limiter, call.req)) return key_check::rate_limited;
    if (secret_equals(key, sent.value)) return key_check::accepted;
    count_key_failure(call.limiter, call.req);
    return key_check::rejected;
}

bool shared_key_refusal(reply& rep, key_check check) {
    switch (check) {
        case key_check::cross_site:
            json_reply(rep, reply::forbidden, status_message_json("error", "Requests from another site are refused."));
            return true;
        case key_check::key_in_query:
            json_reply(rep, reply::bad_request, status_message_json("error", "Send the key in the request body."));
            return true;
        case key_check::rate_limited: key_failures_reply(rep); return true;
        case key_check::accepted:
        case key_check::disabled:
        case key_check::rejected: break;
    }
    return false;
}

}  // namespace server3
}  // namespace http
