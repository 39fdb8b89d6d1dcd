// The gossip rate limiter. The announce routes let any caller make this node
// probe or fetch from another node, so each announce is counted against
// fixed 60-second windows before the route does any work: once per source of
// the request and, when the source is within its limit, once per announced
// item (peer URL, block hash or record hash).
//
// The source is the client's address as client_address gives it: the
// socket's address, or the client that the forwarding headers name when the
// socket is the trusted proxy of "settings.dat" ("trusted_proxy:"); from
// anywhere else, loopback included, they would let a client pick its own
// bucket.
//
// The table is bounded: past rate_table_max_keys keys the expired buckets are
// pruned and, when that is not enough, the buckets whose windows began
// earliest are dropped, so a newcomer always gets a bucket of its own and
// is never refused for the table's size.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "http/server/reply.h"
#include "http/server/request.h"
#include "ledger/threadsafety.h"

namespace http {
namespace server3 {

class gossip_rate_limiter {
public:
    // Seconds of local Unix time.
    using clock_function = std::function<std::int64_t()>;

    // A limiter on the local clock (network offset not applied).
    gossip_rate_limiter();
    gossip_rate_limiter(const gossip_rate_limiter&) = delete;
    gossip_rate_limiter& operator=(const gossip_rate_limiter&) = delete;

    // Counts one request against the bucket of key and reports whether it is
    // over limit. A window starts with the first count after the previous
    // one has ended (now - start >= window_seconds); refused requests count
    // too, so a caller over the limit stays refused until its window ends.
    bool limited(const std::string& key, int limit, std::int64_t window_seconds);
    // The requests counted for key in its running window, without counting
    // one; 0 when its window has ended or it has none.
    int count_in_window(const std::string& key, std::int64_t window_seconds) const;

    // Replaces the clock (tests); an empty function restores the local clock.
    void set_clock(clock_function clock);
    // Forgets every bucket.
    void clear();
    // Keys in the table.
    std::size_t size() const;

    // The limiter every route uses.
    static gossip_rate_limiter& shared();

private:
    // Drops the buckets whose windows began earliest, down to
    // route_config::rate_table_keep_keys.
    void drop_oldest() REQUIRES(mutex_);

    struct bucket {
        std::int64_t window_start = 0;  // local seconds; 0 in a new bucket
        std::int32_t count = 0;         // requests counted in this window
    };

    mutable CMutex mutex_;
    clock_function clock_ GUARDED_BY(mutex_);                   // the time source
    std::map<std::string, bucket> buckets_ GUARDED_BY(mutex_);  // key: family prefix + source or item
};

// A limited family of peer-protocol requests: its key prefixes, its source
// limit and its refusal.
struct gossip_family {
    const char* source_prefix;  // "block-announce:source:"
    const char* item_prefix;    // "block-announce:hash:"; null when items are not counted
    int source_limit;           // per source and window
    const char* message;        // "Too many block announce requests."
};
extern const gossip_family peer_announce_family;
extern const gossip_family block_announce_family;
extern const gossip_family record_announce_family;
// Whole records submitted ("/api/records/submit"): each costs a signature
// check and a judgement against the ledger, as a fetched announce does, so
// a source gets the record announces' budget. Counted by source only.
extern const gossip_family record_submit_family;

// True for 127.0.0.0/8, "::1" and their IPv4-mapped IPv6 forms.
bool is_loopback_address(const std::string& address);

// Who sent a request. One answer for the local-client rule of the wallet
// routes, the rate limits and the key-failure counter, so that none of
// them can be told another client than the others.
struct request_client {
    // The socket's address; behind the trusted proxy, the client its
    // forwarding headers name; empty when the socket could not tell.
    std::string address;
    // The trusted proxy forwarded the request (its headers were read).
    bool forwarded = false;
    // A loopback socket and no forwarding header ("X-Forwarded-For",
    // "Forwarded" or "X-Real-IP", whatever it holds): a client on this
    // machine that no proxy stands in front of.
    bool local = false;
};
// The client of req. Forwarding headers are believed only from the address
// of trusted_proxy_address: in each header's chain the client is the
// rightmost node that is not the proxy (the proxy itself when every node
// is), and every header present must name the same one; when they do not,
// or the node named is no address, the client is "unknown client of " and
// the proxy's address, one bucket for all such requests. From any other
// socket the headers are not read and the socket's address is the client,
// but a loopback socket that carries one is not local: a proxy stands in
// front, and who is behind it is unknown.
request_client client_address(const request& req);
// The "trusted_proxy:" address of "settings.dat", blanks cut; empty (no
// proxy trusted) when the file or the line is missing.
std::string trusted_proxy_address();
// The source of a request: client_address; else (no address known)
// CPeerUrl::normalizePeerUrl of the URL the request names as its sender; else
// "unknown".
std::string gossip_rate_key(const request& req, const std::string& announcer_url);

// 503, application/json, {"status":"rate_limited","message":"..."}.
void rate_limited_reply(reply& rep, const std::string& message);

// The source check alone: counts the request against the family's source
// limit; when over, fills rep with the family's 503 and returns false.
bool admit_source(gossip_rate_limiter& limiter, const gossip_family& family, const request& req,
                  const std::string& announcer_url, reply& rep);

// The whole check of an announce route: counts the source, then (only when
// the source is within its limit) the item against the item limit; when
// either is over, fills rep with the family's 503 and returns false.
bool admit_announce(gossip_rate_limiter& limiter, const gossip_family& family, const request& req,
                    const std::string& announcer_url, const std::string& item, reply& rep);

}  // namespace server3
}  // namespace http
