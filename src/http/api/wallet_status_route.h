// "/api/wallet/status": the one call that fills a wallet front end's main
// screen. For the selected account (wallet_id, else address, falling back
// to the active account): its confirmed, tip, pending and estimated
// balances and record counts; for the creator account: membership,
// heartbeat and eligibility; who creates the current and the next slot's
// block; the ledger's totals; the sync state against the peers as the sync
// thread last saw them; the chain tip, the store and the router mapping.
// Any method; served only to the requests that wallet_access.h admits (the
// wallet key, or a local client of the node's own site), since it names the
// operator's accounts. Every figure comes from the kept chain views (ledger
// replay, record index, selection snapshots, store summary), so an answer
// costs the same however long the chain is.
#pragma once

#include <string>

#include "http/api/route.h"

class CBlockDB;

namespace http {
namespace server3 {

// The status object of key (the selected account's public key): 88 members
// in a fixed order, every value a quoted text.
std::string wallet_status_json(CBlockDB& db, const std::string& key);

// The route above.
const route_table& wallet_status_routes();

}  // namespace server3
}  // namespace http
