// Reading the parameters of an API request: the query part of its path, a
// posted form or JSON body, the part of the path after a route's prefix, and
// its headers.
#pragma once

#include <string>
#include <string_view>

#include "http/server/request.h"
#include "ledger/textutil.h"

namespace http {
namespace server3 {

// Percent and plus decoding: "%" and two bytes read as a base-16 number (as a
// formatted stream reads one: leading blanks skipped, reading stops at the
// first non-digit) give one byte, "+" a blank, any other byte itself. False,
// with out holding the part decoded so far, when "%" has fewer than two bytes
// after it or no number can be read from them.
bool form_url_decode(const std::string& in, std::string& out);

// A request target split at its first "?" before anything is decoded: out
// is the path decoded with form_url_decode, then, when the target has a
// query, "?" and the query as sent; each of its values is decoded apart, by
// query_value. So an escaped "?", "&" or "=" stays inside the path or the
// value that holds it and never starts a query or a parameter. False when
// the path cannot be decoded, when the decoded path holds a "?", a "#", a
// NUL or another control byte (below 0x20, or DEL), or when a piece of the
// query between "&" and "=" cannot be decoded.
bool decode_request_target(const std::string& target, std::string& out);

// The value that the query of a path made by decode_request_target gives
// name: after the first "?", the first occurrence of name followed by "="
// (anywhere, so "hash=" is also found in "xhash="), up to the next "&" or
// the end, decoded with form_url_decode (the raw value when that fails).
// Empty when there is no "?" or no such occurrence.
std::string query_value(const std::string& path, const std::string& name);

// One request parameter, for the routes whose body is a record, block or
// JSON text. For a POST with a body: the value of the first "name=" in the
// body (up to "&", decoded with form_url_decode; the raw value when that
// fails), or the whole body when it holds no "name=", so that a posted
// record, block or JSON text is delivered whole. Otherwise query_value of
// the path.
std::string submitted_value(const request& req, const std::string& path, const std::string& name);
// The value a POST body gives name: its JSON member (json_field, when the
// body holds the member opening "name":") or else its form pair (the first
// "name=", up to "&", decoded; raw when that cannot be decoded). False,
// value untouched, when the request is no POST with a body or the body
// holds neither.
bool posted_field(const request& req, const std::string& name, std::string& value);
// One field of a form or JSON request: for a POST, posted_field (its body
// only, never the query); for any other method, query_value of the path. A
// field the request lacks is empty, never the whole body.
std::string submitted_value_any(const request& req, const std::string& path, const std::string& name);

// The path without prefix.size() leading bytes, cut before its first "?".
// The caller has made sure the path begins with the prefix.
std::string path_argument_after_prefix(const std::string& path, std::string_view prefix);

// The value of the first header whose name equals name ignoring ASCII case;
// empty when there is none.
std::string request_header_value(const request& req, std::string_view name);

// ASCII "A" to "Z" made lower case, every other byte unchanged.
using textutil::lowercase;

}  // namespace server3
}  // namespace http
