/*
 * Builds JSON answers by appending to one string, and reads single members out of JSON text
 * through the ledger helpers. Free text is escaped on its way in, while prepared values and nested
 * JSON are appended as they are, so the caller must choose the method that fits the value. Numbers
 * and flags are written as quoted strings.
 */
#include "http/api/json_text.h"

#include "ledger/jsontext.h"
#include "ledger/textutil.h"

namespace http {
namespace server3 {

std::string json_field(std::string_view text, std::string_view name) { return jsontext::memberText(text, name); }

std::int64_t json_field_long(std::string_view text, std::string_view name) { return jsontext::memberLong(text, name); }

std::int64_t leading_long(std::string_view text) { return textutil::parseLeadingDecimal(text); }

std::string json_escape(std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Unsigned, so that UTF-8 bytes from 0x80 up are copied unchanged instead of counting as
        // negative and below 0x20.
        const unsigned char u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default:
                if (u < 0x20 || u == 0x7F) {
                    out += "\\u00";
                    out.push_back(hex[u >> 4]);
                    out.push_back(hex[u & 15]);
                } else {
                    out.push_back(c);
                }
        }
    }
    return out;
}

const char* yes_no(bool value) { return value ? "yes" : "no"; }

std::string double_text(double value) { return textutil::shortNumber(value); }

void json_object::open(std::string_view name) {
    // A length above 1 means that a member already follows the opening brace, so a comma is due.
    // The name is not escaped and must need no escaping.
    if (out_.size() > 1) out_.push_back(',');
    out_.push_back('"');
    out_.append(name);
    out_ += "\":";
}

json_object& json_object::text(std::string_view name, std::string_view value) {
    return stored(name, json_escape(value));
}

// Appends the value without escaping it: a double quote or a line break in it would break the
// answer.
json_object& json_object::stored(std::string_view name, std::string_view value) {
    open(name);
    out_.push_back('"');
    out_.append(value);
    out_.push_back('"');
    return *this;
}

json_object& json_object::number(std::string_view name, std::int64_t value) {
    return stored(name, std::to_string(value));
}

json_object& json_object::decimal(std::string_view name, double value) { return stored(name, double_text(value)); }

json_object& json_object::flag(std::string_view name, bool value) { return stored(name, yes_no(value)); }

// The text must be one complete JSON value; an empty one would leave the member without a value.
json_object& json_object::raw(std::string_view name, std::string_view json) {
    open(name);
    out_.append(json);
    return *this;
}

// Closes a copy and leaves out_ open, so members can still be added after a call.
std::string json_object::str() const { return out_ + "}"; }

json_array& json_array::raw(std::string_view json) {
    if (out_.size() > 1) out_.push_back(',');
    out_.append(json);
    return *this;
}

std::string json_array::str() const { return out_ + "]"; }

std::string status_message_json(std::string_view status, std::string_view message, std::string_view reason) {
    json_object out;
    // The status is inserted unescaped, so it has to be a plain word, while message and reason may
    // hold any text.
    out.stored("status", status).text("message", message);
    if (!reason.empty()) out.text("reason", reason);
    return out.str();
}

}  // namespace server3
}  // namespace http
