// The normal form of peer URLs. Every URL that enters the peer registry,
// every target of a request to a peer and every comparison between peer URLs
// uses it, in the network layer and in the API routes alike; a request path
// such as "/api/status" is appended to it by plain concatenation.
//
// A peer URL names an origin and nothing else: the scheme "http" or "https",
// a host, an optional port and an optional path, without a query, a fragment
// or a user part. So a URL taken from an announce, a peer's list or
// "peers.dat" can only ever make the node ask for its own API paths under
// that origin, never for another path or query of the peer's server, and
// never with credentials.
#pragma once

#include <string>
#include <string_view>

class CPeerUrl {
public:
    // The text with every trailing "/" removed ("a//" -> "a"). The one trim
    // of trailing slashes of the node (peer URLs, the advertised URL, the
    // configured default peer).
    static std::string trimTrailingSlash(std::string_view text);

    // True when the text begins with "http://" or "https://" (case-sensitive).
    static bool looksLikePeerUrl(std::string_view text);

    // True when the text is an origin as above: "http://" or "https://"; a
    // host (letters, digits, "-" and "." with a letter or digit first, or an
    // IPv6 literal in brackets); optionally ":" and a port of 1 to 65535
    // without leading zeros; optionally a path of "/" and the letters,
    // digits, "-", ".", "_" and "~", whose segments are never "." or "..".
    // A "%", "?", "#", "@", blank or control byte anywhere makes it false.
    static bool isOriginUrl(std::string_view text);

    // The text cut of leading and trailing blanks, tabs, carriage returns and
    // line feeds, then of its trailing slashes; the result when it is an
    // origin (isOriginUrl) of at most peerlimits::max_peer_url_bytes bytes
    // (counted before the slashes are cut). Empty text otherwise.
    static std::string normalizePeerUrl(std::string_view text);

    // The host of an origin URL as written (an IPv6 literal with its
    // brackets) and its port, the scheme's default (80 or 443) when it
    // names none. False for a text that is not an origin.
    static bool hostAndPort(std::string_view url, std::string& host, int& port);

    // The scheme, host and port of a normal-form URL, without its path
    // ("http://a:1/x" -> "http://a:1"): the server a request reaches, for
    // bounds kept per server. Empty for a text that is not an origin.
    static std::string serverOf(std::string_view url);
};
