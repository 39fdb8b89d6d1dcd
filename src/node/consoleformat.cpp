/*
 * Each key or hash in a block summary is first cut by shortKey and then passed through printable,
 * so at most 16 characters of it are ever handed on.
 */
#include "node/consoleformat.h"

#include "ledger/textutil.h"

namespace consoleformat {

std::string shortKey(const std::string& text) {
    if (text.empty()) return "-";
    // A text of 13 to 16 characters stays whole because 12 characters plus three dots would save
    // at most one; a text of 17 becomes 15.
    if (text.size() > 16) return text.substr(0, 12) + "...";
    return text;
}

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
