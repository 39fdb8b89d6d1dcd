// Whether a peer URL names this machine. The API server listens on every
// address of the machine, so a URL that reaches it through any of them -
// "localhost", a loopback or unspecified address, an address of one of its
// interfaces - is this node itself, not a peer: probing or gossiping to it
// would make the node talk to itself.
//
// A host written as a name is looked up in no resolver (the registry must
// never wait on one): only "localhost" and the names that this machine's
// hosts file gives for one of its own addresses are recognised, read from
// the file, which no resolver stands behind. Another name that happens to
// resolve here is not; the node's marker header (CPeerHttp) keeps such a
// request from acting as the operator all the same.
#pragma once

#include <string>
#include <string_view>

class CSelfAddress {
public:
    // True when host (as in a URL: an IPv6 literal in brackets) is
    // "localhost" or a name under "localhost." (which resolvers answer with
    // loopback), an IPv4 address in 127.0.0.0/8 or 0.0.0.0/8 in any form
    // the system's address parser takes ("127.1", "2130706433",
    // "0x7f.0.0.1"), "[::1]", "[::]" or an IPv4-mapped form of those, an
    // address of one of this machine's network interfaces, or a name the
    // hosts file gives for one of these (hostsFileAddress).
    static bool isThisMachine(std::string_view host);

    // "localhost" or a name under "localhost.", which the resolver always
    // gives a loopback address; `name` in lower case without a trailing dot.
    static bool isLocalhostName(const std::string& name);

    // The address that this machine's hosts file gives for the name (case
    // and a trailing dot ignored), when that address is one of this
    // machine's (above): IPv4 in dotted form, IPv6 in brackets as inet_ntop
    // writes it. Empty for any other name, and when the file cannot be read.
    // The file and the interfaces are read again once their last reading is
    // a second old.
    static std::string hostsFileAddress(std::string_view name);
    // The hosts file read by hostsFileAddress ("/etc/hosts"); tests name
    // their own. Empty restores the system's file.
    static void setHostsFile(const std::string& path);

    // True when url is an origin (CPeerUrl) whose host is this machine and
    // whose port (the scheme's default when it names none) is port.
    static bool isListeningUrl(std::string_view url, int port);
};
