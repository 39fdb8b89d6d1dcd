// What a route gets to build its answer, and the shape of a group's route
// table. The dispatcher (request_handler) decides which route takes a
// request; a route then fills the whole reply.
#pragma once

#include <string>
#include <vector>

#include "http/server/reply.h"
#include "http/server/request.h"

class CBlockDB;

namespace http {
namespace server3 {

class gossip_rate_limiter;

// One request being answered.
struct route_call {
    const request& req;            // as the connection received it
    const std::string& path;       // the decoded path, then "?" and the query as sent (decode_request_target)
    reply& rep;                    // to be filled completely
    CBlockDB& db;                  // the block store
    gossip_rate_limiter& limiter;  // counts announces
};

// Builds the reply of one route.
using route_function = void (*)(const route_call& call);

// One entry of a group's table: the dispatcher's path text of the route
// (the first text when the route has two) and its function.
struct route_entry {
    const char* path;
    route_function handle;
};
using route_table = std::vector<route_entry>;

}  // namespace server3
}  // namespace http
