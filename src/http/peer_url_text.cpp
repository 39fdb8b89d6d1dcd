#include "http/peer_url_text.h"

#include "net/peerfetch.h"
#include "net/peerurl.h"

namespace http {
namespace server3 {

std::string trim_trailing_slash(std::string_view text) { return CPeerUrl::trimTrailingSlash(text); }

std::string normalize_peer_url(std::string_view text) {
    std::string url = trim_trailing_slash(text);
    return CPeerFetch::isHttpUrl(url) ? url : std::string();
}

}  // namespace server3
}  // namespace http
