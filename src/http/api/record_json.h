// A record as the API's JSON listings write it: the mempool view, the
// explorer's blocks, the exchange's record and deposit answers and the wallet
// history all write a record's fields through these two functions, so that a
// member is named, ordered and escaped one way in every answer. What differs
// between the listings (whether key names are shown, whether the member key
// and the hash close the object) is the shape passed in.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "http/api/json_text.h"
#include "ledger/functions.h"

namespace http {
namespace server3 {

// The members a record object carries beside the record's own fields.
struct record_json_shape {
    // Member key -> public name: with it every key is followed by its name
    // ("from_name", "to_name", "member_name"); without it no name is written.
    const std::map<std::string, std::string>* names = nullptr;
    // "member_key" (the sender, as a JOIN or SET_NAME names its member) after "to_key".
    bool member_key = false;
    // "hash" as the object's last member.
    bool hash = true;
};

// "nonce" (only when above 0), "amount", "fee", "from_key" and "to_key",
// each key followed by its name when names is set: the money members of a
// record, with the payer and payee as the caller shows them.
void transfer_json_members(json_object& o, const CFunctions::record_structure& r, const std::string& from,
                           const std::string& to, const std::map<std::string, std::string>* names);

// "type", "network", "time", the money members (from the sender to the
// receiver), the member key when the shape asks for it, "name", "value" and
// the hash when the shape asks for it.
void record_json_members(json_object& o, const CFunctions::record_structure& r, const record_json_shape& shape);

}  // namespace server3
}  // namespace http
