// The console's status views: "network" (node, chain, ledger and networking
// on one page), "peers" (the peer registry with each peer's health) and
// "users" (the members with their balances).
#pragma once

#include <cstddef>
#include <ostream>
#include <string>

#include "ledger/functions.h"

namespace consolestatus {

// The status page for key; scan is the session's chain scan, brought up to
// date here. relayPeers is the number of relay nodes this process knows.
void printNetwork(std::ostream& out, CFunctions& scan, const std::string& key, std::size_t relayPeers);
// Discovers peers, then lists every registry entry, probing those never
// checked.
void printPeers(std::ostream& out);
// The members of the ledger at the tip with their balances and names.
void printUsers(std::ostream& out);

}  // namespace consolestatus
