// The page every path that no route takes gets: a small HTML fragment with
// the node's public key (when it has a wallet), the network time and the
// request, kept for old clients. Its figures are constant zeros.
#pragma once

#include <string>

#include "http/server/reply.h"

namespace http {
namespace server3 {

// 200, text/html, the page for the decoded path. The path is written with
// "&", "<", ">", double and single quote as character references, so it
// cannot add markup to the page.
void legacy_page(reply& rep, const std::string& path);

// text with "&", "<", ">", '"' and "'" as character references.
std::string html_escape(const std::string& text);

}  // namespace server3
}  // namespace http
