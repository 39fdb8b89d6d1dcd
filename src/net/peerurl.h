// The normal form of peer URLs. Every URL that enters the peer registry,
// every target of a request to a peer and every comparison between peer URLs
// uses it; a request path such as "/api/status" is appended to it by plain
// concatenation.
#pragma once

#include <string>
#include <string_view>

class CPeerUrl {
public:
    // The text with every trailing "/" removed ("a//" -> "a").
    static std::string trimTrailingSlash(std::string_view text);

    // True when the text begins with "http://" or "https://" (case-sensitive).
    static bool looksLikePeerUrl(std::string_view text);

    // The text cut of leading and trailing blanks, tabs, carriage returns and
    // line feeds, then of its trailing slashes; the result when it looks like
    // a peer URL. Empty text when it does not, and when the trimmed text is
    // longer than peerlimits::max_peer_url_bytes or holds a byte at or below
    // 0x20, 0x7F, a double quote or a backslash: such a URL could put lines
    // into "peers.dat", members into a JSON body or bend a request target.
    static std::string normalizePeerUrl(std::string_view text);
};
