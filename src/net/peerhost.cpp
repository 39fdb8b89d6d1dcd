#include "net/peerhost.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "ledger/textutil.h"
#include "net/peerurl.h"
#include "net/selfaddress.h"

namespace {

std::string dotted(const in_addr& address) {
    char text[INET_ADDRSTRLEN] = {};
    return inet_ntop(AF_INET, &address, text, sizeof text) != nullptr ? std::string(text) : std::string();
}

// The length of the scheme of an origin URL ("http://" or "https://").
std::size_t schemeLength(std::string_view url) { return url.substr(0, 8) == "https://" ? 8 : 7; }

}  // namespace

std::string CPeerHost::canonicalHost(std::string_view host) {
    std::string name = textutil::lowercase(host);
    if (!name.empty() && name.front() == '[') {
        if (name.size() < 2 || name.back() != ']') return std::string();
        in6_addr v6{};
        if (inet_pton(AF_INET6, name.substr(1, name.size() - 2).c_str(), &v6) != 1) return std::string();
        if (IN6_IS_ADDR_V4MAPPED(&v6)) {
            in_addr v4{};
            std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
            return dotted(v4);
        }
        char text[INET6_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET6, &v6, text, sizeof text) == nullptr) return std::string();
        return "[" + std::string(text) + "]";
    }
    // Done before the numeric and name checks, so that "localhost." is recognised just as
    // "localhost" is.
    if (!name.empty() && name.back() == '.') name.pop_back();
    in_addr v4{};
    // inet_aton, unlike inet_pton, takes the short and numeric forms that a
    // request's resolver takes as well.
    if (inet_aton(name.c_str(), &v4) != 0) return dotted(v4);
    if (CSelfAddress::isLocalhostName(name)) return "127.0.0.1";
    const std::string listed = CSelfAddress::hostsFileAddress(name);
    // The listed address takes the same steps as one written in the URL, so both end in the same
    // spelling.
    if (!listed.empty()) return canonicalHost(listed);
    return name;
}

std::string CPeerHost::canonicalUrl(std::string_view url) {
    const std::string normal = CPeerUrl::normalizePeerUrl(url);
    std::string host;
    int port = 0;
    if (normal.empty() || !CPeerUrl::hostAndPort(normal, host, port)) return std::string();
    const std::string canonical = canonicalHost(host);
    if (canonical.empty()) return std::string();
    const std::size_t scheme = schemeLength(normal);
    // Still a normal form: the host forms above are all hosts of one.
    return CPeerUrl::normalizePeerUrl(normal.substr(0, scheme) + canonical + normal.substr(scheme + host.size()));
}

std::string CPeerHost::addressOf(std::string_view url) {
    std::string host;
    int port = 0;
    if (!CPeerUrl::hostAndPort(url, host, port)) return std::string();
    return addressOfHost(host);
}

std::string CPeerHost::addressOfHost(std::string_view host) {
    std::string written(host);
    if (written.empty()) return std::string();
    // canonicalHost reads only bracketed text as IPv6, so a bare "::1" from a connection becomes
    // "[::1]" first.
    if (written.find(':') != std::string::npos && written.front() != '[') written = "[" + written + "]";
    // Must come before canonicalHost, which would return an interface address unchanged and make
    // this machine count as several servers.
    if (CSelfAddress::isThisMachine(written)) return "127.0.0.1";
    return canonicalHost(written);
}

std::string CPeerHost::originOf(std::string_view url) {
    std::string host;
    int port = 0;
    if (!CPeerUrl::hostAndPort(url, host, port)) return std::string();
    const std::string address = addressOf(url);
    if (address.empty()) return std::string();
    return std::string(url.substr(0, schemeLength(url))) + address + ":" + std::to_string(port);
}
