/*
 * Carries out a NAT-PMP exchange over UDP. mapWithNativeNatPmp finds the gateway and then makes
 * two requests in turn, first for the external address and then for the mapping, each through
 * natPmpRequest on a socket of its own. The answers come back as raw bytes and are judged by
 * separate checking functions, which test the length before they read a field. Nothing is kept
 * between calls, so what a caller learns comes through the return values, the message and the
 * external address.
 */
#include "net/natpmp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

// The answer sizes and codes that the exchange accepts.
constexpr std::size_t kExternalAddressReplyBytes = 12;
// The last four of the 16 bytes hold the granted lifetime; the checks below need them present but
// do not read them.
constexpr std::size_t kMappingReplyBytes = 16;
constexpr std::uint8_t kReplyBit = 128;

// Closes a descriptor on every path.
struct socket_guard {
    int fd;
    ~socket_guard() {
        if (fd >= 0) close(fd);
    }
};

// Waits for one datagram until the deadline; the poll is repeated after a
// signal interrupts it.
bool receiveOne(int fd, int timeoutMs, natpmp::bytes& response) {
    using Clock = std::chrono::steady_clock;
    // One fixed deadline on the monotonic clock: signals that restart the loop do not lengthen the
    // wait, and setting the system time does not move it.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // A negative timeout would make poll wait without end, so it must not get that far. With
        // exactly 0 left, poll still picks up a datagram that is already queued.
        if (left < 0) return false;
        pollfd wait{fd, POLLIN, 0};
        const int ready = poll(&wait, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        // A longer datagram is cut to this size and its remainder is dropped by the kernel.
        std::uint8_t buffer[routerlimits::natpmp_max_reply_bytes];
        const ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
        if (got < 0 && errno == EINTR) continue;
        // An error here is the gateway's port refusing (an ICMP answer to a
        // connected socket): no NAT-PMP service there.
        if (got <= 0) return false;
        response.assign(buffer, buffer + got);
        return true;
    }
}

}  // namespace

namespace natpmp {

bytes externalAddressRequest() { return bytes{0, op_external_address}; }

bytes mappingRequest(std::uint16_t port, std::uint32_t lifetime) {
    // The zero fill already supplies version 0 and the reserved bytes 2 and 3. For port 8080 and
    // lifetime 3600, offsets 4 and 6 each get 31, 144 and offset 8 gets 0, 0, 14, 16.
    bytes request(12, 0);
    request[1] = op_map_tcp;
    writeUInt16(request, 4, port);
    writeUInt16(request, 6, port);
    writeUInt32(request, 8, lifetime);
    return request;
}

std::string natPmpResultMessage(std::uint16_t code) {
    switch (code) {
        case 0: return "success";
        case 1: return "unsupported NAT-PMP version";
        case 2: return "router refused automatic port mapping";
        case 3: return "network failure while mapping port";
        case 4: return "router ran out of mapping resources";
        case 5: return "router does not support NAT-PMP";
        default: return "router returned NAT-PMP error";
    }
}

bool natPmpRequest(const endpoint& to, const std::string& gateway, const bytes& request, bytes& response,
                   std::string& message) {
    // Cleared before anything can fail, so an answer from an earlier request is never taken for
    // this one's.
    response.clear();
    socket_guard sock{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (sock.fd < 0) {
        message = "unable to open NAT-PMP socket";
        return false;
    }
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(to.port);
    std::uint32_t address = 0;
    if (!routetable::parseIpv4(gateway, address)) {
        message = "router gateway address is invalid";
        return false;
    }
    // Stored without htonl, so parseIpv4 has to deliver the address in network byte order.
    target.sin_addr.s_addr = address;
    // Connected: the kernel drops datagrams from any other address or port.
    if (connect(sock.fd, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) != 0) {
        message = "unable to send NAT-PMP request";
        return false;
    }
    // The request is sent once and not repeated; a lost datagram ends as a missing answer after
    // reply_timeout_ms.
    const ssize_t sent = send(sock.fd, request.data(), request.size(), 0);
    if (sent < 0 || static_cast<std::size_t>(sent) != request.size()) {
        message = "unable to send NAT-PMP request";
        return false;
    }
    if (!receiveOne(sock.fd, to.reply_timeout_ms, response)) {
        response.clear();
        message = "router did not answer NAT-PMP";
        return false;
    }
    return true;
}

bool mapWithNativeNatPmp(const endpoint& to, std::int32_t port, std::int32_t lifetime, std::string& external_address,
                         std::string& message) {
    const std::string gateway = routetable::defaultGatewayAddress(to.gateway);
    if (gateway.empty()) {
        message = "router gateway not found";
        return false;
    }
    bytes response;
    // Failure to learn the address does not stop the mapping, so its text goes here and message is
    // left to the mapping request.
    std::string ignored;
    if (natPmpRequest(to, gateway, externalAddressRequest(), response, ignored)) {
        const std::string address = externalAddressFromAnswer(response);
        // An empty result leaves the caller's earlier address in place.
        if (!address.empty()) external_address = address;
    }
    // Keeps the low 16 bits, so the caller must have checked the range: 70000 would go out as
    // 4464.
    const std::uint16_t port16 = static_cast<std::uint16_t>(port);
    const std::uint32_t lifetime32 = static_cast<std::uint32_t>(lifetime);
    if (!natPmpRequest(to, gateway, mappingRequest(port16, lifetime32), response, message)) return false;
    return mappingAnswerConfirms(response, port16, lifetime32, message);
}

std::string externalAddressFromAnswer(const bytes& answer) {
    // The size test comes first because the index reads after it have no bounds check of their
    // own.
    if (answer.size() < kExternalAddressReplyBytes || answer[0] != 0 || answer[1] != kReplyBit + op_external_address ||
        readUInt16(answer, 2) != 0)
        return std::string();
    std::uint32_t networkOrder = 0;
    // The address follows the four-byte epoch at offset 4. It is already in network order, so the
    // bytes are copied unchanged; memcpy also avoids an unaligned read.
    std::memcpy(&networkOrder, answer.data() + 8, 4);
    return routetable::ipv4ToString(networkOrder);
}

bool mappingAnswerConfirms(const bytes& answer, std::uint16_t port, std::uint32_t lifetime, std::string& message) {
    if (answer.size() < kMappingReplyBytes || answer[0] != 0 || answer[1] != kReplyBit + op_map_tcp) {
        message = "router returned invalid NAT-PMP response";
        return false;
    }
    const std::uint16_t result = readUInt16(answer, 2);
    // The result code is judged before the port, so a refusal is reported with its own text and
    // not as a wrong port.
    if (result != 0) {
        message = natPmpResultMessage(result);
        return false;
    }
    // A removal's answer names external port 0 (RFC 6886, 3.4): that is
    // the gateway confirming it, not another port.
    const std::uint16_t mapped = readUInt16(answer, 10);
    // For port 8080 with lifetime 3600, an answer naming 8081 or 0 fails; with lifetime 0, both
    // 8080 and 0 pass.
    if (mapped != port && !(lifetime == 0 && mapped == 0)) {
        message = "router mapped a different public port";
        return false;
    }
    message = "mapped";
    return true;
}

std::uint16_t readUInt16(const bytes& data, std::size_t offset) {
    // The 0 for missing bytes looks like a real value, and as a result code it would mean success,
    // so callers check the answer's size beforehand.
    if (offset + 2 > data.size()) return 0;
    return static_cast<std::uint16_t>((data[offset] << 8) | data[offset + 1]);
}

std::uint32_t readUInt32(const bytes& data, std::size_t offset) {
    if (offset + 4 > data.size()) return 0;
    return (std::uint32_t(data[offset]) << 24) | (std::uint32_t(data[offset + 1]) << 16) |
           (std::uint32_t(data[offset + 2]) << 8) | std::uint32_t(data[offset + 3]);
}

void writeUInt16(bytes& data, std::size_t offset, std::uint16_t value) {
    if (data.size() < offset + 2) data.resize(offset + 2, 0);
    data[offset] = static_cast<std::uint8_t>(value >> 8);
    data[offset + 1] = static_cast<std::uint8_t>(value);
}

void writeUInt32(bytes& data, std::size_t offset, std::uint32_t value) {
    if (data.size() < offset + 4) data.resize(offset + 4, 0);
    // The shift runs 24, 16, 8, 0, which puts the highest byte first whatever the byte order of
    // the machine.
    for (int i = 0; i < 4; ++i) data[offset + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

}  // namespace natpmp
