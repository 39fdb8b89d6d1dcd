// One header line of an HTTP request or reply.
#pragma once

#include <string>

namespace http {
namespace server3 {

struct header {
    std::string name;   // header name as received (case kept)
    std::string value;  // header value as received, without the one blank after the colon
};

}  // namespace server3
}  // namespace http
