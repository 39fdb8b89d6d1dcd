/*
 * Parses a request head one byte at a time, writing each accepted byte straight into the request.
 * The parse method loops over a piece of input and consume advances a single state variable, so a
 * head may be split between any two bytes and continue with the next call. The same request object
 * must be passed each time, because the partly read method, target, version and last header live
 * there and not in the parser. A bad result leaves the request partly filled.
 */
#include "http/server/request_parser.h"

#include "http/server/server_limits.h"

namespace http {
namespace server3 {

std::pair<request_parser::result_type, const char*> request_parser::parse(request& req, const char* begin,
                                                                          const char* end) {
    while (begin != end) {
        // The position moves past the byte before the result is looked at, so after a good head it
        // points at the first body byte, or at the end if none has arrived yet.
        const result_type result = consume(req, *begin++);
        if (result != indeterminate) return {result, begin};
    }
    return {indeterminate, begin};
}

request_parser::result_type request_parser::consume(request& req, char input) {
    // A byte is taken as a signed character, so bytes 128 to 255 are neither
    // characters nor control characters.
    const int c = static_cast<signed char>(input);
    switch (state_) {
        case method_start:
            if (!is_token(c)) return bad;
            state_ = method;
            req.method.push_back(input);
            return indeterminate;
        case method:
            if (c == ' ') {
                state_ = uri;
                return indeterminate;
            }
            if (!is_token(c)) return bad;
            req.method.push_back(input);
            return indeterminate;
        case uri:
            if (c == ' ') {
                state_ = http_version_h;
                return indeterminate;
            }
            if (is_ctl(c)) return bad;
            req.uri.push_back(input);
            return indeterminate;
        case http_version_h:
            if (c != 'H') return bad;
            state_ = http_version_t_1;
            return indeterminate;
        case http_version_t_1:
            if (c != 'T') return bad;
            state_ = http_version_t_2;
            return indeterminate;
        case http_version_t_2:
            if (c != 'T') return bad;
            state_ = http_version_p;
            return indeterminate;
        case http_version_p:
            if (c != 'P') return bad;
            state_ = http_version_slash;
            return indeterminate;
        case http_version_slash:
            if (c != '/') return bad;
            // The digits are accumulated onto these fields, so both must start from zero.
            req.version_major = 0;
            req.version_minor = 0;
            state_ = http_version_major_start;
            return indeterminate;
        case http_version_major_start:
            // A separate start state demands at least one digit, so "HTTP/.1" is refused; the
            // following state accepts further digits or the dot.
            if (!is_digit(c) || !accumulate(req.version_major, input)) return bad;
            state_ = http_version_major;
            return indeterminate;
        case http_version_major:
            if (c == '.') {
                state_ = http_version_minor_start;
                return indeterminate;
            }
            if (!is_digit(c) || !accumulate(req.version_major, input)) return bad;
            return indeterminate;
        case http_version_minor_start:
            if (!is_digit(c) || !accumulate(req.version_minor, input)) return bad;
            state_ = http_version_minor;
            return indeterminate;
        case http_version_minor:
            if (c == '\r') {
                state_ = expecting_newline_1;
                return indeterminate;
            }
            if (!is_digit(c) || !accumulate(req.version_minor, input)) return bad;
            return indeterminate;
        case expecting_newline_1:
            if (c != '\n') return bad;
            state_ = header_line_start;
            return indeterminate;
        case header_line_start:
            if (c == '\r') {
                state_ = expecting_newline_3;
                return indeterminate;
            }
            // A continuation needs a header to extend. Before the first header a blank or tab
            // falls through to the token test below and is refused.
            if (!req.headers.empty() && (c == ' ' || c == '\t')) {
                state_ = header_lws;
                return indeterminate;
            }
            if (!is_token(c) || req.headers.size() >= max_header_count) return bad;
            // From here on the name and value bytes go to the last header in the list, so it has
            // to be appended before its first byte is stored.
            req.headers.push_back(header());
            req.headers.back().name.push_back(input);
            state_ = header_name;
            return indeterminate;
        // Leading blanks and tabs of a continuation are dropped and nothing is put in their place:
        // "ab", a line end and "  cd" give the value "abcd". A continuation holding only blanks
        // adds nothing.
        case header_lws:
            if (c == '\r') {
                state_ = expecting_newline_2;
                return indeterminate;
            }
            if (c == ' ' || c == '\t') return indeterminate;
            if (is_ctl(c)) return bad;
            req.headers.back().value.push_back(input);
            state_ = header_value;
            return indeterminate;
        case header_name:
            if (c == ':') {
                state_ = space_before_header_value;
                return indeterminate;
            }
            if (!is_token(c)) return bad;
            req.headers.back().name.push_back(input);
            return indeterminate;
        case space_before_header_value:
            // Just one blank is skipped, and it is required. A second one already belongs to the
            // value, so "A:  b" yields " b", while "A: " followed directly by the line end yields
            // an empty value.
            if (c != ' ') return bad;
            state_ = header_value;
            return indeterminate;
        case header_value:
            if (c == '\r') {
                state_ = expecting_newline_2;
                return indeterminate;
            }
            // A tab counts as a control byte, so it is refused within a value although it may
            // start a continuation line.
            if (is_ctl(c)) return bad;
            req.headers.back().value.push_back(input);
            return indeterminate;
        case expecting_newline_2:
            if (c != '\n') return bad;
            state_ = header_line_start;
            return indeterminate;
        // This is the one way to a good result: the line feed of the empty line that ends the
        // head.
        case expecting_newline_3: return c == '\n' ? good : bad;
    }
    return bad;
}

bool request_parser::is_char(int c) { return c >= 0 && c <= 127; }

// Negative values, from bytes 128 to 255, fall outside both ranges and so are not control bytes.
bool request_parser::is_ctl(int c) { return (c >= 0 && c <= 31) || c == 127; }

bool request_parser::is_tspecial(int c) {
    switch (c) {
        case '(':
        case ')':
        case '<':
        case '>':
        case '@':
        case ',':
        case ';':
        case ':':
        case '\\':
        case '"':
        case '/':
        case '[':
        case ']':
        case '?':
        case '=':
        case '{':
        case '}':
        case ' ':
        case '\t': return true;
        default: return false;
    }
}

bool request_parser::is_digit(int c) { return c >= '0' && c <= '9'; }

// The range test comes in first for those negative values, which the other two tests would let
// through.
bool request_parser::is_token(int c) { return is_char(c) && !is_ctl(c) && !is_tspecial(c); }

bool request_parser::accumulate(int& number, char digit) {
    // The number never exceeds the bound before this step, so multiplying by ten cannot overflow
    // an int. With the bound at 65535, 6553 followed by 5 is accepted and followed by 6 is
    // refused, leaving the number at 6553. Leading zeros do no harm, since the value is limited
    // and not the count of digits.
    const int next = number * 10 + (digit - '0');
    if (next > max_version_number) return false;
    number = next;
    return true;
}

}  // namespace server3
}  // namespace http
