// The console's shared text formatters: the shortened and the named form of
// a key, local times, the one-line summaries of a record, a pending record
// and a block. The console's views build their lines from these, so a key, a
// record or a block reads the same in every view. Numbers are written in the
// stream's default form for a double (six significant digits).
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <string>

#include "ledger/functions.h"

namespace consoleformat {

// "-" for an empty text; the first 12 characters followed by "..." when the
// text is longer than 16 characters; otherwise the text unchanged.
std::string shortKey(const std::string& text);

// "-" for an empty key; "name (key)" when names gives the key a non-empty
// name; otherwise the key. The name comes from a record, so its control
// bytes are shown as "?".
std::string namedAddress(const std::string& key, const std::map<std::string, std::string>& names);

// "-" for an empty text; the local time "%Y-%m-%d %H:%M:%S" of the text read
// as a number of seconds (atol) when that is above 0 and the time can be
// formed; otherwise the text unchanged.
std::string formatEpochTimeString(const std::string& text);
// The local time "%Y-%m-%d %H:%M:%S" of `when`; `fallback` when it cannot
// be formed.
std::string localTimeText(std::time_t when, const std::string& fallback);

// A double in the stream's default form ("1.5", "0.001", "1e-07").
std::string number(double value);

// One record of a block: " block " number " #" index " " type name, " time ",
// " net ", " amt ", " fee ", " nonce " (above 0 only), then " member " key
// for a join or name update or " from " and " to " keys for any other type
// (whole when fullKeys, else shortKey), " name \"...\"" and " value \"...\""
// when not empty, and " hash " with the shortened hash when not empty.
std::string recordSummary(std::int64_t blockNumber, std::int64_t index, const CFunctions::record_structure& record,
                          bool fullKeys);
// One pending record: " mempool #" index " " type name, then the pieces of
// recordSummary after its type name.
std::string mempoolRecordSummary(std::int64_t index, const CFunctions::record_structure& record, bool fullKeys);

// One block on one line, beginning without a blank: "block " number,
// " prev " previous block number, " records " record count, " creator " and
// the shortened creator key; then, each only when not empty, " hash ",
// " prevhash " and " merkle " with the shortened hash, previous hash and
// records Merkle root. The texts come from a block a peer may have made, so
// their control bytes are shown as "?".
std::string blockSummary(const CFunctions::block_structure& block);

}  // namespace consoleformat
