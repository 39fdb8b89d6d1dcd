// The public names of the members as the chain's tip holds them, for the
// routes that show a key together with its name (node status, peer list,
// creator schedule, wallet accounts).
#pragma once

#include <map>
#include <string>

class CBlockDB;

namespace http {
namespace server3 {

// Member key -> public name as stored, from the ledger state at the chain
// tip built for no key; empty for an empty store.
std::map<std::string, std::string> accepted_member_names(CBlockDB& db);

// The name of key in names; empty when the key has none.
std::string name_for_key(const std::map<std::string, std::string>& names, const std::string& key);

}  // namespace server3
}  // namespace http
