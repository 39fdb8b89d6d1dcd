/*
 * Opens a TCP port on the local router by finding gateways over UDP multicast and then sending
 * them SOAP requests over HTTP. mapWithNativeUpnp and clearNativeUpnpMapping drive the whole path:
 * a search yields description URLs, readGateway turns each one into a service type and control
 * URL, and the request functions post to that URL. The service type chosen from the description
 * must travel with its control URL, because it goes into both the SOAP header and the body. No
 * gateway is remembered between calls, so removing a mapping searches again.
 */
#include "net/upnp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "ledger/textutil.h"
#include "net/peerhttp.h"

namespace {

using Clock = std::chrono::steady_clock;

// The keepGoing flag is looked at this often while the search listens.
constexpr int kListenStepMs = 100;

const char* const kEnvelopeNamespace = "http://schemas.xmlsoap.org/soap/envelope/";
const char* const kEncodingNamespace = "http://schemas.xmlsoap.org/soap/encoding/";

// Closes a descriptor on every path.
struct socket_guard {
    int fd;
    ~socket_guard() {
        if (fd >= 0) close(fd);
    }
};

// Built once at first use and shared by httpGet and httpSoapPost, so descriptions and control
// requests run under the same time and size limits.
const CPeerHttp::limits& routerLimits() {
    static const CPeerHttp::limits limits{routerlimits::upnp_connect_timeout_ms, routerlimits::upnp_total_timeout_ms,
                                          routerlimits::upnp_max_reply_bytes};
    return limits;
}

// Negative once the moment has passed. The cast cuts toward zero, so less than one millisecond
// left counts as 0 and ends the listening loop.
long millisecondsUntil(Clock::time_point when) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()).count());
}

// A gateway's service as its description names it.
struct gateway_service {
    std::string service_type;
    std::string control_url;
    upnp::UrlParts control;  // control_url parsed
};

// Fetches the description at location and chooses its service. offered is
// set when the description names one; the result is whether its control URL
// may be used: plain http on the description's own host, since a
// description could otherwise send the node's requests anywhere.
bool readGateway(const std::string& location, gateway_service& service, bool& offered) {
    std::string description;
    if (!upnp::httpGet(location, description)) return false;
    if (!upnp::findUpnpService(location, description, service.service_type, service.control_url)) return false;
    // Set before the control URL is checked, so a gateway whose URL is turned down still counts as
    // offering. It is not cleared here, which lets a caller gather the answer over several
    // locations.
    offered = true;
    upnp::UrlParts described;
    if (!upnp::parseUrl(service.control_url, service.control) || !upnp::parseUrl(location, described)) return false;
    return service.control.scheme == "http" && service.control.host == described.host;
}

}  // namespace

namespace upnp {

const char* const kSearchTargets[3] = {"urn:schemas-upnp-org:device:InternetGatewayDevice:1",
                                       "urn:schemas-upnp-org:service:WANIPConnection:1",
                                       "urn:schemas-upnp-org:service:WANPPPConnection:1"};

// The order is the preference: findUpnpService takes the first entry that has a usable element,
// wherever it stands in the description.
const char* const kServiceTypes[3] = {"urn:schemas-upnp-org:service:WANIPConnection:2",
                                      "urn:schemas-upnp-org:service:WANIPConnection:1",
                                      "urn:schemas-upnp-org:service:WANPPPConnection:1"};

std::string ssdpSearchRequest(const std::string& target) {
    return "M-SEARCH * HTTP/1.1\r\n"
           "HOST: 239.255.255.250:1900\r\n"
           "MAN: \"ssdp:discover\"\r\n"
           "MX: 2\r\n"
           "ST: " +
           target + "\r\n\r\n";
}

std::vector<std::string> discoverUpnpLocations(const search& how, const std::atomic<bool>* keepGoing) {
    std::vector<std::string> locations;
    std::uint32_t group = 0;
    // The parsed address goes into s_addr as it is, so parseIpv4 and ipv4ToString must both work
    // in network byte order.
    if (!routetable::parseIpv4(how.ssdp_address, group)) return locations;
    socket_guard sock{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (sock.fd < 0) return locations;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(how.ssdp_port);
    target.sin_addr.s_addr = group;
    for (const char* searchTarget : kSearchTargets) {
        const std::string request = ssdpSearchRequest(searchTarget);
        // A failed send leaves the other targets and the answers to come.
        (void)sendto(sock.fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&target),
                     sizeof(target));
    }
    // Both deadlines start after the sends. The total one stays fixed, while the quiet one moves
    // with each datagram; with no answer at all, the search ends at the earlier of the two.
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(how.total_ms);
    Clock::time_point quietEnd = Clock::now() + std::chrono::milliseconds(how.quiet_ms);
    while (locations.size() < how.max_locations) {
        if (keepGoing != nullptr && !keepGoing->load()) break;
        const long left = std::min(millisecondsUntil(end), millisecondsUntil(quietEnd));
        if (left <= 0) break;
        pollfd wait{sock.fd, POLLIN, 0};
        // Waits at most one step, so a cleared keepGoing is noticed within about 100 ms. With 250
        // ms left the waits are about 100, 100 and 50 ms.
        const int ready = poll(&wait, 1, static_cast<int>(std::min<long>(left, kListenStepMs)));
        if (ready < 0 && errno != EINTR) break;
        // Covers a timeout as well as an interrupted poll; both go back to the loop head, where
        // the flag and the deadlines are looked at again.
        if (ready <= 0) continue;
        char buffer[routerlimits::ssdp_max_datagram_bytes];
        sockaddr_in sender{};
        socklen_t senderSize = sizeof(sender);
        const ssize_t got =
            recvfrom(sock.fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&sender), &senderSize);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        // Moved before the answer is judged, so a datagram without a usable location also prolongs
        // the listening, though not past the total deadline.
        quietEnd = Clock::now() + std::chrono::milliseconds(how.quiet_ms);
        const std::string location = headerValue(std::string(buffer, static_cast<std::size_t>(got)), "location");
        if (location.empty() || !locationFromSender(location, routetable::ipv4ToString(sender.sin_addr.s_addr)))
            continue;
        // One gateway can answer several search targets with the same URL; keeping it once saves a
        // second round of requests and a place under max_locations.
        if (std::find(locations.begin(), locations.end(), location) == locations.end()) locations.push_back(location);
    }
    return locations;
}

bool locationFromSender(const std::string& location, const std::string& sender) {
    UrlParts parts;
    return textutil::startsWith(location, "http://") && parseUrl(location, parts) && !sender.empty() &&
           parts.host == sender;
}

bool httpGet(const std::string& url, std::string& body) {
    body.clear();
    // The null body pointer makes this a GET, where httpSoapPost passes a body.
    CPeerHttp::exchange_result reply = CPeerHttp::localExchange(url, nullptr, {}, routerLimits());
    body = std::move(reply.body);
    // An exchange that did not complete fails whatever its status; body then still holds what the
    // reply carried.
    return reply.completed && reply.status >= 200 && reply.status <= 299;
}

std::string headerValue(const std::string& response, const std::string& name) {
    const std::string wanted = lowerString(name) + ":";
    std::size_t at = 0;
    // A last line without a line feed is read too: end becomes the text's size, and the next start
    // lies beyond it, which ends the loop.
    while (at <= response.size()) {
        std::size_t end = response.find('\n', at);
        if (end == std::string::npos) end = response.size();
        const std::string line = response.substr(at, end - at);
        if (textutil::startsWith(lowerString(line), wanted))
            return std::string(textutil::trim(line.substr(wanted.size())));
        at = end + 1;
    }
    return std::string();
}

bool findUpnpService(const std::string& location, const std::string& description, std::string& service_type,
                     std::string& control_url) {
    // Used for searching only. It has the same length as description, so offsets found here cut
    // the original text, whose control URL may depend on letter case.
    const std::string lower = lowerString(description);
    for (const char* type : kServiceTypes) {
        const std::size_t at = lower.find(lowerString(type));
        if (at == std::string::npos) continue;
        // The nearest match backwards is normally the type's own <serviceType> tag, which shares
        // this prefix. The slice then runs from there to the end of the element, so controlURL is
        // found after the type, and one belonging to an earlier service is left out.
        const std::size_t open = lower.rfind("<service", at);
        const std::size_t close = lower.find("</service>", at);
        if (open == std::string::npos || close == std::string::npos) continue;
        const std::string control = xmlTagValue(description.substr(open, close - open), "controlURL");
        // Without a control URL the next type in the preference list gets its turn. Once a type
        // has one, the choice is final, even if the URL cannot be resolved.
        if (control.empty()) continue;
        service_type = type;
        control_url = absoluteUrl(location, control);
        return !control_url.empty();
    }
    return false;
}

std::string xmlTagValue(const std::string& xml, const std::string& tag) {
    const std::string lower = lowerString(xml);
    const std::string name = lowerString(tag);
    const std::size_t open = lower.find("<" + name);
    if (open == std::string::npos) return std::string();
    // Searching for the closing bracket, instead of expecting it right after the name, lets the
    // opening tag carry attributes.
    const std::size_t openEnd = lower.find('>', open + 1 + name.size());
    if (openEnd == std::string::npos) return std::string();
    const std::size_t close = lower.find("</" + name, openEnd + 1);
    if (close == std::string::npos) return std::string();
    if (lower.find('>', close + 2 + name.size()) == std::string::npos) return std::string();
    // Offsets come from the lower-case copy and the text from xml itself: "<controlURL> /Ctl
    // </controlURL>" gives "/Ctl".
    return std::string(textutil::trim(std::string_view(xml).substr(openEnd + 1, close - openEnd - 1)));
}

std::string absoluteUrl(const std::string& base, const std::string& reference) {
    // An https reference passes here unchanged; readGateway is what turns it down.
    if (textutil::startsWith(reference, "http://") || textutil::startsWith(reference, "https://")) return reference;
    UrlParts parts;
    if (!parseUrl(base, parts)) return std::string();
    std::string out = parts.scheme + "://" + parts.host;
    const bool defaultPort =
        (parts.scheme == "http" && parts.port == 80) || (parts.scheme == "https" && parts.port == 443);
    if (!defaultPort) out += ":" + std::to_string(parts.port);
    if (reference.empty()) return out + "/";
    if (reference[0] == '/') return out + reference;
    const std::size_t slash = parts.path.rfind('/');
    return out + (slash == std::string::npos ? std::string("/") : parts.path.substr(0, slash + 1)) + reference;
}

bool parseUrl(const std::string& url, UrlParts& parts) {
    const std::size_t mark = url.find("://");
    if (mark == std::string::npos) return false;
    // Clears what an earlier call left. Without "://" parts stays untouched, and a later failure
    // leaves it partly filled, so read it only after true.
    parts = UrlParts();
    parts.scheme = url.substr(0, mark);
    const std::size_t hostStart = mark + 3;
    const std::size_t slash = url.find('/', hostStart);
    const std::string authority =
        url.substr(hostStart, slash == std::string::npos ? std::string::npos : slash - hostStart);
    parts.path = slash == std::string::npos ? std::string("/") : url.substr(slash);
    parts.port = parts.scheme == "https" ? 443 : 80;
    const std::size_t colon = authority.rfind(':');
    if (colon != std::string::npos) {
        parts.host = authority.substr(0, colon);
        const std::int64_t port = textutil::parseLeadingDecimal(authority.substr(colon + 1));
        // Port 0 marks an unusable number, which the final check refuses: ":8080" gives 8080,
        // ":70000" gives 0 and so false.
        parts.port = port > 0 && port <= 65535 ? static_cast<std::int32_t>(port) : 0;
    } else {
        parts.host = authority;
    }
    return !parts.scheme.empty() && !parts.host.empty() && parts.port > 0;
}

std::string localAddressForRemote(const std::string& host, std::int32_t port) {
    std::uint32_t address = 0;
    // The range is checked before the cast to 16 bits, which would otherwise turn 65536 into 0.
    if (!routetable::parseIpv4(host, address) || port < 0 || port > 65535) return std::string();
    socket_guard sock{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (sock.fd < 0) return std::string();
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<std::uint16_t>(port));
    remote.sin_addr.s_addr = address;
    // On a datagram socket this only fixes the peer and lets the kernel choose route and source
    // address; getsockname then reads that choice. The remote need not listen on the port.
    if (connect(sock.fd, reinterpret_cast<const sockaddr*>(&remote), sizeof(remote)) != 0) return std::string();
    sockaddr_in own{};
    socklen_t ownSize = sizeof(own);
    if (getsockname(sock.fd, reinterpret_cast<sockaddr*>(&own), &ownSize) != 0) return std::string();
    return routetable::ipv4ToString(own.sin_addr.s_addr);
}

// The arguments are inserted as finished XML elements; an empty string gives an action without
// arguments, as GetExternalIPAddress uses.
std::string soapEnvelope(const std::string& service_type, const std::string& action, const std::string& arguments) {
    return std::string("<?xml version=\"1.0\"?>") + "<s:Envelope xmlns:s=\"" + kEnvelopeNamespace + "\" " +
           "s:encodingStyle=\"" + kEncodingNamespace + "\">" + "<s:Body>" + "<u:" + action + " xmlns:u=\"" +
           service_type + "\">" + arguments + "</u:" + action + ">" + "</s:Body>" + "</s:Envelope>";
}

// The port is the same outside and inside, so the node is reached from outside under the port it
// listens on. The empty remote host admits connections from any address.
std::string addPortMappingArguments(const std::string& local_address, std::int32_t port, std::int32_t lease) {
    const std::string p = std::to_string(port);
    return "<NewRemoteHost></NewRemoteHost><NewExternalPort>" + p +
           "</NewExternalPort><NewProtocol>TCP</NewProtocol><NewInternalPort>" + p +
           "</NewInternalPort><NewInternalClient>" + local_address +
           "</NewInternalClient><NewEnabled>1</NewEnabled>"
           "<NewPortMappingDescription>Varnel</NewPortMappingDescription><NewLeaseDuration>" +
           std::to_string(lease) + "</NewLeaseDuration>";
}

// Remote host, external port and protocol identify a mapping, so these three must match what
// addPortMappingArguments sends.
std::string deletePortMappingArguments(std::int32_t port) {
    return "<NewRemoteHost></NewRemoteHost><NewExternalPort>" + std::to_string(port) +
           "</NewExternalPort><NewProtocol>TCP</NewProtocol>";
}

bool httpSoapPost(const std::string& control_url, const std::string& service_type, const std::string& action,
                  const std::string& body, std::string& response) {
    response.clear();
    const std::vector<std::string> headers = {"Content-Type: text/xml; charset=\"utf-8\"",
                                              "SOAPAction: \"" + service_type + "#" + action + "\""};
    CPeerHttp::exchange_result reply = CPeerHttp::localExchange(control_url, &body, headers, routerLimits());
    response = std::move(reply.body);
    return reply.completed && reply.status >= 200 && reply.status <= 299;
}

bool addUpnpMapping(const std::string& control_url, const std::string& service_type, const std::string& local_address,
                    std::int32_t port, std::int32_t lease) {
    std::string response;
    return httpSoapPost(
        control_url, service_type, "AddPortMapping",
        soapEnvelope(service_type, "AddPortMapping", addPortMappingArguments(local_address, port, lease)), response);
}

bool getUpnpExternalAddress(const std::string& control_url, const std::string& service_type,
                            std::string& external_address) {
    std::string response;
    if (!httpSoapPost(control_url, service_type, "GetExternalIPAddress",
                      soapEnvelope(service_type, "GetExternalIPAddress", ""), response))
        return false;
    external_address = xmlTagValue(response, "NewExternalIPAddress");
    return !external_address.empty();
}

void deleteUpnpMapping(const std::string& control_url, const std::string& service_type, std::int32_t port) {
    std::string response;
    httpSoapPost(control_url, service_type, "DeletePortMapping",
                 soapEnvelope(service_type, "DeletePortMapping", deletePortMappingArguments(port)), response);
}

bool mapWithNativeUpnp(const search& how, std::int32_t port, std::int32_t lease, std::string& external_address,
                       std::string& message, const std::atomic<bool>* keepGoing) {
    const std::vector<std::string> locations = discoverUpnpLocations(how, keepGoing);
    if (locations.empty()) {
        message = "router did not answer UPnP discovery";
        return false;
    }
    // Gathered over all locations, to tell a refusal from the absence of any mapping service in
    // the closing message.
    bool offered = false;
    for (const std::string& location : locations) {
        if (keepGoing != nullptr && !keepGoing->load()) break;
        gateway_service service;
        if (!readGateway(location, service, offered)) continue;
        std::string local = localAddressForRemote(service.control.host, service.control.port);
        if (local.empty()) {
            const std::string gateway = routetable::defaultGatewayAddress(how.gateway);
            // The port only completes the address for the route lookup; nothing is sent to the
            // gateway here.
            if (!gateway.empty()) local = localAddressForRemote(gateway, routerlimits::ssdp_port);
        }
        if (local.empty()) {
            message = "local network address not found";
            return false;
        }
        // A refusal moves on to the next gateway; only the first that accepts is used.
        if (!addUpnpMapping(service.control_url, service.service_type, local, port, lease)) continue;
        std::string address;
        // The mapping counts even when the gateway gives no address. Reading into a local first
        // leaves the caller's external_address as it was in that case.
        if (getUpnpExternalAddress(service.control_url, service.service_type, address)) external_address = address;
        message = "mapped";
        return true;
    }
    message = offered ? "router refused UPnP port mapping" : "router does not expose UPnP port mapping";
    return false;
}

void clearNativeUpnpMapping(const search& how, std::int32_t port) {
    // The search gets no keepGoing flag, so only its deadlines and max_locations bound it. Every
    // usable gateway is asked, since nothing records which one took the mapping.
    for (const std::string& location : discoverUpnpLocations(how)) {
        gateway_service service;
        bool offered = false;
        if (readGateway(location, service, offered)) deleteUpnpMapping(service.control_url, service.service_type, port);
    }
}

}  // namespace upnp
