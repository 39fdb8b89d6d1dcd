#include "net/routetable.h"

#include <arpa/inet.h>

#include <fstream>
#include <vector>

#include "ledger/textutil.h"
#include "net/routerlimits.h"

namespace {

// Route flags of the kernel's table.
constexpr unsigned long kRouteUp = 0x1;
constexpr unsigned long kRouteGateway = 0x2;

// The columns of one table line, split at blanks and tabs.
std::vector<std::string_view> columns(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
        std::size_t end = at;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
        if (end > at) out.push_back(line.substr(at, end - at));
        at = end;
    }
    return out;
}

// Eight hex digits (the kernel writes them with "%08X") as a number.
bool readHex32(std::string_view text, std::uint32_t& value) {
    if (text.empty() || text.size() > 8 || !textutil::isHexText(text)) return false;
    value = 0;
    for (char c : text) value = value * 16 + static_cast<std::uint32_t>(textutil::hexDigitValue(c));
    return true;
}

}  // namespace

namespace routetable {

std::string parseDefaultGateway(std::string_view table) {
    bool header = true;
    std::size_t at = 0;
    while (at < table.size()) {
        std::size_t end = table.find('\n', at);
        if (end == std::string_view::npos) end = table.size();
        const std::string_view line = table.substr(at, end - at);
        at = end + 1;
        if (header) {
            header = false;
            continue;
        }
        const std::vector<std::string_view> cols = columns(line);
        if (cols.size() < 8) continue;
        std::uint32_t destination = 0, gateway = 0, flags = 0, mask = 0;
        if (!readHex32(cols[1], destination) || !readHex32(cols[2], gateway) || !readHex32(cols[3], flags) ||
            !readHex32(cols[7], mask))
            continue;
        if ((flags & kRouteUp) == 0 || (flags & kRouteGateway) == 0) continue;
        if (destination != 0 || mask != 0 || gateway == 0) continue;
        // The kernel prints the address as the number its four network-order
        // bytes make in this host's byte order, so that number in memory is
        // the address in network order.
        return ipv4ToString(gateway);
    }
    return std::string();
}

std::string defaultGatewayAddress(const source& from) {
    if (!from.gateway.empty()) return from.gateway;
    std::ifstream in(from.route_file, std::ios::binary);
    if (!in) return std::string();
    std::string text(routerlimits::max_route_table_bytes, '\0');
    in.read(&text[0], static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return parseDefaultGateway(text);
}

std::string ipv4ToString(std::uint32_t networkOrder) {
    in_addr address{};
    address.s_addr = networkOrder;
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &address, text, sizeof(text)) == nullptr) return std::string();
    return text;
}

bool parseIpv4(const std::string& text, std::uint32_t& networkOrder) {
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) != 1) return false;
    networkOrder = address.s_addr;
    return true;
}

}  // namespace routetable
