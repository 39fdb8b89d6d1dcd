#include "http/api/request_params.h"

#include <sstream>

#include "http/api/json_text.h"
#include "ledger/jsontext.h"
#include "ledger/textutil.h"

namespace http {
namespace server3 {

namespace {

// The two bytes after a "%" read as a base-16 integer the way a formatted
// stream extraction reads one. Two hex digits, by far the usual case, are
// read directly; anything else (a blank, a sign, one digit) goes through
// the stream so the odd cases read exactly as it reads them.
bool read_escape(char first, char second, int& value) {
    const int high = textutil::hexDigitValue(first);
    const int low = textutil::hexDigitValue(second);
    if (high >= 0 && low >= 0) {
        value = high * 16 + low;
        return true;
    }
    std::istringstream in(std::string{first, second});
    in >> std::hex >> value;
    return !in.fail();
}

// A decoded path byte that a path may not hold: one that would start a
// query or a fragment if the path were read as a target again, or a
// control byte.
bool refused_path_byte(char c) {
    const unsigned char b = static_cast<unsigned char>(c);
    return c == '?' || c == '#' || b < 0x20 || b == 0x7F;
}

// Every piece of the query between "&" and "=" decodes, so that any value
// query_value cuts out (a run of whole pieces) decodes as well.
bool query_decodes(const std::string& query) {
    std::string piece;
    std::size_t start = 0;
    while (start <= query.size()) {
        std::size_t end = query.find_first_of("&=", start);
        if (end == std::string::npos) end = query.size();
        if (!form_url_decode(query.substr(start, end - start), piece)) return false;
        start = end + 1;
    }
    return true;
}

std::string value_after(const std::string& text, std::size_t from, const std::string& name) {
    const std::size_t at = text.find(name + "=", from);
    if (at == std::string::npos) return std::string();
    const std::size_t start = at + name.size() + 1;
    const std::size_t end = text.find('&', start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The value of the first "name=" of a form body, up to "&", decoded (raw
// when it cannot be decoded); false when the body holds no "name=".
bool form_pair(const std::string& body, const std::string& name, std::string& value) {
    if (body.find(name + "=") == std::string::npos) return false;
    const std::string raw = value_after(body, 0, name);
    std::string decoded;
    value = form_url_decode(raw, decoded) ? decoded : raw;
    return true;
}

}  // namespace

bool form_url_decode(const std::string& in, std::string& out) {
    out.clear();
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        if (c == '%') {
            if (in.size() - i - 1 < 2) return false;
            int value = 0;
            if (!read_escape(in[i + 1], in[i + 2], value)) return false;
            out.push_back(static_cast<char>(value & 0xFF));
            i += 2;
        } else if (c == '+') {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return true;
}

bool decode_request_target(const std::string& target, std::string& out) {
    const std::size_t question = target.find('?');
    if (!form_url_decode(target.substr(0, question), out)) return false;
    for (char c : out)
        if (refused_path_byte(c)) return false;
    if (question == std::string::npos) return true;
    const std::string query = target.substr(question + 1);
    if (!query_decodes(query)) return false;
    out += '?';
    out += query;
    return true;
}

std::string query_value(const std::string& path, const std::string& name) {
    const std::size_t question = path.find('?');
    if (question == std::string::npos) return std::string();
    const std::string raw = value_after(path, question + 1, name);
    std::string decoded;
    return form_url_decode(raw, decoded) ? decoded : raw;
}

std::string submitted_value(const request& req, const std::string& path, const std::string& name) {
    if (req.method != "POST" || req.body.empty()) return query_value(path, name);
    std::string value;
    return form_pair(req.body, name, value) ? value : req.body;
}

bool posted_field(const request& req, const std::string& name, std::string& value) {
    if (req.method != "POST" || req.body.empty()) return false;
    if (!jsontext::hasMember(req.body, name)) return form_pair(req.body, name, value);
    value = json_field(req.body, name);
    return true;
}

std::string submitted_value_any(const request& req, const std::string& path, const std::string& name) {
    // A POST's fields are its body's: a field it lacks is not taken from
    // the query, so that what a form or a client sent is all that counts
    // ("POST /api/wallet/send?fee=0.09" with a body without a fee pays the
    // default fee, not 0.09).
    if (req.method == "POST") {
        std::string value;
        return posted_field(req, name, value) ? value : std::string();
    }
    return query_value(path, name);
}

std::string path_argument_after_prefix(const std::string& path, std::string_view prefix) {
    std::string rest = path.size() > prefix.size() ? path.substr(prefix.size()) : std::string();
    const std::size_t question = rest.find('?');
    if (question != std::string::npos) rest.resize(question);
    return rest;
}

std::string request_header_value(const request& req, std::string_view name) {
    const std::string wanted = lowercase(name);
    for (const header& h : req.headers)
        if (h.name.size() == wanted.size() && lowercase(h.name) == wanted) return h.value;
    return std::string();
}

}  // namespace server3
}  // namespace http
