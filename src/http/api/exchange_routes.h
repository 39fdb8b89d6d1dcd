// The exchange routes: what an exchange that runs this node reads of it and
// of its hot wallet, and the withdrawal it pays from the node's active
// account.
//
// "/api/exchange/status"               the node, its chain and its wallet
// "/api/exchange/deposits/" + A        transfers to A, the newest 500
// "/api/exchange/tx/" + H              the record with hash H, with its place
// "/api/exchange/confirmations/" + H   its status and confirmations
// "/api/exchange/withdraw"             api_key, recipient, amount, fee
//
// The deposits, tx and confirmations routes also take their argument as the
// field "address" or "hash" of a "?" query. A record is looked up with
// find_exchange_record (chain first, then mempool) and deposits come from
// the record index, so no answer walks the chain.
//
// The withdrawal signs with the node's key. It is served only when
// "settings.dat" holds a first "exchange_api_key:" line with a value (403
// otherwise) and the request sends that key, in the X-Exchange-Api-Key
// header or as "api_key" in a POST body (check_route_key, wallet_access.h:
// a request from another site is refused 403 and a key in the query 400,
// both unread; the key is compared in constant time, failures counted per
// client as for the wallet key, 401, then 503 once the client has used up
// its failures), from any address and Host. It holds the spend
// lock from reading the mempool until its record is queued, and tests
// amount plus fee against the tip balance less what the account's pending
// records already spend.
#pragma once

#include <map>
#include <string>

#include "http/api/record_routes.h"
#include "http/api/route.h"

class CBlockDB;

namespace http {
namespace server3 {

// Deposits one answer lists at most.
constexpr std::size_t exchange_deposit_limit = 500;

// The status object of "/api/exchange/status".
std::string exchange_status_json(CBlockDB& db);

// The deposits answer for address (200), which is compared and shown in
// upper case as records store it; for an empty address the 400 answer's
// body.
std::string exchange_deposits_json(CBlockDB& db, const std::string& address);

// One record object as the exchange routes write it: hash, status,
// confirmations, place, the record's fields and the names of its keys in
// names (member key -> public name).
std::string exchange_record_json(const exchange_record_location& location,
                                 const std::map<std::string, std::string>& names);

// The rest of the first "exchange_api_key:" line of "settings.dat", read
// afresh; empty (withdrawals disabled) when there is none.
std::string configured_exchange_api_key();

// The five routes above.
const route_table& exchange_routes();

}  // namespace server3
}  // namespace http
