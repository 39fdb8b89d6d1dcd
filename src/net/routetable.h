// The default IPv4 gateway of this host, which the router port mapping asks
// for a mapping (NAT-PMP) and uses to find the node's own local address
// (UPnP). On Linux it comes from the kernel's routing table
// ("/proc/net/route"): the first route that is up, has a gateway and is the
// default route (destination and mask 0.0.0.0).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "net/routerlimits.h"

namespace routetable {

// Where the gateway comes from: a given address (tests, a gateway on
// loopback) or the routing table file.
struct source {
    std::string gateway;  // dotted IPv4; empty: read route_file
    std::string route_file = routerlimits::route_table_file;
};

// The gateway of the first up IPv4 default route with a gateway in text of
// "/proc/net/route" form (a header line, then one route per line with the
// interface, destination, gateway, flags, ..., mask columns, addresses as 8
// hex digits of the address in this host's byte order). Empty when no line
// qualifies or a line of a qualifying kind cannot be read.
std::string parseDefaultGateway(std::string_view table);

// The gateway of `from`: its given address, else parseDefaultGateway of its
// route file; empty when the file cannot be read or holds no default route.
std::string defaultGatewayAddress(const source& from = source());

// Dotted text of an IPv4 address held in network order; empty when it
// cannot be formatted.
std::string ipv4ToString(std::uint32_t networkOrder);

// The address in network order of dotted IPv4 text; false for any other text.
bool parseIpv4(const std::string& text, std::uint32_t& networkOrder);

}  // namespace routetable
