#include "http/api/rate_limiter.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "http/api/json_text.h"
#include "http/api/request_params.h"
#include "http/api/route_config.h"
#include "http/api/route_replies.h"
#include "net/peerurl.h"
#include "ledger/networktime.h"
#include "ledger/settingsfile.h"
#include "ledger/textutil.h"

namespace http {
namespace server3 {

const gossip_family peer_announce_family = {
    "peer-announce:source:", "peer-announce:url:", route_config::peer_announce_source_limit,
    "Too many peer announce requests."};
const gossip_family block_announce_family = {
    "block-announce:source:", "block-announce:hash:", route_config::block_announce_source_limit,
    "Too many block announce requests."};
const gossip_family record_announce_family = {
    "record-announce:source:", "record-announce:hash:", route_config::record_announce_source_limit,
    "Too many record announce requests."};
const gossip_family record_submit_family = {"record-submit:source:", nullptr, route_config::record_submit_source_limit,
                                            "Too many record submit requests."};

gossip_rate_limiter::gossip_rate_limiter() { set_clock(nullptr); }

void gossip_rate_limiter::set_clock(clock_function clock) {
    CLockGuard lock(mutex_);
    clock_ = clock ? std::move(clock) : clock_function([] { return CNetworkTime::getLocalEpoch(); });
}

void gossip_rate_limiter::clear() {
    CLockGuard lock(mutex_);
    buckets_.clear();
}

std::size_t gossip_rate_limiter::size() const {
    CLockGuard lock(mutex_);
    return buckets_.size();
}

gossip_rate_limiter& gossip_rate_limiter::shared() {
    static gossip_rate_limiter limiter;
    return limiter;
}

bool gossip_rate_limiter::limited(const std::string& key, int limit, std::int64_t window_seconds) {
    CLockGuard lock(mutex_);
    const std::int64_t now = clock_();
    auto expired = [&](const bucket& b) { return b.window_start <= 0 || now - b.window_start >= window_seconds; };
    if (buckets_.size() >= route_config::rate_table_max_keys && buckets_.find(key) == buckets_.end()) {
        for (auto it = buckets_.begin(); it != buckets_.end();)
            it = expired(it->second) ? buckets_.erase(it) : std::next(it);
        if (buckets_.size() >= route_config::rate_table_max_keys) drop_oldest();
    }
    bucket& b = buckets_[key];
    if (expired(b)) {
        b.window_start = now;
        b.count = 0;
    }
    if (b.count < INT32_MAX) ++b.count;
    return b.count > limit;
}

int gossip_rate_limiter::count_in_window(const std::string& key, std::int64_t window_seconds) const {
    CLockGuard lock(mutex_);
    const auto it = buckets_.find(key);
    if (it == buckets_.end()) return 0;
    const bucket& b = it->second;
    const std::int64_t now = clock_();
    if (b.window_start <= 0 || now - b.window_start >= window_seconds) return 0;
    return b.count;
}

void gossip_rate_limiter::drop_oldest() {
    // Down to rate_table_keep_keys at once, so that this walk of the table
    // runs once for many newcomers, not for each.
    const std::size_t keep = route_config::rate_table_keep_keys;
    if (buckets_.size() <= keep) return;
    std::vector<std::int64_t> starts;
    starts.reserve(buckets_.size());
    for (const auto& entry : buckets_) starts.push_back(entry.second.window_start);
    const std::size_t drop = buckets_.size() - keep;
    std::nth_element(starts.begin(), starts.begin() + static_cast<std::ptrdiff_t>(drop - 1), starts.end());
    const std::int64_t cut = starts[drop - 1];
    // Every bucket that began before the cut goes, then as many of those
    // that began at it as are still needed.
    std::size_t dropped = 0;
    for (auto it = buckets_.begin(); it != buckets_.end();) {
        if (it->second.window_start < cut) {
            it = buckets_.erase(it);
            ++dropped;
        } else {
            ++it;
        }
    }
    for (auto it = buckets_.begin(); it != buckets_.end() && dropped < drop;) {
        if (it->second.window_start == cut) {
            it = buckets_.erase(it);
            ++dropped;
        } else {
            ++it;
        }
    }
}

namespace {

// The forwarding headers, in the order their candidates are taken.
const char* const kForwardingHeaders[] = {"X-Forwarded-For", "Forwarded", "X-Real-IP"};

std::string trim_blanks(const std::string& text) { return std::string(textutil::trim(text)); }

// The pieces of text between the separators (one piece when it has none).
std::vector<std::string> pieces(const std::string& text, char separator) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t at = text.find(separator); at != std::string::npos; at = text.find(separator, start)) {
        out.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    out.push_back(text.substr(start));
    return out;
}

// An IP address in one text form: the system's printed form, IPv4-mapped
// IPv6 addresses as plain IPv4 ("::ffff:10.0.0.5" -> "10.0.0.5"). Empty for
// anything that is not an address.
std::string canonical_address(const std::string& text) {
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        char out[INET_ADDRSTRLEN];
        return inet_ntop(AF_INET, &v4, out, sizeof out) ? std::string(out) : std::string();
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::string();
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
        char out[INET_ADDRSTRLEN];
        return inet_ntop(AF_INET, &v4, out, sizeof out) ? std::string(out) : std::string();
    }
    char out[INET6_ADDRSTRLEN];
    return inet_ntop(AF_INET6, &v6, out, sizeof out) ? std::string(out) : std::string();
}

// One node of a forwarding chain, as proxies write it: an address, an IPv6
// address in brackets, either with ":port", or a quoted one of these (the
// "Forwarded" form). Its canonical_address; empty when it names none
// ("unknown", an obfuscated name, garbage).
std::string forwarded_node_address(std::string node) {
    node = trim_blanks(node);
    if (node.size() >= 2 && node.front() == '"' && node.back() == '"') node = node.substr(1, node.size() - 2);
    if (!node.empty() && node.front() == '[') {
        const std::size_t close = node.find(']');
        if (close == std::string::npos) return std::string();
        const std::string rest = node.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return std::string();
        return canonical_address(node.substr(1, close - 1));
    }
    const std::size_t colon = node.find(':');
    if (colon != std::string::npos && node.find(':', colon + 1) == std::string::npos) node = node.substr(0, colon);
    return canonical_address(node);
}

// The nodes of one header's chain in order, every line of that header
// taken in turn (a proxy may add a line of its own rather than extend the
// last): the entries between commas, for "Forwarded" the "for=" parameter
// of each element (an element without one is an empty node).
std::vector<std::string> forwarding_chain(const request& req, const std::string& name) {
    std::vector<std::string> chain;
    for (const header& h : req.headers) {
        if (lowercase(h.name) != lowercase(name)) continue;
        for (const std::string& element : pieces(h.value, ',')) {
            if (name != "Forwarded") {
                chain.push_back(element);
                continue;
            }
            std::string node;
            for (const std::string& pair : pieces(element, ';')) {
                const std::string item = trim_blanks(pair);
                if (lowercase(item.substr(0, 4)) == "for=") node = item.substr(4);
            }
            chain.push_back(node);
        }
    }
    return chain;
}

// True when req carries a forwarding header, whatever it holds.
bool has_forwarding_header(const request& req) {
    for (const char* name : kForwardingHeaders)
        for (const header& h : req.headers)
            if (lowercase(h.name) == lowercase(name)) return true;
    return false;
}

}  // namespace

bool is_loopback_address(const std::string& address) {
    const std::string plain = canonical_address(address);
    return plain == "::1" || plain.compare(0, 4, "127.") == 0;
}

request_client client_address(const request& req) {
    request_client client;
    client.address = req.remote_address;
    if (!has_forwarding_header(req)) {
        client.local = is_loopback_address(req.remote_address);
        return client;
    }
    const std::string proxy = canonical_address(trusted_proxy_address());
    if (proxy.empty() || proxy != canonical_address(req.remote_address)) return client;
    // Behind the trusted proxy: in each header's chain the proxy writes the
    // client it saw at the right end, after whatever the client sent, so the
    // client is the rightmost node that is not the proxy (the proxy itself
    // when every node is). All headers present must agree: a proxy that
    // sets one of them passes the others on as the client wrote them.
    std::string named;
    bool agreed = true;
    for (const char* name : kForwardingHeaders) {
        const std::vector<std::string> chain = forwarding_chain(req, name);
        if (chain.empty()) continue;
        std::string candidate = proxy;
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            const std::string node = forwarded_node_address(*it);
            if (node == proxy) continue;
            candidate = node;
            break;
        }
        if (candidate.empty() || (!named.empty() && candidate != named)) agreed = false;
        named = candidate;
    }
    client.forwarded = true;
    client.address = agreed ? named : "unknown client of " + proxy;
    return client;
}

std::string trusted_proxy_address() {
    return trim_blanks(CSettingsFile::firstLineValue(CSettingsFile::TRUSTED_PROXY_PREFIX));
}

std::string gossip_rate_key(const request& req, const std::string& announcer_url) {
    std::string client = client_address(req).address;
    if (!client.empty()) return client;
    const std::string url = CPeerUrl::normalizePeerUrl(announcer_url);
    return url.empty() ? std::string("unknown") : url;
}

void rate_limited_reply(reply& rep, const std::string& message) {
    json_reply(rep, reply::service_unavailable, status_message_json("rate_limited", message));
}

bool admit_source(gossip_rate_limiter& limiter, const gossip_family& family, const request& req,
                  const std::string& announcer_url, reply& rep) {
    const std::string source = gossip_rate_key(req, announcer_url);
    const bool over =
        limiter.limited(family.source_prefix + source, family.source_limit, route_config::rate_window_seconds);
    if (over) rate_limited_reply(rep, family.message);
    return !over;
}

bool admit_announce(gossip_rate_limiter& limiter, const gossip_family& family, const request& req,
                    const std::string& announcer_url, const std::string& item, reply& rep) {
    if (!admit_source(limiter, family, req, announcer_url, rep)) return false;
    const bool over =
        family.item_prefix != nullptr && limiter.limited(family.item_prefix + item, route_config::announce_item_limit,
                                                         route_config::rate_window_seconds);
    if (over) rate_limited_reply(rep, family.message);
    return !over;
}

}  // namespace server3
}  // namespace http
