/*
 * Builds a ledger record from the given fields and hashes it as the last step.
 */
#include "support/hashedrecord.h"

namespace chaintest {

CFunctions::record_structure hashedRecord(const std::string& network, const std::string& time,
                                          CFunctions::transaction_types typ, std::int64_t nonce, double amount,
                                          double fee, const std::string& sender, const std::string& recipient,
                                          const std::string& name, const std::string& value) {
    CFunctions::record_structure r;
    r.network = network;
    r.time = time;
    r.typ = typ;
    r.nonce = nonce;
    r.amt = amount;
    r.fee = fee;
    r.sndkey = sender;
    r.rcvkey = recipient;
    r.name = name;
    r.value = value;
    // Computed once the fields above are set, since it is taken from the record as it stands. A
    // test that later changes a hashed field must compute it again.
    r.hash = CFunctions().getRecordHash(r);
    return r;
}

}  // namespace chaintest
