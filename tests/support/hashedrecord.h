// The one record maker of the tests: a record with every field as given and
// its hash. It needs nothing but the ledger, so the ledger's own tests use it
// as the chain fixtures do.
#pragma once

#include <cstdint>
#include <string>

#include "ledger/functions.h"

namespace chaintest {

// Every field as given, its hash, no signature. The makers of the chain
// fixtures and the tests' own shorthands build on it.
CFunctions::record_structure hashedRecord(const std::string& network, const std::string& time,
                                          CFunctions::transaction_types typ, std::int64_t nonce, double amount,
                                          double fee, const std::string& sender, const std::string& recipient,
                                          const std::string& name = std::string(),
                                          const std::string& value = std::string());

}  // namespace chaintest
