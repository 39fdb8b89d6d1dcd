// JSON as the API writes and reads it, as text.
//
// Answers are JSON objects written as text in a fixed member order, without
// white space: every number is a quoted decimal text, every truth value the
// quoted word "yes" or "no", and text that can hold arbitrary bytes passes
// through json_escape. Values read from requests and replies are found by
// plain text search for a quoted member ("name":"), never by a JSON parser,
// as the record and block text forms are read: json_field is the member
// reader of ledger/jsontext.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace http {
namespace server3 {

// The text between the first "name":" in text and the next double quote;
// empty when either is missing (jsontext::memberText).
std::string json_field(std::string_view text, std::string_view name);
// json_field read as a decimal integer in the manner of atol: 0 when absent
// or not a number (jsontext::memberLong).
std::int64_t json_field_long(std::string_view text, std::string_view name);
// The leading decimal integer of text in the manner of atol (leading white
// space and a sign allowed, digits up to the first other byte; 0 when there
// are none); saturates instead of overflowing (textutil::parseLeadingDecimal).
std::int64_t leading_long(std::string_view text);

// The text for a JSON string value: double quote and backslash get a
// backslash before them, line feed and carriage return become \n and \r, and
// every other control byte (0 to 31 and 127) becomes \u00XX, so that no byte
// from a peer can make an answer invalid JSON. Other bytes are unchanged.
std::string json_escape(std::string_view text);

// "yes" or "no".
const char* yes_no(bool value);
// A double as answers and console lines show it (textutil::shortNumber):
// 0.1, 2.5, 1.23457e+06.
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

// A JSON array built element by element, in call order.
class json_array {
public:
    // An element written as it is; json must be valid JSON (an object's str()).
    json_array& raw(std::string_view json);
    // The array with its closing bracket: "[]" when it has no element.
    std::string str() const;

private:
    std::string out_ = "[";
};

// {"status":"word","message":"sentence"}, the message escaped; when reason
// is not empty, a "reason" member follows the message: what caused a
// refusal whose message callers rely on as it stands.
std::string status_message_json(std::string_view status, std::string_view message, std::string_view reason = {});

}  // namespace server3
}  // namespace http
