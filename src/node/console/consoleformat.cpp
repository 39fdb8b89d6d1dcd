/*
 * Turns keys, times, records and blocks into single-line texts for the console's views. The record
 * summaries differ only in their prefix and share recordDetails, so a change there shows in both.
 * Shortening and replacing control bytes are separate steps, and the summaries apply them in that
 * order.
 */
#include "node/console/consoleformat.h"

#include <cstdlib>
#include <ctime>

#include "ledger/textutil.h"

namespace consoleformat {

// A text of up to 16 characters is returned whole; one of 17 becomes 12 characters and three dots.
// Control bytes are left in, so callers pass the result through textutil::printable.
std::string shortKey(const std::string& text) {
    if (text.empty()) return "-";
    if (text.size() > 16) return text.substr(0, 12) + "...";
    return text;
}

// The lookup uses the raw key, and an entry with an empty name counts as no name. The key is shown
// in full even beside a name.
std::string namedAddress(const std::string& key, const std::map<std::string, std::string>& names) {
    if (key.empty()) return "-";
    const auto it = names.find(key);
    if (it == names.end() || it->second.empty()) return textutil::printable(key);
    return textutil::printable(it->second) + " (" + textutil::printable(key) + ")";
}

std::string formatEpochTimeString(const std::string& text) {
    if (text.empty()) return "-";
    // atol stops at the first non-digit, so "1700000000x" is read as 1700000000, while "x" gives 0
    // and the text itself is shown.
    const long seconds = std::atol(text.c_str());
    if (seconds <= 0) return textutil::printable(text);
    return localTimeText(static_cast<std::time_t>(seconds), textutil::printable(text));
}

std::string localTimeText(std::time_t when, const std::string& fallback) {
    std::tm local{};
    char buf[32];
    // localtime_r fills the local structure and not one shared between threads. A four-digit year
    // needs 19 characters and the ending zero, which fit in the 32 bytes.
    if (localtime_r(&when, &local) == nullptr || std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local) == 0)
        return fallback;
    return buf;
}

std::string number(double value) { return textutil::shortNumber(value); }

namespace {

// The pieces of a record's summary after its type name.
std::string recordDetails(const CFunctions::record_structure& r, bool fullKeys) {
    using textutil::printable;
    auto key = [fullKeys](const std::string& k) { return printable(fullKeys ? (k.empty() ? "-" : k) : shortKey(k)); };
    std::string out = " time " + (r.time.empty() ? std::string("-") : printable(r.time));
    out += " net " + (r.network.empty() ? std::string("-") : printable(r.network));
    out += " amt " + number(r.amt) + " fee " + number(r.fee);
    if (r.nonce > 0) out += " nonce " + std::to_string(r.nonce);
    // These two types concern one member, so the receiving key is left out of the summary.
    if (r.typ == CFunctions::JOIN_NETWORK || r.typ == CFunctions::UPDATE_NAME)
        out += " member " + key(r.sndkey);
    else
        out += " from " + key(r.sndkey) + " to " + key(r.rcvkey);
    if (!r.name.empty()) out += " name \"" + printable(r.name) + "\"";
    if (!r.value.empty()) out += " value \"" + printable(r.value) + "\"";
    if (!r.hash.empty()) out += " hash " + printable(shortKey(r.hash));
    return out;
}

}  // namespace

std::string recordSummary(std::int64_t blockNumber, std::int64_t index, const CFunctions::record_structure& record,
                          bool fullKeys) {
    return " block " + std::to_string(blockNumber) + " #" + std::to_string(index) + " " +
           CFunctions::typeName(record.typ) + recordDetails(record, fullKeys);
}

std::string mempoolRecordSummary(std::int64_t index, const CFunctions::record_structure& record, bool fullKeys) {
    return " mempool #" + std::to_string(index) + " " + CFunctions::typeName(record.typ) +
           recordDetails(record, fullKeys);
}

// Begins without a blank because callers add their own indent. The creator is printed even when
// empty, as "-", while an empty hash or Merkle root drops out together with its label.
std::string blockSummary(const CFunctions::block_structure& block) {
    using textutil::printable;
    std::string out = "block " + std::to_string(block.number);
    out += " prev " + std::to_string(block.previous_block_id);
    out += " records " + std::to_string(block.records.size());
    out += " creator " + printable(shortKey(block.creator_key));
    if (!block.hash.empty()) out += " hash " + printable(shortKey(block.hash));
    if (!block.previous_block_hash.empty()) out += " prevhash " + printable(shortKey(block.previous_block_hash));
    if (!block.records_merkle_root.empty()) out += " merkle " + printable(shortKey(block.records_merkle_root));
    return out;
}

}  // namespace consoleformat
