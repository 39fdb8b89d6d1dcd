// The form in which the routes take a peer URL that a request names (the
// sender of an announcement, a peer to fetch from).
#pragma once

#include <string>
#include <string_view>

namespace http {
namespace server3 {

// The text with every trailing "/" removed.
std::string trim_trailing_slash(std::string_view text);
// trim_trailing_slash of the text when the result begins with "http://" or
// "https://" (case-sensitive), else empty. Blanks are not trimmed.
std::string normalize_peer_url(std::string_view text);

}  // namespace server3
}  // namespace http
