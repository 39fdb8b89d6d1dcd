// The admin page served at "/admin": one self-contained HTML document with
// its own style and script. It shows the node's state from three answers
// ("/api/exchange/status", "/api/network/users", "/api/peers"), refreshed
// every 5 s without the browser cache, and runs admin commands through a
// POST to "/api/admin/command".
//
// The page shows texts that peers chose (peer URLs, names), and the
// answers carry no security headers, so it keeps to itself: a
// Content-Security-Policy meta element admits only its own inline script
// and style (by their SHA-256 hashes) and requests to its own origin; it
// shows nothing inside a frame (a framed page could be clicked into running
// commands); it requests only paths of its own origin; every value from an
// answer is inserted as text; the key stays in its password field (never in
// web storage, cookies or a URL) and travels only in the POST body.
#pragma once

#include <string>

namespace http {
namespace server3 {

// The page, built once (the policy's hashes are computed from the script
// and style it holds).
const std::string& admin_page_html();

}  // namespace server3
}  // namespace http
