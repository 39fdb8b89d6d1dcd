// The block handoff routes: the receiving side of the signed message a block
// creator sends its peers after a block, naming the block and the next
// slot's creator.
//
// "/api/handoff/submit" (POST) checks the message's shape, fields, hash and
// signature, compares it with the stored block when there is one, and keeps
// the latest accepted message in "handoff.dat"; "/api/handoff/latest"
// returns it. Only a flat JSON object of "key":"value" members whose texts
// hold no double quote, backslash or control byte, at most 4 KiB, is ever
// stored, so the stored text can be returned inside another answer.
#pragma once

#include <string>

#include "http/api/route.h"

class CBlockDB;

namespace http {
namespace server3 {

// The file that holds the last accepted message, in the working directory.
extern const char HANDOFF_FILE[];  // "handoff.dat"

// The answer to a submitted message; stored_out tells whether it was written
// to the file (the route then answers 202, otherwise 400).
std::string submit_handoff_json(CBlockDB& db, const std::string& text, bool& stored_out);
// The answer of "/api/handoff/latest".
std::string handoff_latest_json(CBlockDB& db);

// True when text is one JSON object of string members ("key":"value",
// blanks allowed between the parts) whose keys and values hold no double
// quote, backslash or control byte, and is at most
// route_config::handoff_max_bytes long.
bool is_flat_json_object(const std::string& text);

// The whole content of "handoff.dat"; empty when it cannot be read.
std::string read_handoff_file();
// Replaces "handoff.dat" with exactly text, atomically: a reader sees the old
// message or the new one, never part of one. False when it cannot be written.
bool write_handoff_file(const std::string& text);

// "/api/handoff/latest", "/api/handoff/submit".
const route_table& handoff_routes();

}  // namespace server3
}  // namespace http
