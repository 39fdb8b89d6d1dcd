// Every address, port, bound and time-out of the router port mapping
// (NAT-PMP, UPnP IGD and the router tools), in one place, each with the
// reason for its value.
#pragma once

#include <cstddef>
#include <cstdint>

namespace routerlimits {

// --- Routing table -----------------------------------------------------------

// The kernel's IPv4 routing table on Linux.
constexpr const char* route_table_file = "/proc/net/route";
// The table is a few lines per route; a longer read is cut here.
constexpr std::size_t max_route_table_bytes = 1 << 20;

// --- NAT-PMP -----------------------------------------------------------------

// The port a NAT-PMP gateway listens on.
constexpr std::uint16_t natpmp_port = 5351;
// One answer is waited for this long; there is no retransmission, so a
// silent gateway costs two waits per attempt.
constexpr int natpmp_reply_timeout_ms = 2000;
// An answer is at most 16 bytes; a longer datagram is cut here.
constexpr std::size_t natpmp_max_reply_bytes = 64;

// --- UPnP IGD ----------------------------------------------------------------

// The SSDP multicast group and port that gateways listen on.
constexpr const char* ssdp_address = "239.255.255.250";
constexpr std::uint16_t ssdp_port = 1900;
// Listening ends this long after the last answer ("MX: 2" asks gateways to
// answer within 2 s) ...
constexpr int ssdp_quiet_ms = 2000;
// ... or this long after the search, however many devices keep answering ...
constexpr int ssdp_total_ms = 6000;
// ... or once this many description URLs were taken.
constexpr std::size_t ssdp_max_locations = 16;
// One search answer.
constexpr std::size_t ssdp_max_datagram_bytes = 4095;
// Description fetches and control requests: a gateway on the local network
// answers in well under these.
constexpr long upnp_connect_timeout_ms = 1500;
constexpr long upnp_total_timeout_ms = 3000;
// A device description is a few kilobytes; a longer answer is no answer.
constexpr std::size_t upnp_max_reply_bytes = 1 << 20;

// --- Router tools and renewal ------------------------------------------------

// A router tool that has not ended after this long is killed: it would hold
// the attempt and a stop that waits for it.
constexpr int tool_timeout_ms = 10000;
// The output of a tool that is kept; what it writes beyond is read and
// dropped, so that it never blocks on a full pipe.
constexpr std::size_t tool_max_output_bytes = 64 * 1024;
// The lease asked of the router when the caller's is too short to renew.
constexpr std::int32_t default_lease_seconds = 3600;
// Leases up to this are replaced with the default, and renewal never runs
// more often than this.
constexpr std::int32_t min_lease_seconds = 300;

}  // namespace routerlimits
