/*
 * Takes peer URLs apart by hand with byte tests on string views and keeps no state. isOriginUrl is
 * the gate: it splits a text into scheme, authority and path and gives each piece to its own
 * helper. normalizePeerUrl cuts the text first and then asks that gate. hostAndPort and serverOf
 * also pass it before they split the URL again, which is why their own splitting has no error
 * handling and must stay in step with the gate.
 */
#include "net/peerurl.h"

#include "ledger/networkconfig.h"
#include "net/peerfetch.h"
#include "net/peerlimits.h"

namespace {

// Plain range tests do not depend on the locale, and a byte above 127, negative where char is
// signed, simply fails them.
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isHostByte(char c) { return isLetter(c) || isDigit(c) || c == '-' || c == '.'; }
bool isPathByte(char c) { return isLetter(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

// The length of "http://" or "https://" at the start, 0 when neither.
std::size_t schemeLength(std::string_view text) {
    // substr clamps its count, so a text shorter than the scheme compares unequal instead of
    // throwing.
    if (text.substr(0, 7) == "http://") return 7;
    if (text.substr(0, 8) == "https://") return 8;
    return 0;
}

bool isHost(std::string_view host) {
    if (host.empty()) return false;
    if (host.front() == '[') {
        // Four bytes is the shortest literal, "[::]".
        if (host.size() < 4 || host.back() != ']') return false;
        for (char c : host.substr(1, host.size() - 2))
            if (!isHexDigit(c) && c != ':' && c != '.') return false;
        return true;
    }
    if (!isLetter(host.front()) && !isDigit(host.front())) return false;
    for (char c : host)
        if (!isHostByte(c)) return false;
    return true;
}

// The end of the host in an authority: after an IPv6 literal's "]", else
// at the first ":" or the end.
std::size_t hostEnd(std::string_view authority) {
    // The colons inside a literal must not be taken for the port's: "[::1]:80" gives 5, the index
    // of the colon after "]". A missing "]" gives npos, which isAuthority refuses.
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        return close == std::string_view::npos ? std::string_view::npos : close + 1;
    }
    const std::size_t colon = authority.find(':');
    return colon == std::string_view::npos ? authority.size() : colon;
}

bool isPort(std::string_view port) {
    // At most five digits keeps value at 99999 or less, so the sum below cannot overflow before
    // the range is checked.
    if (port.empty() || port.size() > 5 || port.front() == '0') return false;
    long value = 0;
    for (char c : port) {
        if (!isDigit(c)) return false;
        value = value * 10 + (c - '0');
    }
    return value >= 1 && value <= 65535;
}

// host[:port]; the port's colon is the first one after an IPv6 literal.
bool isAuthority(std::string_view authority) {
    const std::size_t end = hostEnd(authority);
    if (end == std::string_view::npos) return false;
    // Matters after a literal: "[::1]x" ends its host at 5, where "x" stands instead of a colon.
    if (end < authority.size() && authority[end] != ':') return false;
    if (!isHost(authority.substr(0, end))) return false;
    // A bare colon does not count as "no port": "a:" goes on to isPort with an empty text and
    // fails.
    if (end == authority.size()) return true;
    return isPort(authority.substr(end + 1));
}

// "/" followed by segments of path bytes, none "." or "..". No "%" escape:
// a server decodes it, and what it decodes to ("?", "/", another "%") would
// make the node ask for a path or query that the URL does not show.
bool isPath(std::string_view path) {
    std::size_t segmentStart = 0;
    // Runs one step past the last byte so that the final segment is tested too: "/a/.." is refused
    // at i = 5. Empty segments pass, as in "/a//b".
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            const std::string_view segment = path.substr(segmentStart, i - segmentStart);
            if (segment == "." || segment == "..") return false;
            segmentStart = i + 1;
            continue;
        }
        if (!isPathByte(path[i])) return false;
    }
    return true;
}

}  // namespace

std::string CPeerUrl::trimTrailingSlash(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0 && text[end - 1] == '/') --end;
    return std::string(text.substr(0, end));
}

bool CPeerUrl::looksLikePeerUrl(std::string_view text) { return CPeerFetch::isHttpUrl(text); }

bool CPeerUrl::isOriginUrl(std::string_view text) {
    const std::size_t scheme = schemeLength(text);
    if (scheme == 0) return false;
    const std::string_view rest = text.substr(scheme);
    const std::size_t slash = rest.find('/');
    if (!isAuthority(rest.substr(0, slash))) return false;
    return slash == std::string_view::npos || isPath(rest.substr(slash));
}

std::string CPeerUrl::normalizePeerUrl(std::string_view text) {
    const std::string trimmed = CNetworkConfig::trim(std::string(text));
    if (trimmed.size() > peerlimits::max_peer_url_bytes) return std::string();
    std::string url = trimTrailingSlash(trimmed);
    if (!isOriginUrl(url)) return std::string();
    return url;
}

bool CPeerUrl::hostAndPort(std::string_view url, std::string& host, int& port) {
    // On false, host and port keep the caller's values.
    if (!isOriginUrl(url)) return false;
    const std::size_t scheme = schemeLength(url);
    // Without a path, find gives npos; npos - scheme is still larger than any remaining length, so
    // substr takes the rest.
    const std::string_view authority = url.substr(scheme, url.find('/', scheme) - scheme);
    const std::size_t end = hostEnd(authority);
    host = std::string(authority.substr(0, end));
    port = scheme == 7 ? 80 : 443;
    if (end < authority.size()) {
        port = 0;
        // isPort has already limited the text to digits and 65535, so neither a check nor an
        // overflow guard is needed.
        for (char c : authority.substr(end + 1)) port = port * 10 + (c - '0');
    }
    return true;
}

std::string CPeerUrl::serverOf(std::string_view url) {
    if (!isOriginUrl(url)) return std::string();
    const std::size_t scheme = schemeLength(url);
    // The search starts behind the scheme, whose own slashes would otherwise match; npos keeps the
    // whole URL.
    const std::size_t slash = url.find('/', scheme);
    return std::string(url.substr(0, slash));
}
