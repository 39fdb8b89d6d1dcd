/*
 * Takes in a signed handoff message, keeps the latest accepted one and hands it back on request. A
 * submitted text must first have the strict flat shape; then its fields are hashed and compared
 * with the hash it carries, then the signature is verified, and only after that is the text
 * written. The stored block is looked up to report on the message, not to decide about it. The
 * file carries the message from one request to the next, with one mutex for its reads and writes,
 * and its text passes the shape check again before it goes into an answer.
 */
#include "http/api/handoff_routes.h"

#include <fstream>
#include <iterator>
#include <mutex>

#include "chain/store/blockdb.h"
#include "http/api/json_text.h"
#include "http/api/request_params.h"
#include "http/api/route_config.h"
#include "http/api/route_replies.h"
#include "ledger/atomicfile.h"
#include "ledger/ecdsacrypto.h"
#include "net/blockhandoff.h"
#include "net/peerpaths.h"

namespace http {
namespace server3 {

// The extern declaration in the header gives this name external linkage; a const array defined
// without it would be private to this file.
const char HANDOFF_FILE[] = "handoff.dat";

namespace {

// Serialises the file's writes with each other and with reads.
std::mutex& handoff_file_mutex() {
    // Built on the first call; the language makes other threads wait until that is done, so there
    // is one mutex for all callers.
    static std::mutex mutex;
    return mutex;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Reads one "..." at text[at] whose bytes are no double quote, backslash or
// control byte; at moves past it.
bool read_plain_string(const std::string& text, std::size_t& at) {
    // With at on the first quote of "ab": the scan finds the closing quote at index 3 and leaves
    // at on 4; an empty string moves at by 2. After false, at stays where the scan stopped, so the
    // caller has to give up.
    if (at >= text.size() || text[at] != '"') return false;
    for (++at; at < text.size(); ++at) {
        // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, pass. Where char is signed they
        // would be negative and fall under the 0x20 test.
        const unsigned char c = static_cast<unsigned char>(text[at]);
        if (c == '"') {
            ++at;
            return true;
        }
        // With backslashes refused there are no escapes, so the first double quote after the
        // opening one ends the string.
        if (c == '\\' || c < 0x20 || c == 0x7F) return false;
    }
    return false;
}

void skip_blanks(const std::string& text, std::size_t& at) {
    while (at < text.size() && is_blank(text[at])) ++at;
}

std::string error_json(const char* status, const char* message) { return status_message_json(status, message); }

}  // namespace

// Walks the text once with a single index. {"a":"1"} and {} are accepted, while {"a":1} fails
// because a value must open with a quote.
bool is_flat_json_object(const std::string& text) {
    if (text.size() > route_config::handoff_max_bytes) return false;
    std::size_t at = 0;
    skip_blanks(text, at);
    if (at >= text.size() || text[at++] != '{') return false;
    skip_blanks(text, at);
    if (at < text.size() && text[at] == '}') {
        ++at;
    } else {
        for (;;) {
            if (!read_plain_string(text, at)) return false;
            skip_blanks(text, at);
            if (at >= text.size() || text[at++] != ':') return false;
            skip_blanks(text, at);
            if (!read_plain_string(text, at)) return false;
            skip_blanks(text, at);
            if (at >= text.size()) return false;
            const char c = text[at++];
            if (c == '}') break;
            if (c != ',') return false;
            // The loop goes back to reading a key, so {"a":"1",} fails on its closing brace.
            skip_blanks(text, at);
        }
    }
    skip_blanks(text, at);
    // Anything but blanks after the closing brace would spoil the answer into which the text is
    // later inserted.
    return at == text.size();
}

std::string read_handoff_file() {
    std::lock_guard<std::mutex> lock(handoff_file_mutex());
    std::ifstream in(HANDOFF_FILE, std::ios::binary);
    // A missing file and an empty one give the same result, and handoff_latest_json answers both
    // with status "empty".
    if (!in) return std::string();
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool write_handoff_file(const std::string& text) {
    std::lock_guard<std::mutex> lock(handoff_file_mutex());
    return CAtomicFile::write(HANDOFF_FILE, text, 0644);
}

std::string submit_handoff_json(CBlockDB& db, const std::string& text, bool& stored_out) {
    // Stays false on every early return, so the route answers 400 for each of them.
    stored_out = false;
    if (text.empty()) return error_json("error", "Missing handoff message.");
    if (!is_flat_json_object(text)) return error_json("invalid", "Handoff message is not a flat JSON object.");

    const std::int64_t block_number = json_field_long(text, "block_number");
    const std::string block_hash = json_field(text, "block_hash");
    const std::string parent_hash = json_field(text, "parent_hash");
    const std::string creator = json_field(text, "creator");
    const std::int64_t next_slot = json_field_long(text, "next_slot");
    const std::string next_creator = json_field(text, "next_creator");
    const std::string member_set_hash = json_field(text, "active_member_set_hash");
    const std::string handoff_hash = json_field(text, "handoff_hash");
    const std::string signature = json_field(text, "signature");
    // The parent hash, next creator and member set hash may be empty here, but they still go into
    // the hash below.
    if (block_number <= 0 || block_hash.empty() || creator.empty() || next_slot <= 0 || handoff_hash.empty() ||
        signature.empty())
        return error_json("error", "Incomplete handoff message.");

    // The signature is checked over handoff_hash alone, so the hash is first rebuilt from the
    // seven fields. Without this comparison a valid signature would say nothing about them.
    const std::string expected = CBlockHandoff::handoffHash(block_number, block_hash, parent_hash, creator, next_slot,
                                                            next_creator, member_set_hash);
    if (expected != handoff_hash) return error_json("invalid", "Handoff hash does not match message fields.");
    if (!CECDSACrypto().VerifyMessageCompressed(handoff_hash, signature, creator))
        return error_json("invalid", "Handoff signature is invalid.");

    const CFunctions::block_structure block = db.getBlockByHash(block_hash);
    const bool known = block.number > 0;
    // If the hash belongs to stored block 8 but the message says 7, the answer is "no"; if the
    // store does not have the hash, it is "unknown". The message is stored in both cases.
    const bool matches = known && block.number == block_number && block.previous_block_hash == parent_hash &&
                         block.creator_key == creator;
    if (!write_handoff_file(text)) return error_json("error", "Unable to store handoff message.");
    stored_out = true;
    return json_object()
        .stored("status", "accepted")
        .stored("verification", "hash_signature_valid")
        .flag("block_known", known)
        .stored("block_matches", matches ? "yes"
                                 : known ? "no"
                                         : "unknown")
        .number("block_number", block_number)
        .number("next_slot", next_slot)
        .text("next_creator", next_creator)
        .str();
}

std::string handoff_latest_json(CBlockDB& db) {
    const std::string text = read_handoff_file();
    if (text.empty()) return error_json("empty", "No handoff message has been received.");
    // Only flat objects are ever written, but the file may have been edited
    // by hand: anything else is not inserted into the answer.
    if (!is_flat_json_object(text)) return error_json("error", "Stored handoff message is not a flat JSON object.");
    // Looked up anew for each request, so the flag can turn from "no" to "yes" once the block is
    // in the store.
    const bool known = db.getBlockByHash(json_field(text, "block_hash")).number > 0;
    return json_object().stored("status", "ok").flag("block_known", known).raw("handoff", text).str();
}

namespace {

void handoff_latest(const route_call& call) { json_reply(call.rep, reply::ok, handoff_latest_json(call.db)); }

void handoff_submit(const route_call& call) {
    bool stored = false;
    std::string answer = submit_handoff_json(call.db, submitted_value(call.req, call.path, "handoff"), stored);
    json_reply(call.rep, stored ? reply::accepted : reply::bad_request, std::move(answer));
}

}  // namespace

const route_table& handoff_routes() {
    static const route_table table = {
        {peerpaths::handoff_latest, handoff_latest},
        {peerpaths::handoff_submit, handoff_submit},
    };
    return table;
}

}  // namespace server3
}  // namespace http
