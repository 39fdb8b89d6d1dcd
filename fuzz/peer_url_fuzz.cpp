// Fuzz target for the peer URL reader: every URL that an announce, a peer's
// list or "peers.dat" hands the node goes through CPeerUrl. Whatever the
// text, a URL taken is an origin in normal form (taken again unchanged),
// within the length bound, without a byte that could start a query, a
// fragment, a user part or an escape, and its host, port and server are
// read back from it; a text that is no origin yields no host, port or
// server.
#include <string>

#include "fuzz/fuzz.h"
#include "net/peerlimits.h"
#include "net/peerurl.h"

namespace {

bool hasUnsafeByte(const std::string& url) {
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f || c == '%' || c == '?' || c == '#' || c == '@' || c == '\\') return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::text(data, size);

    const std::string trimmed = CPeerUrl::trimTrailingSlash(text);
    fuzz::check(trimmed.empty() || trimmed.back() != '/', "no trailing slash is left");
    fuzz::check(text.substr(0, trimmed.size()) == trimmed, "the trim cuts the end only");

    std::string host;
    int port = 0;
    if (!CPeerUrl::isOriginUrl(text)) {
        fuzz::check(!CPeerUrl::hostAndPort(text, host, port), "no host is read out of a text that is no origin");
        fuzz::check(CPeerUrl::serverOf(text).empty(), "no server is read out of a text that is no origin");
    }

    const std::string url = CPeerUrl::normalizePeerUrl(text);
    if (url.empty()) return 0;
    fuzz::check(url.size() <= peerlimits::max_peer_url_bytes, "the length bound holds");
    fuzz::check(CPeerUrl::looksLikePeerUrl(url) && CPeerUrl::isOriginUrl(url), "a URL taken is an origin");
    fuzz::check(CPeerUrl::normalizePeerUrl(url) == url, "the normal form is taken unchanged");
    fuzz::check(url.back() != '/', "a URL taken has no trailing slash");
    fuzz::check(!hasUnsafeByte(url), "no blank, control, escape, query, fragment or user byte");

    fuzz::check(CPeerUrl::hostAndPort(url, host, port), "a URL taken has a host and port");
    fuzz::check(!host.empty() && url.find(host) != std::string::npos, "the host is read out of the URL");
    fuzz::check(port >= 1 && port <= 65535, "the port is a TCP port");

    const std::string server = CPeerUrl::serverOf(url);
    fuzz::check(!server.empty() && url.compare(0, server.size(), server) == 0, "the server begins the URL");
    fuzz::check(CPeerUrl::normalizePeerUrl(server) == server, "the server is a URL in normal form");
    std::string serverHost;
    int serverPort = 0;
    fuzz::check(CPeerUrl::hostAndPort(server, serverHost, serverPort) && serverHost == host && serverPort == port,
                "the server reaches the URL's host and port");
    return 0;
}
