// The members that the chain's tip has accepted, as membership records: the
// member list that the console's network, user and selection views count.
#pragma once

#include <vector>

#include "ledger/functions.h"

class CBlockDB;

// One record per member of the ledger state replayed to the tip for no key
// (CLedgerState::build(db, "", -1)), in order of joining: type JOIN_NETWORK,
// the member's key as sender and its public name as name, nothing else set.
// Empty for an empty store.
std::vector<CFunctions::record_structure> acceptedMembershipRecords(CBlockDB& db);
