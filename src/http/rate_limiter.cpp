/*
 * Counts requests per key in fixed time windows and turns away those over a limit. An announcement
 * is charged first to its sender and then to the item announced, each under its family's own
 * prefix. One mutex guards the clock and the counters.
 */
#include "http/rate_limiter.h"

#include "http/route_config.h"
#include "http/route_helpers.h"
#include "net/peerurl.h"
#include "ledger/networktime.h"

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

// Installs the default clock, so limited() has one to call from the start.
gossip_rate_limiter::gossip_rate_limiter() { set_clock(nullptr); }

void gossip_rate_limiter::set_clock(clock_function clock) {
    std::lock_guard<std::mutex> lock(mutex_);
    clock_ = clock ? std::move(clock) : clock_function([] { return CNetworkTime::getLocalEpoch(); });
}

void gossip_rate_limiter::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    buckets_.clear();
}

std::size_t gossip_rate_limiter::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return buckets_.size();
}

gossip_rate_limiter& gossip_rate_limiter::shared() {
    static gossip_rate_limiter limiter;
    return limiter;
}

// The window opens with the first request and is not extended by later ones. With limit 3 and a
// window of 60 seconds, the fourth request is refused, as are later ones until 60 seconds after
// the first.
bool gossip_rate_limiter::limited(const std::string& key, int limit, std::int64_t window_seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::int64_t now = clock_();
    auto expired = [&](const bucket& b) { return b.window_start <= 0 || now - b.window_start >= window_seconds; };
    // Expired entries are swept out only once the table has outgrown its cap. If it is still too
    // large afterwards, even known keys are refused until some expire.
    if (buckets_.size() > route_config::rate_table_max_keys) {
        for (auto it = buckets_.begin(); it != buckets_.end();)
            it = expired(it->second) ? buckets_.erase(it) : std::next(it);
        if (buckets_.size() > route_config::rate_table_max_keys) return true;
    }
    bucket& b = buckets_[key];
    if (expired(b)) {
        b.window_start = now;
        b.count = 0;
    }
    // Stops at the largest value, because overflowing a signed counter is undefined behaviour.
    if (b.count < INT32_MAX) ++b.count;
    return b.count > limit;
}

std::string first_forwarded_address(const std::string& value) {
    std::string first = value.substr(0, value.find(','));
    const char* blanks = " \t\r\n";
    const std::size_t start = first.find_first_not_of(blanks);
    if (start == std::string::npos) return std::string();
    const std::size_t end = first.find_last_not_of(blanks);
    return first.substr(start, end - start + 1);
}

bool is_loopback_address(const std::string& address) {
    if (address == "::1") return true;
    std::string v4 = address;
    const std::string mapped = "::ffff:";
    if (lowercase(v4.substr(0, mapped.size())) == mapped) v4 = v4.substr(mapped.size());
    return v4.compare(0, 4, "127.") == 0;
}

std::string client_address(const request& req) {
    // The forwarding headers are read only on a loopback connection, as from a proxy on the same
    // machine; otherwise the connection's own address counts.
    if (is_loopback_address(req.remote_address)) {
        for (const char* name : {"X-Forwarded-For", "X-Real-IP"}) {
            const std::string forwarded = first_forwarded_address(request_header_value(req, name));
            if (!forwarded.empty()) return forwarded;
        }
    }
    return req.remote_address;
}

std::string gossip_rate_key(const request& req, const std::string& announcer_url) {
    std::string client = client_address(req);
    if (!client.empty()) return client;
    const std::string url = CPeerUrl::normalizePeerUrl(announcer_url);
    // Senders with neither an address nor a usable URL share this one key, and so one allowance.
    return url.empty() ? std::string("unknown") : url;
}

void rate_limited_reply(reply& rep, const std::string& message) {
    text_reply(rep, reply::service_unavailable, status_message_json("rate_limited", message), content_types::json);
}

bool admit_announce(gossip_rate_limiter& limiter, const gossip_family& family, const request& req,
                    const std::string& announcer_url, const std::string& item, reply& rep) {
    const std::int64_t window = route_config::rate_window_seconds;
    const std::string source = gossip_rate_key(req, announcer_url);
    // The second check is skipped when the first refuses, so a sender over its limit does not use
    // up the item's allowance.
    const bool over = limiter.limited(family.source_prefix + source, family.source_limit, window) ||
                      limiter.limited(family.item_prefix + item, route_config::announce_item_limit, window);
    if (over) rate_limited_reply(rep, family.message);
    return !over;
}

}  // namespace server3
}  // namespace http
