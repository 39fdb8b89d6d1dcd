// The network's members and the node's mempool, read-only, any method:
//
// "/api/network/users"  every member of the ledger at the tip, in order of
//                       joining, with its public name and balance
// "/api/mempool"        every record waiting in the mempool, in its order
//
// Both lists have no length limit. The members and balances come from the
// ledger replay kept for the tip, so the users view costs the same however
// long the chain is. The mempool answer is kept by the mempool's version
// and the store generation, so it is written once per mempool change.
#pragma once

#include <string>
#include <vector>

#include "ledger/functions.h"

#include "http/api/route.h"

class CBlockDB;

namespace http {
namespace server3 {

// The answer of "/api/network/users": {"status":"ok","users":[...]}.
std::string network_users_json(CBlockDB& db);

// The answer of "/api/mempool": {"status":"ok","records":[...]}, the one
// kept for the mempool as it is now or else made afresh.
std::string mempool_json();
// That answer made from a listing of pending records, in its order.
std::string mempool_json(const std::vector<CFunctions::record_structure>& records);

// The two routes above.
const route_table& network_views();

}  // namespace server3
}  // namespace http
