// "/api/wallet/history": what the walked chain did to one wallet key, oldest
// first, the newest 500 entries (CWalletFigures::historyOf, carry-forward
// records included). Any method; "wallet_id" (else "address") names the
// account, falling back to the active one. Served only to the requests
// that wallet_access.h admits (the wallet key, or a local client of the
// node's own site), since it names the operator's accounts; others get 403.
#pragma once

#include <string>

#include "http/api/route.h"

class CBlockDB;

namespace http {
namespace server3 {

// Entries the route lists at most.
constexpr std::size_t wallet_history_limit = 500;

// {"status":"ok","records":[...]}: the history of key, each entry with its
// direction, block, index, time, net, nonce (only when above 0), amount,
// fee, from and to keys with their public names, and hash.
std::string wallet_history_json(CBlockDB& db, const std::string& key);

// The route above.
const route_table& wallet_history_routes();

}  // namespace server3
}  // namespace http
