/*
 * Answers a request by decoding its target, finding the first row of an ordered table that fits
 * the method and path, and calling that row's function. The table is built once, on first use: its
 * rows are written without functions, and these are then filled in from the route groups by path
 * text. A row left without a function still takes its requests, but they get the legacy page, just
 * like a path that fits no row. Between the match and the call, operator routes turn away requests
 * made by nodes. The table is not changed after it is built, and the block store object is made
 * anew for each request that reaches a route.
 */
#include "http/api/request_handler.h"

#include <map>
#include <set>

#include "chain/store/blockdb.h"
#include "http/api/admin_routes.h"
#include "http/api/block_routes.h"
#include "http/api/exchange_routes.h"
#include "http/api/explorer_routes.h"
#include "http/api/handoff_routes.h"
#include "http/api/job_routes.h"
#include "http/api/legacy_page.h"
#include "http/api/network_views.h"
#include "http/api/rate_limiter.h"
#include "http/api/record_routes.h"
#include "http/api/request_params.h"
#include "http/api/status_routes.h"
#include "http/api/wallet_access.h"
#include "http/api/wallet_account_routes.h"
#include "http/api/wallet_history_route.h"
#include "http/api/wallet_record_routes.h"
#include "http/api/wallet_status_route.h"
#include "net/peerpaths.h"

namespace http {
namespace server3 {

namespace {

using match = request_handler::match_kind;

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// text begins with prefix followed by "?".
bool starts_with_query(const std::string& text, const std::string& prefix) {
    // The strict size test makes the index valid, and the single byte is compared before the
    // longer prefix. For "/api/mempool", the path "/api/mempool?x=1" passes, while "/api/mempool"
    // and "/api/mempools?x=1" do not.
    return text.size() > prefix.size() && text[prefix.size()] == '?' && starts_with(text, prefix);
}

// The path still carries its query, so the rules below see "?" and what follows it. Exclusions are
// tested first and veto the whole row, whichever of its texts would have matched. The method is
// compared as sent, case included, and matters only to the two POST rules.
bool matches(const request_handler::dispatch_entry& entry, const std::string& method, const std::string& path) {
    for (const std::string& excluded : entry.excluded)
        if (starts_with(path, excluded)) return false;
    for (const std::string& text : entry.paths) {
        switch (entry.match) {
            // A query defeats this rule: "/api/forks?x=1" does not equal "/api/forks", fits no
            // other row and ends at the legacy page.
            case match::exact:
                if (path == text) return true;
                break;
            case match::exact_or_query:
                if (path == text || starts_with_query(path, text)) return true;
                break;
            // A GET without a query does not match, so "/api/wallet/send" opened plainly gets the
            // legacy page. A POST that carries a query matches through the first half.
            case match::query_or_post:
                if (starts_with_query(path, text) || (method == "POST" && path == text)) return true;
                break;
            case match::post:
                if (method == "POST" && path == text) return true;
                break;
            // Whatever follows the text is accepted, a query or nothing at all included, so the
            // route itself must cope with an empty or odd remainder.
            case match::prefix:
                if (starts_with(path, text)) return true;
                break;
        }
    }
    return false;
}

// The request as the legacy page shows it: the path, and the query decoded
// whole (it is only shown, never read for parameters).
std::string shown_request(const std::string& path) {
    const std::size_t question = path.find('?');
    if (question == std::string::npos) return path;
    std::string query;
    // handle_request passes only paths whose query pieces have already been found to decode, so
    // this fallback serves other callers; it shows the query as sent.
    if (!form_url_decode(path.substr(question + 1), query)) return path;
    // Only the query is decoded here. The path part was decoded once already, and a second pass
    // would change it: "%2541" became "%41" and would now turn into "A".
    return path.substr(0, question + 1) + query;
}

// The routes that act as the node's operator: they sign with its keys,
// spend, change its accounts, run admin commands, start jobs or reset the
// chain. None of them serves a request that a node made itself
// (refuse_node_request), whatever its address or key.
bool is_operator_route(const request_handler::dispatch_entry& entry) {
    // The check is opt-in: a new route that signs, spends or changes the node has to be listed
    // here as well as in the dispatch table, or node requests will reach it.
    static const std::set<std::string> paths = {
        "/api/admin/command",
        "/api/chain/recover",
        "/api/sync",
        "/api/wallet/accounts/active",
        "/api/wallet/accounts/creator",
        "/api/wallet/accounts/create",
        "/api/wallet/join",
        "/api/wallet/setname",
        "/api/wallet/send",
        "/api/exchange/withdraw",
        "/api/blockchain/reset",
    };
    // Rows are known by their first text, so an entry in the set must equal that text exactly; a
    // second text would never be found.
    return paths.count(entry.paths.front()) != 0;
}

// The route functions of the groups built into this program, by path text.
std::map<std::string, route_function> built_routes() {
    std::map<std::string, route_function> functions;
    // When two groups name the same path, the later one in this list wins, because the assignment
    // overwrites. A path that has no row in the dispatch table is collected but never served.
    for (const route_table* group :
         {&block_routes(), &record_routes(), &handoff_routes(), &status_routes(), &wallet_account_routes(),
          &wallet_record_routes(), &wallet_status_routes(), &wallet_history_routes(), &job_routes(), &admin_routes(),
          &exchange_routes(), &explorer_routes(), &network_views()})
        for (const route_entry& entry : *group) functions[entry.path] = entry.handle;
    return functions;
}

// Every route of the node API in dispatch order. The order matters:
// "/api/peers/announce" comes before "/api/peers", and the fixed block paths
// and "/api/blocks/hash/" and "/api/blocks/batch-after-hash/" come before the
// block-number prefix "/api/blocks/", which also leaves "/api/blocks/after/"
// and "/api/blocks/after-hash/" to the routes after it.
std::vector<request_handler::dispatch_entry> dispatch_table() {
    using entry = request_handler::dispatch_entry;
    // Functions start null and are filled in below. The exchange rows with two texts need a "/" or
    // "?" after the name, so "/api/exchange/deposits" alone matches neither and gets the legacy
    // page.
    std::vector<entry> table = {
        {{"/admin", "/admin/"}, match::exact, {}, nullptr},
        {{"/api/admin/status"}, match::exact, {}, nullptr},
        {{"/api/admin/command"}, match::query_or_post, {}, nullptr},
        {{peerpaths::status}, match::exact, {}, nullptr},
        {{"/api/forks"}, match::exact, {}, nullptr},
        {{"/api/chain/recover"}, match::exact, {}, nullptr},
        {{"/api/chain/recover/status"}, match::exact, {}, nullptr},
        {{"/api/reorgs", "/api/reorg"}, match::exact, {}, nullptr},
        {{"/api/schedule/upcoming"}, match::exact_or_query, {}, nullptr},
        {{peerpaths::peers_announce}, match::prefix, {}, nullptr},
        {{peerpaths::peers}, match::exact, {}, nullptr},
        {{"/api/sync"}, match::exact, {}, nullptr},
        {{"/api/wallet/accounts"}, match::exact, {}, nullptr},
        {{"/api/wallet/accounts/active"}, match::query_or_post, {}, nullptr},
        {{"/api/wallet/accounts/creator"}, match::query_or_post, {}, nullptr},
        {{"/api/wallet/accounts/create"}, match::query_or_post, {}, nullptr},
        {{"/api/wallet/status"}, match::exact_or_query, {}, nullptr},
        {{"/api/wallet/history"}, match::exact_or_query, {}, nullptr},
        {{"/api/wallet/join"}, match::query_or_post, {}, nullptr},
        {{"/api/wallet/setname"}, match::query_or_post, {}, nullptr},
        {{"/api/wallet/send"}, match::query_or_post, {}, nullptr},
        {{"/api/exchange/status"}, match::exact, {}, nullptr},
        {{"/api/exchange/deposits/", "/api/exchange/deposits?"}, match::prefix, {}, nullptr},
        {{"/api/exchange/tx/", "/api/exchange/tx?"}, match::prefix, {}, nullptr},
        {{"/api/exchange/confirmations/", "/api/exchange/confirmations?"}, match::prefix, {}, nullptr},
        {{"/api/exchange/withdraw"}, match::query_or_post, {}, nullptr},
        {{"/api/network/users"}, match::exact, {}, nullptr},
        {{"/api/mempool"}, match::exact, {}, nullptr},
        {{"/api/blockchain/recent"}, match::exact, {}, nullptr},
        {{"/api/block-explorer"}, match::exact_or_query, {}, nullptr},
        {{peerpaths::handoff_latest}, match::exact, {}, nullptr},
        {{peerpaths::handoff_submit}, match::post, {}, nullptr},
        {{"/api/blockchain/reset"}, match::post, {}, nullptr},
        {{peerpaths::time}, match::exact, {}, nullptr},
        {{peerpaths::blocks_first}, match::exact, {}, nullptr},
        {{peerpaths::blocks_latest}, match::exact, {}, nullptr},
        {{peerpaths::blocks_announce}, match::query_or_post, {}, nullptr},
        {{peerpaths::blocks_submit}, match::query_or_post, {}, nullptr},
        {{peerpaths::block_by_hash}, match::prefix, {}, nullptr},
        {{peerpaths::blocks_batch_after_hash}, match::prefix, {}, nullptr},
        {{peerpaths::block_by_number}, match::prefix, {peerpaths::blocks_after, peerpaths::blocks_after_hash}, nullptr},
        {{peerpaths::blocks_after}, match::prefix, {}, nullptr},
        {{peerpaths::blocks_after_hash}, match::prefix, {}, nullptr},
        {{peerpaths::records_submit}, match::query_or_post, {}, nullptr},
        {{peerpaths::record_by_hash}, match::prefix, {}, nullptr},
        {{peerpaths::records_announce}, match::query_or_post, {}, nullptr},
    };
    const std::map<std::string, route_function> functions = built_routes();
    for (entry& e : table) {
        // Only the first text is looked up, and the function found serves both texts of a row.
        // Without a find, the handle stays null, which handle_request takes as a route not built
        // in.
        auto it = functions.find(e.paths.front());
        if (it != functions.end()) e.handle = it->second;
    }
    return table;
}

}  // namespace

request_handler::request_handler(const std::string& doc_root) : document_root_(doc_root) {}

bool request_handler::url_decode(const std::string& in, std::string& out) { return form_url_decode(in, out); }

const std::vector<request_handler::dispatch_entry>& request_handler::routes() {
    // Initialization of a local static is thread-safe, so simultaneous first requests build one
    // table. find_route hands out pointers into it, so it must not be changed afterwards.
    static const std::vector<dispatch_entry> table = dispatch_table();
    return table;
}

// Expects the path as decode_request_target leaves it: decoded, with the query still attached as
// sent. The first match ends the walk even if its handle is null, so a later row that also fits is
// not tried. The pointer stays valid for the life of the program.
const request_handler::dispatch_entry* request_handler::find_route(const std::string& method, const std::string& path) {
    for (const dispatch_entry& entry : routes())
        if (matches(entry, method, path)) return &entry;
    return nullptr;
}

void request_handler::handle_request(const request& req, reply& rep) {
    std::string path;
    // On failure path may hold a partly decoded text, so it is dropped and the whole reply is
    // replaced.
    if (!decode_request_target(req.uri, path)) {
        rep = reply::stock_reply(reply::bad_request);
        return;
    }
    const dispatch_entry* route = find_route(req.method, path);
    // The null route is tested first, since the second test dereferences it. Past this line both
    // the route and its function exist.
    if (route == nullptr || route->handle == nullptr) return legacy_page(rep, shown_request(path));
    // refuse_node_request is asked about operator routes alone; for the others the left side is
    // false and the request goes straight on.
    if (is_operator_route(*route) && refuse_node_request(req, rep)) return;
    // Made only after the early returns, so a bad target, an unknown path or a refused node
    // request does not construct a store.
    CBlockDB db;
    // The route_call holds references to locals of this function, so a route must not keep them
    // past its return. The limiter is the shared one, which lets its counts add up across requests
    // and threads.
    route->handle(route_call{req, path, rep, db, gossip_rate_limiter::shared()});
}

}  // namespace server3
}  // namespace http
