// The one form of a peer's host, so that the peer registry holds servers
// rather than spellings. A server can be named in many ways that all reach
// it: the numeric IPv4 forms the C library reads ("127.1", "0x7f000001",
// "2130706433"), upper and lower case, a trailing dot, an IPv4-mapped IPv6
// literal, and, for this machine, "localhost", the names of its hosts file
// and every address of its interfaces. The registry stores a URL with its
// host in one form and compares URLs by the server they reach.
#pragma once

#include <string>
#include <string_view>

class CPeerHost {
public:
    // The host (as in a URL: an IPv6 literal in brackets) in its one form:
    // an IPv4 address in any form inet_aton reads, or IPv4-mapped in IPv6,
    // as a dotted quad; another IPv6 literal in brackets as inet_ntop writes
    // it; "localhost" and names under "localhost." as "127.0.0.1"; a name
    // the hosts file gives for an address of this machine as that address;
    // any other name in lower case without a trailing dot. Empty for a
    // bracketed text that is no IPv6 address.
    static std::string canonicalHost(std::string_view host);

    // The peer URL normal form (CPeerUrl::normalizePeerUrl) with its host in
    // the form above; empty when the URL has no normal form or the host none.
    static std::string canonicalUrl(std::string_view url);

    // The address a URL reaches, for counting the servers behind URLs: the
    // canonical host, except that every host of this machine
    // (CSelfAddress::isThisMachine) is "127.0.0.1", since the node's server
    // listens on all of them. Empty for a text that is no origin.
    static std::string addressOf(std::string_view url);

    // The same for a host as a URL writes it, or an IP address as a
    // connection reports it (IPv6 without brackets).
    static std::string addressOfHost(std::string_view host);

    // The scheme, address (above) and port of a URL, the scheme's default
    // port when it names none: one origin whatever path follows it and
    // however its host is spelt. Empty for a text that is no origin.
    static std::string originOf(std::string_view url);
};
