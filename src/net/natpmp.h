// NAT-PMP client (RFC 6886): asks the default gateway for its external
// address and for a mapping of the node's TCP port with a lifetime; a
// lifetime of 0 removes the mapping. Free functions without state of their
// own; every request uses its own socket.
//
// The socket is connected to the gateway, so the kernel hands over only
// datagrams from the gateway's address and port: an answer from any other
// sender is never read, as the RFC requires.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "net/routerlimits.h"
#include "net/routetable.h"

namespace natpmp {

using bytes = std::vector<std::uint8_t>;

// Where the requests go and how long an answer is waited for.
struct endpoint {
    routetable::source gateway;                      // the gateway, or where to find it
    std::uint16_t port = routerlimits::natpmp_port;  // 5351
    int reply_timeout_ms = routerlimits::natpmp_reply_timeout_ms;
};

// Operation codes; an answer's code is the request's plus 128.
constexpr std::uint8_t op_external_address = 0;
constexpr std::uint8_t op_map_tcp = 2;

// The 2-byte external address request: 00 00.
bytes externalAddressRequest();
// The 12-byte mapping request: version 0, op 2, reserved 0, the port as
// internal and suggested external port, the lifetime (0 removes).
bytes mappingRequest(std::uint16_t port, std::uint32_t lifetime);

// The text of a result code: 0 "success", 1 to 5 their texts, any other
// "router returned NAT-PMP error".
std::string natPmpResultMessage(std::uint16_t code);

// Sends request to gateway (dotted IPv4) at the endpoint's port and
// receives one answer of at most 64 bytes into response (cleared first).
// False with message set when the socket cannot be opened ("unable to open
// NAT-PMP socket"), the gateway is not a dotted IPv4 address ("router
// gateway address is invalid"), the request cannot be sent whole ("unable
// to send NAT-PMP request") or nothing arrives in time ("router did not
// answer NAT-PMP").
bool natPmpRequest(const endpoint& to, const std::string& gateway, const bytes& request, bytes& response,
                   std::string& message);

// The external address that an answer to the external address request
// reports (version 0, the request's code plus 128, result 0, at least 12
// bytes), as dotted text; empty for any other answer.
std::string externalAddressFromAnswer(const bytes& answer);

// Whether an answer to the mapping request of port with lifetime confirms
// it: at least 16 bytes, version 0, the request's code plus 128, result 0,
// and the same public port (or, for lifetime 0, public port 0). message
// says what it came to: "mapped", "router returned invalid NAT-PMP
// response", the result code's text or "router mapped a different public
// port".
bool mappingAnswerConfirms(const bytes& answer, std::uint16_t port, std::uint32_t lifetime, std::string& message);

// The whole exchange: the external address request (its outcome only fills
// external_address, when the gateway reports it), then the mapping request.
// True when the gateway mapped the port to the same public port (or, for
// lifetime 0, confirmed the removal with public port 0); message
// says what happened on every path ("mapped" on success, the texts of
// natPmpRequest, "router gateway not found", "router returned invalid
// NAT-PMP response", the result code's text, "router mapped a different
// public port").
bool mapWithNativeNatPmp(const endpoint& to, std::int32_t port, std::int32_t lifetime, std::string& external_address,
                         std::string& message);

// Big-endian reads from bytes at offset (0 when the bytes end first) and
// writes into bytes at offset (grown when needed).
std::uint16_t readUInt16(const bytes& data, std::size_t offset);
std::uint32_t readUInt32(const bytes& data, std::size_t offset);
void writeUInt16(bytes& data, std::size_t offset, std::uint16_t value);
void writeUInt32(bytes& data, std::size_t offset, std::uint32_t value);

}  // namespace natpmp
