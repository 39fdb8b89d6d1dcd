/*
 * Pulls single values, peer URLs and whole blocks out of the text another node answered with. The
 * status readers all go through hasMember and memberText or memberLong, which pass the work to
 * jsontext, and put their own defaults on top. Block reading splits the reply into brace-balanced
 * objects, shortens one that carries too many records, and only then hands it to
 * CFunctions::readBlocks. Nothing is kept between calls, so the methods may be called in any
 * order.
 */
#include "net/peerreplies.h"

#include <limits>

#include "ledger/jsontext.h"
#include "net/peerlimits.h"
#include "net/peerurl.h"

namespace {

// The end (inclusive) of the object that opens at text[open], or npos: the
// same brace matching as the block text reader's.
std::size_t balancingBrace(std::string_view text, std::size_t open) {
    // open must point at a '{': depth is then 1 after the first step, and 0 can only mean that
    // this same brace has closed.
    long depth = 0;
    for (std::size_t i = open; i < text.size(); ++i) {
        if (text[i] == '{') {
            ++depth;
        } else if (text[i] == '}' && --depth == 0) {
            return i;
        }
    }
    return std::string_view::npos;
}

// The block text cut just before its record key number `keep + 1`, with
// closing braces for every brace still open there; the whole text when it
// holds no more than `keep` record keys.
std::string_view cutAfterRecords(std::string_view block, std::size_t keep, std::string& storage) {
    static constexpr std::string_view kRecordKey = "\"record\":";
    // The search for record keys starts here, so a "record" key earlier in the block is not
    // counted.
    const std::size_t records = block.find("\"records\":");
    if (records == std::string_view::npos) return block;
    std::size_t at = records;
    for (std::size_t seen = 0;; ++seen) {
        at = block.find(kRecordKey, at);
        if (at == std::string_view::npos) return block;
        // seen is the number of keys already passed. With keep = 2 the loop stops on the third
        // key, and at marks where it begins.
        if (seen == keep) break;
        at += kRecordKey.size();
    }
    long depth = 0;
    // Counts from the start of the block, not from the records member, because the braces around
    // that member need closing too.
    for (std::size_t i = 0; i < at; ++i) {
        if (block[i] == '{')
            ++depth;
        else if (block[i] == '}')
            --depth;
    }
    // The returned view points into storage, so it holds only until the caller changes or reuses
    // that string.
    storage.assign(block.substr(0, at));
    // With keep = 1, {"records":[{"record":"a"},{"record":"b"}]} is cut after the third '{'. One
    // of the three has closed, so two '}' are added.
    if (depth > 0) storage.append(static_cast<std::size_t>(depth), '}');
    return storage;
}

}  // namespace

bool CPeerReplies::hasMember(std::string_view text, std::string_view key) { return jsontext::hasMember(text, key); }

std::string CPeerReplies::memberText(std::string_view text, std::string_view key) {
    return jsontext::memberText(text, key);
}

std::int64_t CPeerReplies::memberLong(std::string_view text, std::string_view key) {
    return jsontext::memberLong(text, key);
}

std::int64_t CPeerReplies::firstBlockFromStatus(std::string_view reply) {
    // memberLong alone gives 0 for a missing member, which would look like block 0; the test
    // beforehand keeps absence apart as -1.
    return hasMember(reply, "first_block_id") ? memberLong(reply, "first_block_id") : -1;
}

std::string CPeerReplies::firstBlockHashFromStatus(std::string_view reply) {
    return memberText(reply, "first_block_hash");
}

std::int64_t CPeerReplies::latestBlockFromStatus(std::string_view reply) {
    return hasMember(reply, "latest_block_id") ? memberLong(reply, "latest_block_id") : -1;
}

std::string CPeerReplies::latestBlockHashFromStatus(std::string_view reply) {
    return memberText(reply, "latest_block_hash");
}

std::string CPeerReplies::publicKeyFromStatus(std::string_view reply) { return memberText(reply, "public_key"); }

std::string CPeerReplies::publicNameFromStatus(std::string_view reply) { return memberText(reply, "public_name"); }

namespace {

std::int32_t versionMember(std::string_view reply, std::string_view key) {
    if (!CPeerReplies::hasMember(reply, key)) return 0;
    const std::int64_t value = CPeerReplies::memberLong(reply, key);
    // Checked before the cast, so 2147483648 gives 0 instead of wrapping to a negative version.
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) return 0;
    return static_cast<std::int32_t>(value);
}

}  // namespace

std::int32_t CPeerReplies::protocolVersionFromStatus(std::string_view reply) {
    return versionMember(reply, "protocol_version");
}

std::int32_t CPeerReplies::consensusRulesVersionFromStatus(std::string_view reply) {
    return versionMember(reply, "consensus_rules_version");
}

bool CPeerReplies::genesisMatchFromStatus(std::string_view reply) {
    return reply.find("\"genesis_match\":\"yes\"") != std::string_view::npos;
}

// Lenient on purpose: gossip needs the peer to hold the item, not to have
// connected it (peerreplies.h).
bool CPeerReplies::acceptedResponse(std::string_view reply) {
    for (std::string_view status :
         {"\"status\":\"accepted\"", "\"status\":\"stored\"", "\"status\":\"known\"", "\"status\":\"ok\""})
        if (reply.find(status) != std::string_view::npos) return true;
    // The bare word must be the whole reply; a search would also take "not accepted".
    return reply == "accepted";
}

std::vector<std::string> CPeerReplies::parsePeerUrlsFromJson(std::string_view reply, std::size_t maxUrls) {
    static constexpr std::string_view kOpening = "\"url\":\"";
    std::vector<std::string> urls;
    std::size_t at = 0;
    // Only URLs that were kept count toward maxUrls; a rejected value uses up none of it.
    while (urls.size() < maxUrls) {
        const std::size_t open = reply.find(kOpening, at);
        if (open == std::string_view::npos) break;
        const std::size_t start = open + kOpening.size();
        const std::size_t close = reply.find('"', start);
        if (close == std::string_view::npos) break;
        std::string url = CPeerUrl::normalizePeerUrl(reply.substr(start, close - start));
        if (!url.empty()) urls.push_back(std::move(url));
        at = close + 1;
    }
    return urls;
}

std::vector<CFunctions::block_structure> CPeerReplies::readBlocks(std::string_view reply,
                                                                  std::vector<std::string_view>* sources) {
    std::vector<CFunctions::block_structure> blocks;
    std::string cut;
    std::size_t at = 0;
    while (blocks.size() < static_cast<std::size_t>(peerlimits::max_blocks_per_sync_request)) {
        const std::size_t open = reply.find('{', at);
        if (open == std::string_view::npos) break;
        const std::size_t close = balancingBrace(reply, open);
        // An object that never closes ends the reading, and the blocks read before it are still
        // returned.
        if (close == std::string_view::npos) break;
        const std::string_view part = reply.substr(open, close - open + 1);
        // One record above the limit is kept on purpose: a block cut to exactly the limit would no
        // longer show that it had too many.
        const std::string_view text = cutAfterRecords(part, peerlimits::max_block_records + 1, cut);
        std::vector<CFunctions::block_structure> read = CFunctions::readBlocks(text);
        if (sources) {
            // A part cut short is not the text its block was read from.
            const bool whole = read.size() == 1 && text.data() == part.data();
            // One entry per block read, none when nothing was read, keeps sources in step with
            // blocks index by index. A view into cut is never stored, as the next cut overwrites
            // it.
            for (std::size_t k = 0; k < read.size(); ++k) sources->push_back(whole ? text : std::string_view());
        }
        for (CFunctions::block_structure& block : read) blocks.push_back(std::move(block));
        // Continues behind the whole object, so its inner braces are not taken for further blocks.
        at = close + 1;
    }
    return blocks;
}
