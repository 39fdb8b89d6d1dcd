// What the server calls for each complete request: it reads the request and
// fills the reply. Start-up passes the request handler's handle_request; tests
// pass their own. It may be entered by several worker threads at once.
#pragma once

#include <functional>

#include "http/server/reply.h"
#include "http/server/request.h"

namespace http {
namespace server3 {

using request_handler_function = std::function<void(const request&, reply&)>;

}  // namespace server3
}  // namespace http
