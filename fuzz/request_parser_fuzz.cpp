// Fuzz target for the request-head parser. Each input is parsed whole and
// again in two pieces cut where its first byte says; both must agree on the
// result, the position and every field of the request, and the position must
// lie within the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "http/server/request_parser.h"

namespace {

bool same(const http::server3::request& a, const http::server3::request& b) {
    if (a.method != b.method || a.uri != b.uri || a.version_major != b.version_major ||
        a.version_minor != b.version_minor || a.headers.size() != b.headers.size())
        return false;
    for (std::size_t i = 0; i < a.headers.size(); ++i) {
        if (a.headers[i].name != b.headers[i].name || a.headers[i].value != b.headers[i].value) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using http::server3::request;
    using http::server3::request_parser;
    const char* begin = reinterpret_cast<const char*>(data);
    const char* end = begin + size;

    request whole;
    request_parser parser;
    const auto result = parser.parse(whole, begin, end);
    if (result.second < begin || result.second > end) std::abort();
    if (result.first == request_parser::indeterminate && result.second != end) std::abort();
    if (whole.version_major > 65535 || whole.version_minor > 65535 || whole.version_major < 0 ||
        whole.version_minor < 0)
        std::abort();

    const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
    request pieces;
    request_parser split;
    auto first = split.parse(pieces, begin, begin + cut);
    if (first.first == request_parser::indeterminate) first = split.parse(pieces, begin + cut, end);
    if (first.first != result.first || first.second != result.second || !same(whole, pieces)) std::abort();
    return 0;
}
