/*
 * Supplies the text handling that request handlers build on: finding parameters in paths and
 * bodies, decoding them, and assembling JSON replies. For a POST with a body, submitted_value_any
 * looks for a quoted JSON member first and otherwise leaves the search for a form field to
 * submitted_value; without such a body the value comes from the query. On the way out, json_object
 * appends members to one string, and text_reply moves finished text into the reply. No call
 * depends on an earlier one, apart from the members gathered in a json_object.
 */
#include "http/route_helpers.h"

#include <charconv>
#include <cstdlib>
#include <sstream>

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace http {
namespace server3 {

namespace {

// Gives -1 for a byte that is no hex digit, which read_escape takes as the sign to use the stream
// instead.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The two bytes after a "%" read as a base-16 integer the way a formatted
// stream extraction reads one. Two hex digits, by far the usual case, are
// read directly; anything else (a blank, a sign, one digit) goes through
// the stream so the odd cases read exactly as it reads them.
bool read_escape(char first, char second, int& value) {
    const int high = hex_digit(first);
    const int low = hex_digit(second);
    if (high >= 0 && low >= 0) {
        value = high * 16 + low;
        return true;
    }
    // Examples of what ends up here: "4G" reads as 4 because reading stops at the G, while "G4"
    // has no leading digit and fails.
    std::istringstream in(std::string{first, second});
    in >> std::hex >> value;
    return !in.fail();
}

// With text "a=1&hash=ab&x=2", from 0 and name "hash", the value runs from just after the "=" to
// the next "&" and is "ab".
std::string value_after(const std::string& text, std::size_t from, const std::string& name) {
    const std::size_t at = text.find(name + "=", from);
    if (at == std::string::npos) return std::string();
    const std::size_t start = at + name.size() + 1;
    const std::size_t end = text.find('&', start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// For hash this gives "hash":" with the value's opening quote included, so a member with a blank
// after its colon, or with an unquoted value, is not matched.
std::string member_opening(std::string_view name) {
    std::string opening = "\"";
    opening.append(name);
    opening += "\":\"";
    return opening;
}

char lower_byte(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

void text_reply(reply& rep, reply::status_type status, std::string content, const std::string& content_type) {
    rep.status = status;
    rep.content = std::move(content);
    rep.headers.clear();
    // The size is taken from rep.content because the content parameter has already been moved
    // from.
    rep.headers.push_back({"Content-Length", std::to_string(rep.content.size())});
    rep.headers.push_back({"Content-Type", content_type});
}

bool form_url_decode(const std::string& in, std::string& out) {
    out.clear();
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        if (c == '%') {
            // i is below in.size(), so the subtraction cannot wrap. For "a%4" only one byte
            // follows the "%", and decoding fails.
            if (in.size() - i - 1 < 2) return false;
            int value = 0;
            if (!read_escape(in[i + 1], in[i + 2], value)) return false;
            // The stream also accepts a sign, so "%-1" reads as -1; the mask turns that into the
            // byte 255.
            out.push_back(static_cast<char>(value & 0xFF));
            // Skips the two bytes just read; the loop's own increment steps over the "%".
            i += 2;
        } else if (c == '+') {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return true;
}

std::string query_value(const std::string& path, const std::string& name) {
    const std::size_t question = path.find('?');
    if (question == std::string::npos) return std::string();
    return value_after(path, question + 1, name);
}

std::string submitted_value(const request& req, const std::string& path, const std::string& name) {
    if (req.method != "POST" || req.body.empty()) return query_value(path, name);
    // Tested separately from the extraction, because value_after returns an empty string both for
    // an empty value and for a missing name.
    if (req.body.find(name + "=") == std::string::npos) return req.body;
    const std::string raw = value_after(req.body, 0, name);
    std::string decoded;
    return form_url_decode(raw, decoded) ? decoded : raw;
}

std::string submitted_value_any(const request& req, const std::string& path, const std::string& name) {
    if (req.method == "POST" && !req.body.empty() && req.body.find(member_opening(name)) != std::string::npos)
        return json_field(req.body, name);
    return submitted_value(req, path, name);
}

std::string json_field(std::string_view text, std::string_view name) {
    const std::string opening = member_opening(name);
    const std::size_t at = text.find(opening);
    if (at == std::string_view::npos) return std::string();
    const std::size_t start = at + opening.size();
    const std::size_t end = text.find('"', start);
    if (end == std::string_view::npos) return std::string();
    return std::string(text.substr(start, end - start));
}

std::int64_t json_field_long(std::string_view text, std::string_view name) {
    return leading_long(json_field(text, name));
}

std::int64_t leading_long(std::string_view text) {
    // A string_view need not end in a NUL, which strtoll relies on to stop, so the text is copied
    // first.
    const std::string buffer(text);
    const long long value = std::strtoll(buffer.c_str(), nullptr, 10);
    return static_cast<std::int64_t>(value);
}

std::string json_escape(std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the test for values
        // below 0x20; the unsigned copy keeps UTF-8 bytes unescaped.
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

std::string request_header_value(const request& req, std::string_view name) {
    const std::string wanted = lowercase(name);
    for (const header& h : req.headers)
        if (h.name.size() == wanted.size() && lowercase(h.name) == wanted) return h.value;
    return std::string();
}

bool secret_equals(std::string_view expected, std::string_view given) {
    // Digests of every byte (a NUL included), so texts of any two lengths
    // are compared as 32 bytes each.
    unsigned char a[SHA256_DIGEST_LENGTH], b[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(expected.data()), expected.size(), a);
    SHA256(reinterpret_cast<const unsigned char*>(given.data()), given.size(), b);
    return CRYPTO_memcmp(a, b, sizeof a) == 0;
}

std::string lowercase(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lower_byte(c);
    return out;
}

std::string path_argument_after_prefix(const std::string& path, std::string_view prefix) {
    // A path no longer than the prefix gives an empty argument. With prefix "/a/", the path
    // "/a/b?x=1" gives "b".
    std::string rest = path.size() > prefix.size() ? path.substr(prefix.size()) : std::string();
    const std::size_t question = rest.find('?');
    if (question != std::string::npos) rest.resize(question);
    return rest;
}

const char* yes_no(bool value) { return value ? "yes" : "no"; }

std::string double_text(double value) {
    char buffer[64];
    // Six significant digits, a sign and an exponent fit easily into 64 bytes, so the error code
    // is not examined. to_chars writes no NUL, so result.ptr marks the end.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 6);
    return std::string(buffer, result.ptr);
}

void json_object::open(std::string_view name) {
    // out_ starts as a single "{", so a size above 1 means a member is already there and a comma
    // is needed. The name is written unescaped and must not need escaping.
    if (out_.size() > 1) out_.push_back(',');
    out_.push_back('"');
    out_.append(name);
    out_ += "\":";
}

json_object& json_object::text(std::string_view name, std::string_view value) {
    return stored(name, json_escape(value));
}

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

json_object& json_object::raw(std::string_view name, std::string_view json) {
    open(name);
    out_.append(json);
    return *this;
}

// The brace is added to a copy, so members can still be appended after a call; an object without
// members gives "{}".
std::string json_object::str() const { return out_ + "}"; }

std::string status_message_json(std::string_view status, std::string_view message) {
    // Only the message is escaped, so status has to be a plain word without quotes, backslashes or
    // control bytes.
    return json_object().stored("status", status).text("message", message).str();
}

}  // namespace server3
}  // namespace http
