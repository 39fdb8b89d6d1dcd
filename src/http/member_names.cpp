/*
 * Takes the member names from the ledger state built at the chain tip, and looks keys up without
 * adding entries for unknown ones.
 */
#include "http/member_names.h"

#include "chain/replay/ledgerstate.h"

namespace http {
namespace server3 {

std::map<std::string, std::string> accepted_member_names(CBlockDB& db) {
    return CLedgerState::build(db, "", -1).memberNames;
}

std::string name_for_key(const std::map<std::string, std::string>& names, const std::string& key) {
    const auto it = names.find(key);
    return it == names.end() ? std::string() : it->second;
}

}  // namespace server3
}  // namespace http
