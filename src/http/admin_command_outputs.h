// The outputs of the admin commands that other route groups build (the
// exchange status, the network users, the mempool and the recent chain),
// one function per command word. Each gives the JSON text of its route, or
// empty while that route's group is not part of the build: the command
// route then answers as the dispatcher answers a route without a function.
#pragma once

#include <string>

class CBlockDB;

namespace http {
namespace server3 {

// "status", "network", "exchange": the answer of "/api/exchange/status".
std::string admin_exchange_status_output(CBlockDB& db);
// "users": the answer of "/api/network/users".
std::string admin_network_users_output(CBlockDB& db);
// "mempool": the answer of "/api/mempool".
std::string admin_mempool_output(CBlockDB& db);
// "blockchain", "chain": the answer of "/api/blockchain/recent".
std::string admin_recent_blockchain_output(CBlockDB& db);

}  // namespace server3
}  // namespace http
