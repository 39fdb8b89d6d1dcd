#include "http/api/rate_limiter.h"

#include <algorithm>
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

std::string first_forwarded_address(const std::string& value) {
    std::string first = value.substr(0, value.find(','));
    const char* blanks = " \t\r\n";
    const std::size_t start = first.find_first_not_of(blanks);
    if (start == std::string::npos) return std::string();
    const std::size_t end = first.find_last_not_of(blanks);
    return first.substr(start, end - start + 1);
}

namespace {

// An address without the IPv4-mapped IPv6 prefix, so that "::ffff:10.0.0.5"
// and "10.0.0.5" compare equal.
std::string plain_address(const std::string& address) {
    const std::string mapped = "::ffff:";
    if (lowercase(address.substr(0, mapped.size())) == mapped) return address.substr(mapped.size());
    return address;
}

}  // namespace

bool is_loopback_address(const std::string& address) {
    return address == "::1" || plain_address(address).compare(0, 4, "127.") == 0;
}

std::string forwarded_address(const request& req) {
    for (const char* name : {"X-Forwarded-For", "X-Real-IP"}) {
        std::string forwarded = first_forwarded_address(request_header_value(req, name));
        if (!forwarded.empty()) return forwarded;
    }
    return std::string();
}

std::string client_address(const request& req) {
    if (is_loopback_address(req.remote_address)) {
        std::string forwarded = forwarded_address(req);
        if (!forwarded.empty()) return forwarded;
    }
    return req.remote_address;
}

std::string trusted_proxy_address() {
    return std::string(textutil::trim(CSettingsFile::firstLineValue(CSettingsFile::TRUSTED_PROXY_PREFIX)));
}

std::string rate_limit_address(const request& req) {
    if (req.remote_address.empty()) return req.remote_address;
    const std::string proxy = trusted_proxy_address();
    if (!proxy.empty() && plain_address(proxy) == plain_address(req.remote_address)) {
        std::string forwarded = forwarded_address(req);
        if (!forwarded.empty()) return forwarded;
    }
    return req.remote_address;
}

std::string gossip_rate_key(const request& req, const std::string& announcer_url) {
    std::string client = rate_limit_address(req);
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
