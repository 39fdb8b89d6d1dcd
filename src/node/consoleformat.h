// The console's shared text formatters: the shortened form of a key or hash
// and the one-line summary of a block. The console's views build their lines
// from these, so a key or a block reads the same in every view.
#pragma once

#include <string>

#include "ledger/functions.h"

namespace consoleformat {

// "-" for an empty text; the first 12 characters followed by "..." when the
// text is longer than 16 characters; otherwise the text unchanged.
std::string shortKey(const std::string& text);

// One block on one line, beginning without a blank: "block " number,
// " prev " previous block number, " records " record count, " creator " and
// the shortened creator key; then, each only when not empty, " hash ",
// " prevhash " and " merkle " with the shortened hash, previous hash and
// records Merkle root. The texts come from a block a peer may have made, so
// their control bytes are shown as "?".
std::string blockSummary(const CFunctions::block_structure& block);

}  // namespace consoleformat
