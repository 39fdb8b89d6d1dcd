// The shared pieces of every API route: reading request parameters, building
// JSON answers as text, and filling a reply with exactly the two headers
// every answer carries.
//
// Answers are JSON objects written as text in a fixed member order, without
// white space: every number is a quoted decimal text, every truth value the
// quoted word "yes" or "no", and text that can hold arbitrary bytes passes
// through json_escape. Values read from requests and replies are found by
// plain text search for a quoted member ("name":"), never by a JSON parser,
// as the record and block text forms are read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/reply.h"
#include "http/request.h"

namespace http {
namespace server3 {

namespace content_types {
constexpr char json[] = "application/json";
constexpr char text[] = "text/plain";
constexpr char html[] = "text/html";
}  // namespace content_types

// Sets status and content and replaces the headers by exactly
// "Content-Length" (the content's size in bytes) and "Content-Type".
void text_reply(reply& rep, reply::status_type status, std::string content, const std::string& content_type);

// Percent and plus decoding: "%" and two bytes read as a base-16 number (as a
// formatted stream reads one: leading blanks skipped, reading stops at the
// first non-digit) give one byte, "+" a blank, any other byte itself. False,
// with out holding the part decoded so far, when "%" has fewer than two bytes
// after it or no number can be read from them.
bool form_url_decode(const std::string& in, std::string& out);

// The value that the query part of the decoded path gives name: after the
// first "?", the first occurrence of name followed by "=" (anywhere, so
// "hash=" is also found in "xhash="), up to the next "&" or the end. Empty
// when there is no "?" or no such occurrence. Not decoded again.
std::string query_value(const std::string& path, const std::string& name);

// One request parameter. For a POST with a body: the value of the first
// "name=" in the body (up to "&", decoded with form_url_decode; the raw value
// when that fails), or the whole body when it holds no "name=", so that a
// posted record, block or JSON text is delivered whole. Otherwise
// query_value of the path.
std::string submitted_value(const request& req, const std::string& path, const std::string& name);
// The same, but for a POST whose body holds the member opening "name":" the
// result is json_field of the body.
std::string submitted_value_any(const request& req, const std::string& path, const std::string& name);

// The text between the first "name":" in text and the next double quote;
// empty when either is missing.
std::string json_field(std::string_view text, std::string_view name);
// json_field read as a decimal integer in the manner of atol: 0 when absent
// or not a number.
std::int64_t json_field_long(std::string_view text, std::string_view name);
// The leading decimal integer of text in the manner of atol (leading white
// space and a sign allowed, digits up to the first other byte; 0 when there
// are none); saturates instead of overflowing.
std::int64_t leading_long(std::string_view text);

// The text for a JSON string value: double quote and backslash get a
// backslash before them, line feed and carriage return become \n and \r, and
// every other control byte (0 to 31 and 127) becomes \u00XX, so that no byte
// from a peer can make an answer invalid JSON. Other bytes are unchanged.
std::string json_escape(std::string_view text);

// The value of the first header whose name equals name ignoring ASCII case;
// empty when there is none.
std::string request_header_value(const request& req, std::string_view name);

// True when the two texts are equal byte for byte, compared so that the time
// taken says nothing about where they differ: both are hashed (SHA-256) and
// the digests compared in constant time. For API keys a client sends.
bool secret_equals(std::string_view expected, std::string_view given);

// ASCII "A" to "Z" made lower case, every other byte unchanged.
std::string lowercase(std::string_view text);

// The path without prefix.size() leading bytes, cut before its first "?".
// The caller has made sure the path begins with the prefix.
std::string path_argument_after_prefix(const std::string& path, std::string_view prefix);

// "yes" or "no".
const char* yes_no(bool value);
// A double in general notation with at most six significant digits, as
// printf's "%g" writes it: 0.1, 2.5, 1.23457e+06.
std::string double_text(double value);

// A JSON object built member by member, in call order.
class json_object {
public:
    // "name":"value" with the value passed through json_escape.
    json_object& text(std::string_view name, std::string_view value);
    // "name":"value" with the value written as it is: only for values that
    // cannot hold a double quote, backslash or control byte (hashes, keys).
    json_object& stored(std::string_view name, std::string_view value);
    // "name":"123".
    json_object& number(std::string_view name, std::int64_t value);
    // "name":"2.5" (double_text).
    json_object& decimal(std::string_view name, double value);
    // "name":"yes" or "name":"no".
    json_object& flag(std::string_view name, bool value);
    // "name":json with json inserted unquoted; json must be valid JSON.
    json_object& raw(std::string_view name, std::string_view json);
    // The object with its closing brace.
    std::string str() const;

private:
    void open(std::string_view name);
    std::string out_ = "{";
};

// {"status":"word","message":"sentence"}, the message escaped.
std::string status_message_json(std::string_view status, std::string_view message);

}  // namespace server3
}  // namespace http
