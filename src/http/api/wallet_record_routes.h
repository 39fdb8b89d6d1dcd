// The wallet routes that make, sign and submit a record for a wallet
// account: joining the network, setting the account's public name and
// sending a transfer.
//
// "/api/wallet/join"     name; wallet_id (else address)
// "/api/wallet/setname"  name; wallet_id (else address)
// "/api/wallet/send"     recipient, amount, fee; wallet_id (else address)
//
// Each answers only requests that wallet_access.h admits, before any other
// check. The fields come from the query or from a form or JSON body; a
// field the request lacks is empty (an absent fee is the default fee). A request that names an account signs with that
// account or is refused (404); one that names none uses the active account. The record is queued and answered 202;
// relay and gossip follow on the gossip thread. Every refusal leaves the mempool and the wallet files as they were.
#pragma once

#include <string>

#include "http/api/route.h"

class CBlockDB;

namespace http {
namespace server3 {

// The answer of a route that builds a record: its status and JSON body.
struct wallet_record_answer {
    reply::status_type status = reply::ok;
    std::string json;
};

// The three routes' work for one request, without the access check, for
// the routes and for callers that have done that check themselves.
wallet_record_answer wallet_join_json(const request& req, const std::string& path, CBlockDB& db);
wallet_record_answer wallet_setname_json(const request& req, const std::string& path, CBlockDB& db);
wallet_record_answer wallet_send_json(const request& req, const std::string& path, CBlockDB& db);

// The three routes above.
const route_table& wallet_record_routes();

}  // namespace server3
}  // namespace http
