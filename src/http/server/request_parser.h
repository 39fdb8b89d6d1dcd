// The incremental parser of a request head (request line, headers, empty
// line). A pure state machine: it is fed bytes as they arrive, in any number
// of pieces, and never touches a socket. One parser serves one request.
//
// Line ends are CR LF; the request line is method, one blank, target, one
// blank, "HTTP/" digits "." digits; a header is a token name, ":", one blank
// and a value without control bytes; a line starting with blanks or tabs
// continues the previous header's value. Version numbers above 65535 are bad,
// and so is a head with more than max_header_count headers, refused at the
// first byte of the one too many.
#pragma once

#include <utility>

#include "http/server/request.h"

namespace http {
namespace server3 {

class request_parser {
public:
    // The outcome after a byte: the head is complete (good), malformed (bad),
    // or more bytes are needed (indeterminate).
    enum result_type { good, bad, indeterminate };

    request_parser() = default;

    // Feeds the bytes [begin, end) in order, filling req's method, uri,
    // version and headers, and stops at the first byte after which the
    // result is decided. Returns the result and the position after the last
    // byte consumed (end when the bytes ran out undecided). Bytes after a
    // good head are not consumed.
    std::pair<result_type, const char*> parse(request& req, const char* begin, const char* end);

private:
    // One step of the state machine.
    result_type consume(request& req, char input);

    static bool is_char(int c);      // 0 to 127
    static bool is_ctl(int c);       // 0 to 31, or 127
    static bool is_tspecial(int c);  // the separators of a token
    static bool is_digit(int c);     // "0" to "9"
    static bool is_token(int c);     // a character, neither control nor separator

    // Adds a digit to a version number; false when it would pass the bound.
    static bool accumulate(int& number, char digit);

    enum state : unsigned char {
        method_start,
        method,
        uri,
        http_version_h,
        http_version_t_1,
        http_version_t_2,
        http_version_p,
        http_version_slash,
        http_version_major_start,
        http_version_major,
        http_version_minor_start,
        http_version_minor,
        expecting_newline_1,
        header_line_start,
        header_lws,
        header_name,
        space_before_header_value,
        header_value,
        expecting_newline_2,
        expecting_newline_3
    };
    state state_ = method_start;  // the current state; keeps across calls of parse
};

}  // namespace server3
}  // namespace http
