// Fuzz target for the reading of other nodes' answers: the status members,
// the gossip answer test, the peer list and the bounded block reader. The
// bounds must hold whatever a peer sends, every URL taken must be in normal
// form, and a reply within the bounds reads as the block reader reads it.
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "ledger/jsontext.h"
#include "net/peerlimits.h"
#include "net/peerreplies.h"
#include "net/peerurl.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view reply = fuzz::text(data, size);

    if (!jsontext::hasMember(reply, "latest_block_id"))
        fuzz::check(CPeerReplies::latestBlockFromStatus(reply) == -1, "an absent tip reads as -1");
    CPeerReplies::latestBlockFromStatus(reply);
    CPeerReplies::firstBlockFromStatus(reply);
    CPeerReplies::firstBlockHashFromStatus(reply);
    CPeerReplies::latestBlockHashFromStatus(reply);
    CPeerReplies::publicKeyFromStatus(reply);
    CPeerReplies::publicNameFromStatus(reply);
    CPeerReplies::protocolVersionFromStatus(reply);
    CPeerReplies::consensusRulesVersionFromStatus(reply);
    CPeerReplies::genesisMatchFromStatus(reply);
    CPeerReplies::acceptedResponse(reply);

    constexpr std::size_t kMaxUrls = 8;
    for (const std::string& url : CPeerReplies::parsePeerUrlsFromJson(reply, kMaxUrls))
        fuzz::check(!url.empty() && CPeerUrl::normalizePeerUrl(url) == url, "a peer URL taken is in normal form");
    fuzz::check(CPeerReplies::parsePeerUrlsFromJson(reply, kMaxUrls).size() <= kMaxUrls, "the URL bound holds");

    const std::vector<CFunctions::block_structure> blocks = CPeerReplies::readBlocks(reply);
    fuzz::check(blocks.size() <= static_cast<std::size_t>(peerlimits::max_blocks_per_sync_request),
                "the block count bound holds");
    for (const CFunctions::block_structure& b : blocks)
        fuzz::check(b.records.size() <= peerlimits::max_block_records + 1, "the record count bound holds");
    // Within the bounds (no more record keys than a block may hold, fewer
    // blocks than a reply may give) nothing is cut.
    std::size_t recordKeys = 0;
    for (std::size_t at = reply.find("\"record\":"); at != std::string_view::npos;
         at = reply.find("\"record\":", at + 1))
        ++recordKeys;
    if (recordKeys <= peerlimits::max_block_records &&
        blocks.size() < static_cast<std::size_t>(peerlimits::max_blocks_per_sync_request)) {
        const std::vector<CFunctions::block_structure> plain = CFunctions::readBlocks(reply);
        CFunctions functions;
        bool same = plain.size() == blocks.size();
        for (std::size_t i = 0; same && i < blocks.size(); ++i)
            same = functions.blockJSON(plain[i]) == functions.blockJSON(blocks[i]);
        fuzz::check(same, "a reply within the bounds reads as the block reader reads it");
    }
    return 0;
}
