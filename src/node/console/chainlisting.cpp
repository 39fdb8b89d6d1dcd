/*
 * Turns blocks into the text of the console's chain listing. A chain scan feeds its blocks to a
 * listing object, which gathers them, formats a stretch of them in parallel and writes the texts
 * in the order the blocks came. Blocks of the legacy file skip the gathering and are written one
 * by one as the parser delivers them. Both paths share the record line, which recomputes the
 * record's hash and checks its signature.
 */
#include "node/console/chainlisting.h"

#include <exception>
#include <string_view>

#include "chain/legacyblockfile.h"
#include "chain/rules/blockrules.h"
#include "ledger/ecdsacrypto.h"
#include "ledger/parallelwork.h"
#include "ledger/textutil.h"

namespace {

using Block = CFunctions::block_structure;

const char* const kRed = "\x1b[31m";
const char* const kGreen = "\x1b[32m";
const char* const kReset = "\x1b[0m";

// Peer texts shown on a terminal have their control bytes replaced.
using textutil::printable;

// Cuts to eight bytes before replacing control bytes; a shorter or empty key is shown whole, since
// substr from 0 never throws.
std::string shortKey(const std::string& key) { return printable(std::string_view(key).substr(0, 8)); }

// Each tag is padded to eight characters so that the columns after it line up.
const char* typeTag(CFunctions::transaction_types typ) {
    switch (typ) {
        case CFunctions::JOIN_NETWORK: return "JOIN_NET";
        case CFunctions::ISSUE_CURRENCY: return "ISSUE   ";
        case CFunctions::TRANSFER_CURRENCY: return "TRANSFER";
        case CFunctions::CARRY_FORWARD: return "CARRY_F ";
        case CFunctions::PERIOD_SUMMARY: return "SUMMARY ";
        case CFunctions::VOTE: return "VOTE    ";
        case CFunctions::HEART_BEAT: return "HEART BT";
        case CFunctions::UPDATE_NAME: return "UPD_NAME";
    }
    // Reached by a value outside the listed types: the tag stays empty, but the record line still
    // shows the number after "typ".
    return "";
}

std::string blockHeader(std::int64_t counter, const Block& b) {
    std::string out = "\nBlock ";
    out += CFunctions::formatInt(counter);
    out += " \n  previous block: ";
    out += CFunctions::formatInt(b.previous_block_id);
    out += "\n  number: ";
    out += CFunctions::formatInt(b.number);
    out += "\n  creator: ";
    out += printable(b.creator_key);
    out += "\n";
    return out;
}

// The block line of the listing: its hash, then the outcome of the block's
// own checks (number, hash, Merkle root, creator signature).
std::string blockFooter(const Block& b) {
    std::string out = "  hash: ";
    out += printable(b.hash);
    out += " ";
    std::string reason;
    if (CBlockRules::checkBlockIntegrity(b, reason)) {
        out += kGreen;
        out += "    [BLOCK_OK]";
    } else {
        out += kRed;
        out += "    [ERROR] ";
        out += reason;
    }
    out += kReset;
    out += "\n";
    return out;
}

// The legacy reader's lines of one block.
std::string legacyBlock(const Block& b) {
    std::string out = "    Block ";
    out += CFunctions::formatInt(b.number);
    out += " creator: ";
    out += printable(b.creator_key);
    out += "\n";
    for (const CFunctions::record_structure& r : b.records) out += CChainListing::recordLine(r);
    out += "    Validation [n/a] \n    Hash ";
    out += printable(b.hash);
    out += " prev ";
    out += printable(b.previous_block_hash);
    out += "\n";
    return out;
}

}  // namespace

void CChainListing::block(std::int64_t counter, const Block& b, const std::vector<std::uint32_t>& listed) {
    pending_.push_back({counter, b, listed});
    // Bounds how many blocks are held: of kStretch + 1 blocks, the first kStretch are written here
    // and the last one by end().
    if (pending_.size() >= kStretch) flush();
}

void CChainListing::end() {
    flush();
    out_ << std::flush;
}

void CChainListing::flush() {
    if (pending_.empty()) return;
    std::vector<std::string> text(pending_.size());
    // Each index writes only its own, already allocated slot of text and merely reads pending_, so
    // the workers need no lock and may finish in any order.
    parallelwork::forEachIndex(pending_.size(), [&](std::size_t i) {
        const pending_block& e = pending_[i];
        std::string out = blockHeader(e.counter, e.block);
        // Entries of listed are positions in this block's records, used without a range check:
        // each must be below records.size().
        for (std::uint32_t ri : e.listed) out += recordLine(e.block.records[ri]);
        out += blockFooter(e.block);
        text[i] = std::move(out);
    });
    std::string all;
    // Joined by index, which restores the order in which the blocks arrived.
    for (const std::string& t : text) all += t;
    out_ << all << std::flush;
    // Without this the next flush would print the same blocks again.
    pending_.clear();
}

void CChainListing::scanChain(CFunctions& status, const std::string& key, std::ostream& out) {
    CChainListing listing(out);
    CChainScan(status).scanChain(key, &listing);
}

long CChainListing::parseBlockFile(CFunctions& status, const std::string& key, std::ostream& out) {
    // The text is written inside the callback, so blocks already parsed are in the stream before
    // the parser returns its result.
    const long result = CLegacyBlockFile(status).parseBlockFile(key, [&](const Block& b) { out << legacyBlock(b); });
    out << std::flush;
    return result;
}

std::string CChainListing::recordLine(const CFunctions::record_structure& r) {
    std::string out = "        ";
    out += typeTag(r.typ);
    out += "  sender: ";
    out += shortKey(r.sndkey);
    out += " -> ";
    out += shortKey(r.rcvkey);
    out += " amt: ";
    out += textutil::shortNumber(r.amt);
    out += " time: ";
    out += printable(r.time);
    out += " net: ";
    out += printable(r.network);
    out += " typ ";
    out += CFunctions::formatInt(r.typ);
    out += "  ";
    out += " fee ";
    out += CFunctions::formatDouble(r.fee);
    out += " ";
    try {
        const std::string computed = CFunctions().getRecordHash(r);
        // Collected apart from out, so an exception in either check drops the half-built text and
        // its colour codes, and the line ends in a plain ERROR.
        std::string checks;
        // The two checks are independent: a record whose fields no longer give its stored hash
        // shows HASH_ERROR, yet can still show SIG_OK.
        if (computed == r.hash) {
            checks += kGreen;
            checks += " [HASH_OK]";
        } else {
            checks += "\n";
            checks += kRed;
            checks += "        [HASH_ERROR] ";
            checks += computed;
            checks += " == ";
            checks += printable(r.hash);
        }
        checks += kReset;
        // The signature signs the stored hash, as every validator checks it.
        if (CECDSACrypto().VerifyMessageCompressed(r.hash, r.sig, r.sndkey)) {
            checks += kGreen;
            checks += "    [SIG_OK]";
        } else {
            checks += kRed;
            checks += "    [SIG_ERROR]";
        }
        checks += kReset;
        out += checks;
    } catch (const std::exception&) {
        out += "ERROR\n";
        return out;
    }
    out += "\n";
    return out;
}
