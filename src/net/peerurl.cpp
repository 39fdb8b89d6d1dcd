#include "net/peerurl.h"

#include "ledger/networkconfig.h"
#include "net/peerfetch.h"
#include "net/peerlimits.h"

namespace {

// Bytes that may not appear in a peer URL.
bool isRefusedByte(unsigned char c) { return c <= 0x20 || c == 0x7F || c == '"' || c == '\\'; }

}  // namespace

std::string CPeerUrl::trimTrailingSlash(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0 && text[end - 1] == '/') --end;
    return std::string(text.substr(0, end));
}

bool CPeerUrl::looksLikePeerUrl(std::string_view text) { return CPeerFetch::isHttpUrl(text); }

std::string CPeerUrl::normalizePeerUrl(std::string_view text) {
    const std::string trimmed = CNetworkConfig::trim(std::string(text));
    if (trimmed.size() > peerlimits::max_peer_url_bytes) return std::string();
    for (char c : trimmed)
        if (isRefusedByte(static_cast<unsigned char>(c))) return std::string();
    std::string url = trimTrailingSlash(trimmed);
    if (!looksLikePeerUrl(url)) return std::string();
    return url;
}
