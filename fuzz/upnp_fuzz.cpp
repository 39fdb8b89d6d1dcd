// Fuzz target for what a UPnP gateway sends: the search answer's headers,
// the device description and the SOAP answers. The input's first line is
// a reference or tag, the rest the gateway's text. A service found must be
// one of the types looked for, with a control URL that parses; a URL made
// from a relative reference stays on the description's host.
#include <string>

#include "fuzz/fuzz.h"
#include "ledger/textutil.h"
#include "net/upnp.h"

namespace {

const std::string kLocation = "http://192.168.1.1:49152/description.xml";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view parameter, rest;
    fuzz::splitParameter(fuzz::text(data, size), parameter, rest);
    const std::string body(rest);
    const std::string reference(parameter);

    const std::string location = upnp::headerValue(body, "location");
    if (upnp::locationFromSender(location, "192.168.1.1")) {
        upnp::UrlParts parts;
        fuzz::check(upnp::parseUrl(location, parts) && parts.host == "192.168.1.1",
                    "a location taken is on the sender's address");
    }

    std::string serviceType, controlUrl;
    if (upnp::findUpnpService(kLocation, body, serviceType, controlUrl)) {
        bool known = false;
        for (const char* type : upnp::kServiceTypes) known = known || serviceType == type;
        fuzz::check(known, "a service found is of a type looked for");
        fuzz::check(!controlUrl.empty(), "a service found has a control URL");
    }

    upnp::xmlTagValue(body, "NewExternalIPAddress");
    upnp::xmlTagValue(body, reference.empty() ? "controlURL" : reference);

    const std::string absolute = upnp::absoluteUrl(kLocation, reference);
    if (!textutil::startsWith(reference, "http://") && !textutil::startsWith(reference, "https://")) {
        upnp::UrlParts parts;
        fuzz::check(upnp::parseUrl(absolute, parts) && parts.host == "192.168.1.1" && parts.port == 49152,
                    "a relative reference stays on the description's host");
    }
    upnp::UrlParts parts;
    if (upnp::parseUrl(body, parts))
        fuzz::check(!parts.scheme.empty() && !parts.host.empty() && parts.port > 0 && parts.port <= 65535,
                    "a parsed URL has a scheme, a host and a port");
    return 0;
}
