// One request received by the HTTP server: the request line and headers as the
// parser read them, the body as the connection collected it, and the address
// of the client it came from.
#pragma once

#include <string>
#include <vector>

#include "http/server/header.h"

namespace http {
namespace server3 {

struct request {
    std::string method;           // request method, as received (case kept)
    std::string uri;              // request target exactly as received, not decoded
    std::string body;             // message body, filled by the connection; empty otherwise
    int version_major = 0;        // major HTTP version
    int version_minor = 0;        // minor HTTP version
    std::vector<header> headers;  // headers in arrival order; a repeated name is a separate entry
    // The client's address as the socket gives it ("127.0.0.1", "::1", ...),
    // filled by the connection; empty when the socket could not tell.
    std::string remote_address;
};

}  // namespace server3
}  // namespace http
