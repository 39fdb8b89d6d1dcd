// Fuzz target for the decoding of request parameters: percent and plus
// decoding, the split of a request target into its decoded path and its
// query, and the fields of a query, a form body or a JSON body
// (submitted_value, posted_field, submitted_value_any). The input is a
// field name on its first line (fuzz::splitParameter), then the request
// target on a line, then the body. Decoding never grows a text, a decoded
// path holds no byte that could start a query or a fragment, the query is
// kept as sent, and every field reader agrees with the readers it is made
// of.
#include <string>

#include "fuzz/fuzz.h"
#include "http/api/request_params.h"

using namespace http::server3;

namespace {

request makeRequest(const std::string& method, const std::string& target, const std::string& body) {
    request req;
    req.method = method;
    req.uri = target;
    req.body = body;
    req.version_major = 1;
    req.remote_address = "127.0.0.1";
    return req;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view parameter, rest;
    fuzz::splitParameter(fuzz::text(data, size), parameter, rest);
    const std::string name(parameter);
    const std::size_t cut = rest.find('\n');
    const std::string target(rest.substr(0, cut));
    const std::string body(cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1));

    std::string decoded;
    const bool whole = form_url_decode(target, decoded);
    fuzz::check(decoded.size() <= target.size(), "decoding never grows a text");
    if (target.find('%') == std::string::npos) {
        fuzz::check(whole, "a text without escapes decodes");
        std::string plus = target;
        for (char& c : plus)
            if (c == '+') c = ' ';
        fuzz::check(decoded == plus, "without escapes only a plus changes, into a blank");
    }

    std::string path;
    if (decode_request_target(target, path)) {
        const std::size_t query = path.find('?');
        for (std::size_t i = 0; i < std::min(query, path.size()); ++i) {
            const unsigned char c = static_cast<unsigned char>(path[i]);
            fuzz::check(c >= 0x20 && c != 0x7f && c != '#', "a decoded path holds no control byte or fragment");
        }
        const std::size_t sent = target.find('?');
        fuzz::check((query == std::string::npos) == (sent == std::string::npos), "a query is kept where sent");
        if (query != std::string::npos)
            fuzz::check(path.substr(query) == target.substr(sent), "the query is kept as sent");
        const std::string value = query_value(path, name);
        fuzz::check(query != std::string::npos || value.empty(), "a path without a query gives no value");
        fuzz::check(value.size() <= path.size(), "a query value is part of the query");

        const request get = makeRequest("GET", target, std::string());
        std::string untouched = "untouched";
        fuzz::check(!posted_field(get, name, untouched) && untouched == "untouched", "a GET posts no field");
        fuzz::check(submitted_value_any(get, path, name) == value, "a GET's field is its query value");
        fuzz::check(submitted_value(get, path, name) == value, "a GET's parameter is its query value");

        const request post = makeRequest("POST", target, body);
        std::string posted;
        if (posted_field(post, name, posted))
            fuzz::check(submitted_value_any(post, path, name) == posted, "a posted field wins");
        const std::string parameter = submitted_value(post, path, name);
        fuzz::check(body.empty() || parameter.size() <= body.size(), "a posted parameter is part of the body");
    }
    return 0;
}
