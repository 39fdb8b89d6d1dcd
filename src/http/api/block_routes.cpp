/*
 * Serves blocks to peers and takes blocks from them. The reading routes look a block up by number
 * or hash, or step to its successor, and share one rule for an absent block: a number of zero or
 * less, answered with an empty 404. An announce names a block that the node may then fetch, while
 * a submit carries the blocks themselves. Both report through the same kind of outcome, which
 * tells stored blocks from those that joined the canonical chain.
 */
#include "http/api/block_routes.h"

#include "chain/store/blockdb.h"
#include "http/api/announce_route.h"
#include "http/api/json_text.h"
#include "http/api/rate_limiter.h"
#include "http/api/request_params.h"
#include "http/api/route_config.h"
#include "http/api/route_replies.h"
#include "net/peerpaths.h"
#include "net/inbound/receivedblock.h"
#include "ledger/logthrottle.h"

namespace http {
namespace server3 {

namespace {

using Block = CFunctions::block_structure;

// The rest of the path after a route's text, query part included: a hash
// then carries it, a number ignores it after its digits.
std::string rest_after(const std::string& path, const char* prefix) {
    // The path has to be at least as long as the prefix, or substr throws std::out_of_range.
    // Handlers therefore pass the same constant under which the route table lists them.
    return path.substr(std::char_traits<char>::length(prefix));
}

void no_block(reply& rep) { text_reply(rep, reply::not_found, std::string(), content_types::text); }

// 200 with the block text when the block is there (and has a hash, when
// asked), else the empty 404.
void answer_block(reply& rep, const Block& block, bool need_hash) {
    // The hash is asked for in all lookups but the one by number, which also hands out a block
    // whose hash is empty.
    if (block.number > 0 && (!need_hash || !block.hash.empty()))
        json_reply(rep, reply::ok, CFunctions().blockJSON(block));
    else
        no_block(rep);
}

void answer_numbered(reply& rep, CBlockDB& db, std::int64_t number) {
    // A negative number means there is nothing to look up, so the store is not asked. The default
    // block then leads to the 404, which relies on its number not being above zero.
    answer_block(rep, number >= 0 ? db.getBlock(number) : Block(), true);
}

// The block after `given` when both are there and the next one moves on.
void answer_next(reply& rep, CBlockDB& db, const Block& given, Block (CBlockDB::*step)(const Block&)) {
    if (given.number <= 0) return no_block(rep);
    // The step is a pointer to a member function, so that the walk by number and the walk by hash
    // share the checks around it.
    const Block next = (db.*step)(given);
    // A successor with the number of the given block counts as the end of the chain. Answered as a
    // block, it would keep a peer that walks forward asking for the same one again.
    if (next.number > 0 && next.number != given.number)
        json_reply(rep, reply::ok, CFunctions().blockJSON(next));
    else
        no_block(rep);
}

void blocks_first(const route_call& call) { answer_numbered(call.rep, call.db, call.db.getFirstBlockId()); }

void blocks_latest(const route_call& call) { answer_numbered(call.rep, call.db, call.db.getLatestBlockId()); }

void blocks_by_hash(const route_call& call) {
    answer_block(call.rep, call.db.getBlockByHash(rest_after(call.path, peerpaths::block_by_hash)), true);
}

void blocks_by_number(const route_call& call) {
    answer_block(call.rep, call.db.getBlock(leading_long(rest_after(call.path, peerpaths::block_by_number))), false);
}

void blocks_after(const route_call& call) {
    const Block given = call.db.getBlock(leading_long(rest_after(call.path, peerpaths::blocks_after)));
    answer_next(call.rep, call.db, given, &CBlockDB::getNextBlock);
}

void blocks_after_hash(const route_call& call) {
    const Block given = call.db.getBlockByHash(rest_after(call.path, peerpaths::blocks_after_hash));
    answer_next(call.rep, call.db, given, &CBlockDB::getNextBlockByHash);
}

// Up to N blocks following the block with hash H: ".../H" or ".../H/N".
void blocks_batch_after_hash(const route_call& call) {
    const std::string rest = rest_after(call.path, peerpaths::blocks_batch_after_hash);
    // With "abc/5" the slash is at 3, the hash is "abc" and the count 5. Without a slash find
    // gives npos, substr then takes the whole rest as the hash, and the default count stays.
    const std::size_t slash = rest.find('/');
    const std::string hash = rest.substr(0, slash);
    std::int64_t count = route_config::batch_default;
    if (slash != std::string::npos) count = leading_long(rest.substr(slash + 1));
    // The count comes from the request and steers both the loop and the memory reserved below, so
    // it is brought into range before either uses it.
    if (count < route_config::batch_min) count = route_config::batch_min;
    if (count > route_config::batch_max) count = route_config::batch_max;

    Block current = call.db.getBlockByHash(hash);
    if (current.number <= 0) return no_block(call.rep);
    CFunctions functions;
    std::string answer;
    for (std::int64_t i = 0; i < count; ++i) {
        Block next = call.db.getNextBlockByHash(current);
        // Reaching the end early is no error: the caller gets the blocks found so far, which may
        // be fewer than it asked for.
        if (next.number <= 0 || next.number == current.number) break;
        const std::string text = functions.blockJSON(next);
        // Blocks of a chain are much alike in size: room for all of them at
        // once, instead of growing (and copying) the answer again and again.
        if (answer.empty()) answer.reserve(text.size() * static_cast<std::size_t>(count) + text.size());
        // The block texts follow one another directly, with no separator or enclosing brackets
        // added here.
        answer += text;
        // The move has to come after the text is made, since next is not to be read afterwards;
        // the following round steps on from this block.
        current = std::move(next);
    }
    // A known block without a successor gets the same empty 404 as an unknown one.
    if (answer.empty()) return no_block(call.rep);
    json_reply(call.rep, reply::ok, answer);
}

// The members of a block announce's answer past the known one, in order.
std::string announce_json(const char* status, const CReceivedBlock::outcome& outcome, std::int64_t id,
                          const std::string& hash, const char* message) {
    return json_object()
        .stored("status", status)
        .flag("stored", outcome.stored())
        .flag("canonical", outcome.canonical)
        .flag("rebroadcast", outcome.rebroadcast)
        .number("block", id)
        .text("hash", hash)
        .text("message", message)
        .str();
}

void blocks_announce(const route_call& call) {
    const std::int64_t id = leading_long(submitted_value_any(call.req, call.path, "block"));
    const std::string hash = submitted_value_any(call.req, call.path, "hash");
    reply& rep = call.rep;

    // This refusal comes before take_announce, so an incomplete announce is not counted against
    // the limits.
    if (id < 1 || hash.empty())
        return json_reply(rep, reply::bad_request, status_message_json("invalid", "missing block or hash"));
    CInboundAnnounce::result taken;
    if (!take_announce(call, block_announce_family, {CInboundAnnounce::kind::block, id, hash, announcer_url(call)},
                       taken))
        return;

    using state = CInboundAnnounce::result::state;
    // A known block is answered with the number and hash that the node reports, the other states
    // with those of the announce.
    switch (taken.what) {
        case state::known:
            return json_reply(rep, reply::ok,
                              json_object()
                                  .stored("status", "known")
                                  .number("block", taken.known_number)
                                  .text("hash", taken.known_hash)
                                  .str());
        case state::no_source:
            return json_reply(rep, reply::accepted,
                              status_message_json("missing_source", "block unknown and no fetch peer supplied"));
        case state::pending:
            // Nothing has been stored yet, so a default outcome supplies the three flags.
            return json_reply(
                rep, reply::accepted,
                announce_json("pending", CReceivedBlock::outcome(), id, hash, "announced block is being fetched"));
        default: {  // fetched (take_announce answered the rest)
            const CReceivedBlock::outcome& outcome = taken.fetched.block;
            // Three endings are told apart: a canonical block gives "accepted" with 202, one
            // stored beside the chain gives "stored" with 202, and one that was not stored gives
            // "missing" with 404.
            const bool stored = outcome.stored();
            const char* message = !stored             ? "announced block not fetched"
                                  : outcome.canonical ? "announced block accepted into canonical chain"
                                                      : "announced block stored but not connected";
            return json_reply(rep, stored ? reply::accepted : reply::not_found,
                              announce_json(outcome.canonical ? "accepted"
                                            : stored          ? "stored"
                                                              : "missing",
                                            outcome, id, hash, message));
        }
    }
}

void blocks_submit(const route_call& call) {
    // The store's refusals of these blocks are logged at the sender's rate.
    const CLogThrottle::source_scope logSource(call.req.remote_address);
    CFunctions functions;
    // One submit may carry several blocks; they are stored in the order in which the parser
    // returns them.
    const std::vector<Block> blocks = functions.parseBlockJson(submitted_value(call.req, call.path, "block"));
    // These starting values are the answer when no block gets stored, be it an empty list or
    // numbers of zero or less: 400, "invalid", block -1 and an empty hash.
    bool stored = false, canonical = false, rebroadcast = false, rebuild = false;
    std::string message = "invalid block";
    std::int64_t answer_block = -1;
    std::string answer_hash;
    for (const Block& block : blocks) {
        if (block.number <= 0) continue;
        const CReceivedBlock::outcome outcome = CReceivedBlock::store(call.db, block, false);
        // The need for a rebuild is only noted here, so that a batch costs one rebuild after the
        // loop and not one per block.
        rebuild = rebuild || outcome.rebuild_needed;
        // Number, hash and message describe the last stored block, while the flags gather over the
        // batch. If block 7 joins the chain and block 8 is only stored, the status is "accepted",
        // the block 8 and the message "block stored but not connected".
        if (outcome.stored()) {
            stored = true;
            message = outcome.canonical ? "block accepted into canonical chain" : "block stored but not connected";
            answer_block = block.number;
            answer_hash = block.hash;
        }
        canonical = canonical || outcome.canonical;
        rebroadcast = rebroadcast || outcome.rebroadcast;
    }
    // The rebuild has to precede the reply, which reads the latest block number from the store;
    // the flags still show what each store call reported before it.
    if (rebuild) call.db.rebuildBestChainIndex();
    json_reply(call.rep, stored ? reply::accepted : reply::bad_request,
               json_object()
                   .stored("status", canonical ? "accepted"
                                     : stored  ? "stored"
                                               : "invalid")
                   .flag("stored", stored)
                   .flag("canonical", canonical)
                   .flag("rebroadcast", rebroadcast)
                   .number("block", answer_block)
                   .text("hash", answer_hash)
                   .number("latest_block_id", call.db.getLatestBlockId())
                   .text("message", message)
                   .str());
}

}  // namespace

const route_table& block_routes() {
    // Where a handler cuts its argument out of the path, its entry has to use the constant that
    // the handler passes to rest_after; with another one the hash or number would be cut at the
    // wrong place.
    static const route_table table = {
        {peerpaths::blocks_first, blocks_first},
        {peerpaths::blocks_latest, blocks_latest},
        {peerpaths::blocks_announce, blocks_announce},
        {peerpaths::blocks_submit, blocks_submit},
        {peerpaths::block_by_hash, blocks_by_hash},
        {peerpaths::blocks_batch_after_hash, blocks_batch_after_hash},
        {peerpaths::block_by_number, blocks_by_number},
        {peerpaths::blocks_after, blocks_after},
        {peerpaths::blocks_after_hash, blocks_after_hash},
    };
    return table;
}

}  // namespace server3
}  // namespace http
