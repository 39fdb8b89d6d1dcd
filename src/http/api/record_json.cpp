/*
 * Appends a record's members to an object the caller has opened and will close, so call order is
 * member order. record_json_members writes the money members through transfer_json_members.
 */
#include "http/api/record_json.h"

#include "chain/walletfigures.h"

namespace http {
namespace server3 {

namespace {

// "key_name":"name of key" when names is set.
void name_member(json_object& o, const char* member, const std::string& key,
                 const std::map<std::string, std::string>* names) {
    if (names) o.text(member, CWalletFigures::nameForKey(*names, key));
}

}  // namespace

void transfer_json_members(json_object& o, const CFunctions::record_structure& r, const std::string& from,
                           const std::string& to, const std::map<std::string, std::string>* names) {
    // A nonce of 0 or less leaves the member out, so readers must allow for its absence.
    if (r.nonce > 0) o.number("nonce", r.nonce);
    o.decimal("amount", r.amt).decimal("fee", r.fee).text("from_key", from);
    name_member(o, "from_name", from, names);
    o.text("to_key", to);
    name_member(o, "to_name", to, names);
}

void record_json_members(json_object& o, const CFunctions::record_structure& r, const record_json_shape& shape) {
    // stored does not escape, so typeName must return plain words; network and time are record
    // text and go through text.
    o.stored("type", CFunctions::typeName(r.typ)).text("network", r.network).text("time", r.time);
    transfer_json_members(o, r, r.sndkey, r.rcvkey, shape.names);
    if (shape.member_key) {
        // The same key as from_key above, repeated under the member's own label.
        o.text("member_key", r.sndkey);
        name_member(o, "member_name", r.sndkey, shape.names);
    }
    o.text("name", r.name).text("value", r.value);
    if (shape.hash) o.text("hash", r.hash);
}

}  // namespace server3
}  // namespace http
