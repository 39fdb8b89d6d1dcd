// Turns one parsed request into one reply: splits the request target at its
// first "?" and decodes the path on its own (decode_request_target; a path
// that decodes to a "?", "#" or control byte is refused), walks the ordered
// route table and lets the first route that matches build the whole reply;
// a path that no route takes gets the legacy page. The routes that act as
// the node's operator (signing, spending, accounts, admin commands, jobs,
// the chain reset) answer a request that a node made itself with 403
// before they run (refuse_node_request).
//
// The table lists every route of the node API in dispatch order, with its
// match rule; the functions come from the route groups' tables (blocks,
// records, handoff, ...). A listed route whose group is not part of this
// build falls to the legacy page, as unknown paths do.
//
// The handler keeps no state of its own; what routes share across requests
// (rate table, gossip queue, store) is process-wide, and every part of it
// keeps its own lock, so the server may call handle_request from several
// threads at once.
#pragma once

#include <string>
#include <vector>

#include "http/server/reply.h"
#include "http/server/request.h"
#include "http/api/route.h"

namespace http {
namespace server3 {

class request_handler {
public:
    // How a route's path text is compared with the decoded path.
    enum class match_kind {
        exact,           // the path equals the text
        exact_or_query,  // equals it, or begins with it followed by "?"
        query_or_post,   // begins with text + "?" (any method), or a POST of exactly the text
        post,            // a POST of exactly the text
        prefix,          // begins with the text
    };

    // One line of the dispatch table.
    struct dispatch_entry {
        std::vector<std::string> paths;     // one or two texts; either matches
        match_kind match;                   // how they are compared
        std::vector<std::string> excluded;  // prefixes that this route leaves to later ones
        route_function handle;              // null: not built here, the legacy page answers
    };

    // Keeps doc_root (never read: the handler serves no files).
    explicit request_handler(const std::string& doc_root);
    request_handler(const request_handler&) = delete;
    request_handler& operator=(const request_handler&) = delete;

    // Fills rep completely for any request: the stock 400 when the target
    // cannot be decoded or its decoded path holds a "?", "#" or control
    // byte, otherwise the answer of the first matching route, or the legacy
    // page.
    void handle_request(const request& req, reply& rep);

    // Percent and plus decoding of one piece of a request target
    // (form_url_decode); false on a malformed escape.
    static bool url_decode(const std::string& in, std::string& out);

    // The dispatch table, in order.
    static const std::vector<dispatch_entry>& routes();

    // The first route that takes a request with this method and decoded
    // path; null when none does.
    static const dispatch_entry* find_route(const std::string& method, const std::string& path);

private:
    std::string document_root_;  // as given; kept and never read
};

}  // namespace server3
}  // namespace http
