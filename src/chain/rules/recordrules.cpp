/*
 * Reads and judges single records, keeping no state of its own: it normalises public names, takes
 * number fields out of carry-forward values and decides what a record earns or pays.
 * carryForwardEarningKey joins the carry-forward helpers: basic checks first, then the key, then
 * the amount against the balance from the caller's snapshot. A refusal comes back as empty text,
 * -1 or false.
 */
#include "chain/rules/recordrules.h"

#include <cmath>

#include "chain/rules/chainconstants.h"
#include "ledger/textutil.h"

namespace recordrules {

std::string normalizedPublicName(const std::string& name) {
    // The length is counted in bytes, before lower-casing.
    if (name.size() < 3 || name.size() > 32) return std::string();
    std::string out;
    out.reserve(name.size());
    for (char ch : name) {
        const char c = textutil::lowercase(ch);
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return std::string();
        out += c;
    }
    return out;
}

std::int64_t parseCarryForwardValueLong(const std::string& value, const std::string& field) {
    size_t pos = value.find(field + "=");
    if (pos == std::string::npos) return -1;
    size_t start = pos + field.size() + 1;
    size_t end = value.find(';', start);
    // For "checkpoint=12;period=3" and the field "checkpoint", start is 11 and end is 13, which
    // gives "12". The last field has no ';' after it and runs to the end of the value.
    std::string text = value.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (text.empty()) return -1;
    return textutil::parseLeadingDecimal(text);
}

bool isBasicCarryForwardRecord(const CFunctions::record_structure& r, std::int64_t blockNumber) {
    if (r.typ != CFunctions::CARRY_FORWARD || r.sndkey.empty() || r.rcvkey.empty()) return false;
    std::int64_t checkpoint = parseCarryForwardValueLong(r.value, "checkpoint");
    std::int64_t period = parseCarryForwardValueLong(r.value, "period");
    // A record in block 12 may name checkpoint 11 at most. Writing the amount test as !(r.amt >=
    // 0) refuses NaN too, since every ordered comparison with NaN is false.
    if (checkpoint < 0 || period < 0 || checkpoint >= blockNumber || !(r.amt >= 0)) return false;
    // Only a key's claim for itself earns: every producer makes exactly that,
    // and anything else would let any key mint a unit per recipient text.
    return r.sndkey == r.rcvkey && r.amt > 0;
}

std::string carryForwardKey(const CFunctions::record_structure& r) {
    std::int64_t period = parseCarryForwardValueLong(r.value, "period");
    if (r.rcvkey.empty() || period < 0) return std::string();
    return r.rcvkey + ":" + std::to_string(period);
}

bool issueAmountOutOfRange(double amount) { return amount > 1 || amount < 0; }

// Both bounds are in range: 0 stays 0 and 0.25 stays 0.25, while 5 and -2 each count 1.
double cappedIssueAmount(double amount) { return issueAmountOutOfRange(amount) ? 1 : amount; }

std::string carryForwardEarningKey(const CFunctions::record_structure& r, std::int64_t blockNumber,
                                   const std::function<double(const std::string&, std::int64_t)>& snapshot) {
    // These checks run before the snapshot is asked, so it is called only with a checkpoint of 0
    // or more that lies below blockNumber.
    if (!isBasicCarryForwardRecord(r, blockNumber)) return std::string();
    std::string key = carryForwardKey(r);
    if (key.empty() ||
        !carryForwardSnapshotMatches(r, [&](std::int64_t checkpoint) { return snapshot(r.rcvkey, checkpoint); }))
        return std::string();
    return key;
}

bool paysCreatorFee(const CFunctions::record_structure& r) {
    return (r.typ == CFunctions::TRANSFER_CURRENCY || r.typ == CFunctions::VOTE) && r.fee > 0;
}

}  // namespace recordrules
