// UPnP Internet Gateway Device client: finds gateways by an SSDP search,
// reads a gateway's device description for a WAN connection service and
// its control URL, and sends that control point the SOAP 1.1 requests
// AddPortMapping, GetExternalIPAddress and DeletePortMapping. Free
// functions without state of their own.
//
// Everything a gateway says comes from the local network and is trusted no
// further than needed: a search answer's LOCATION is taken only when it is
// an "http://" URL on the very address that answered; descriptions and
// control requests go over plain http only, never follow a redirect and
// keep to the control URL's host being the description's; the search ends
// after a bounded time and number of locations.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ledger/textutil.h"
#include "net/routerlimits.h"
#include "net/routetable.h"

namespace upnp {

// Where the search goes, how long it listens and where the default gateway
// comes from (for the node's local address when the control URL gives none).
struct search {
    std::string ssdp_address = routerlimits::ssdp_address;  // 239.255.255.250
    std::uint16_t ssdp_port = routerlimits::ssdp_port;      // 1900
    int quiet_ms = routerlimits::ssdp_quiet_ms;             // listening ends this long after the last answer
    int total_ms = routerlimits::ssdp_total_ms;             // and this long after the search in all
    std::size_t max_locations = routerlimits::ssdp_max_locations;
    routetable::source gateway;
};

// A parsed URL.
struct UrlParts {
    std::string scheme;     // text before "://"
    std::string host;       // host part of the authority
    std::int32_t port = 0;  // 443 for "https" and 80 otherwise when none is written
    std::string path;       // from the first "/" after the authority; "/" when none
};

// The three search targets, sent in turn.
extern const char* const kSearchTargets[3];
// The service types looked for in a description, most preferred first.
extern const char* const kServiceTypes[3];

// The SSDP search datagram for one target ("M-SEARCH * HTTP/1.1", HOST,
// MAN, "MX: 2", ST; CRLF after each line and one more at the end).
std::string ssdpSearchRequest(const std::string& target);

// The distinct description URLs that gateways announced, in arrival order.
// Empty when the socket cannot be opened or nobody answers. Listening stops
// quiet_ms after the last answer, total_ms after the search, once
// max_locations were taken, or when keepGoing is cleared.
std::vector<std::string> discoverUpnpLocations(const search& how, const std::atomic<bool>* keepGoing = nullptr);

// True when answer's LOCATION may be fetched: an "http://" URL whose host is
// sender, the dotted address that sent the answer.
bool locationFromSender(const std::string& location, const std::string& sender);

// One GET of url into body (cleared first); true for a status 200 to 299.
bool httpGet(const std::string& url, std::string& body);

// The rest of the first line (lines split at line feed) whose lower-case
// form begins with the lower-case name and ":", trimmed; empty when none.
std::string headerValue(const std::string& response, const std::string& name);

// textutil::lowercase (ASCII letters only, whatever the locale), under the
// name the router code reads it by.
inline std::string lowerString(const std::string& text) { return textutil::lowercase(text); }

// The most preferred service type in description that has a "<service"
// element with a controlURL: service_type set to it, control_url to that
// URL resolved against location. False when no type qualifies.
bool findUpnpService(const std::string& location, const std::string& description, std::string& service_type,
                     std::string& control_url);

// The text of the first element whose name begins with tag (the name found
// in any letter case, the text as received, trimmed); empty when missing.
std::string xmlTagValue(const std::string& xml, const std::string& tag);

// reference resolved against base (an "http://" or "https://" reference
// unchanged); empty when base does not parse.
std::string absoluteUrl(const std::string& base, const std::string& reference);

// Splits url into parts; false without "://", an empty scheme or host, or a
// port that is not above 0.
bool parseUrl(const std::string& url, UrlParts& parts);

// This host's own address on the route toward host (dotted IPv4) and port,
// found by connecting a UDP socket without sending; empty on any failure.
std::string localAddressForRemote(const std::string& host, std::int32_t port);

// The SOAP 1.1 envelope around one action of service_type.
std::string soapEnvelope(const std::string& service_type, const std::string& action, const std::string& arguments);

// The arguments of the three actions.
std::string addPortMappingArguments(const std::string& local_address, std::int32_t port, std::int32_t lease);
std::string deletePortMappingArguments(std::int32_t port);

// One POST of body to control_url with the SOAP content type and action
// headers; response (cleared first) holds the answer. True for a status
// 200 to 299; a SOAP fault (status 500) is a failure.
bool httpSoapPost(const std::string& control_url, const std::string& service_type, const std::string& action,
                  const std::string& body, std::string& response);

// The control requests; true when the gateway accepted them.
bool addUpnpMapping(const std::string& control_url, const std::string& service_type, const std::string& local_address,
                    std::int32_t port, std::int32_t lease);
// external_address set only on success with a non-empty address.
bool getUpnpExternalAddress(const std::string& control_url, const std::string& service_type,
                            std::string& external_address);
void deleteUpnpMapping(const std::string& control_url, const std::string& service_type, std::int32_t port);

// The mapping over every gateway found, in order: true, message "mapped"
// and external_address filled when the gateway gives it, at the first that
// maps the port. Otherwise false with "router did not answer UPnP
// discovery", "local network address not found", "router refused UPnP port
// mapping" (some gateway offered mapping) or "router does not expose UPnP
// port mapping".
bool mapWithNativeUpnp(const search& how, std::int32_t port, std::int32_t lease, std::string& external_address,
                       std::string& message, const std::atomic<bool>* keepGoing = nullptr);

// Removes the mapping of port on every gateway found that offers a service.
void clearNativeUpnpMapping(const search& how, std::int32_t port);

}  // namespace upnp
