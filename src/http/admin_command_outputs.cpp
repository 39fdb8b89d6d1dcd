#include "http/admin_command_outputs.h"

namespace http {
namespace server3 {

// The exchange, explorer and network-view routes are not part of this
// build yet: each output is empty, as their table rows have no function.

std::string admin_exchange_status_output(CBlockDB&) { return std::string(); }

std::string admin_network_users_output(CBlockDB&) { return std::string(); }

std::string admin_mempool_output(CBlockDB&) { return std::string(); }

std::string admin_recent_blockchain_output(CBlockDB&) { return std::string(); }

}  // namespace server3
}  // namespace http
