// The answer to one request: status, header lines and content, written to the
// socket as a sequence of buffers that point into the reply itself and into
// the constant status lines. Also the canned HTML replies.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "http/server/header.h"

namespace http {
namespace server3 {

struct reply {
    // The status codes the server writes; any other value is written as 500.
    enum status_type {
        ok = 200,
        created = 201,
        accepted = 202,
        no_content = 204,
        multiple_choices = 300,
        moved_permanently = 301,
        moved_temporarily = 302,
        not_modified = 304,
        bad_request = 400,
        unauthorized = 401,
        forbidden = 403,
        not_found = 404,
        internal_server_error = 500,
        not_implemented = 501,
        bad_gateway = 502,
        service_unavailable = 503
    };

    status_type status = ok;      // status code
    std::vector<header> headers;  // header lines, written in this order
    std::string content;          // body, written unchanged after the head

    // The reply as buffers: status line; for each header its name, ": ", its
    // value and CR LF; one more CR LF; the content. The buffers refer to this
    // reply's texts, so the reply must outlive the write that uses them.
    std::vector<boost::asio::const_buffer> to_buffers() const;

    // A reply with that status, its stock HTML text as content and exactly
    // the headers "Content-Length" (the content's size) and "Content-Type"
    // ("text/html"), in that order.
    static reply stock_reply(status_type status);
};

namespace misc_strings {
extern const char name_value_separator[2];  // ": "
extern const char crlf[2];                  // CR LF
}  // namespace misc_strings

namespace status_strings {
// The status line of a code, ending in CR LF ("HTTP/1.0 200 OK\r\n"); any
// code outside the table gives the line of 500. The text is a constant that
// lives for the whole process.
boost::asio::const_buffer to_buffer(reply::status_type status);
}  // namespace status_strings

namespace stock_replies {
// The canned HTML text of a code: empty for 200; 500 for any code outside
// the table.
std::string to_string(reply::status_type status);
}  // namespace stock_replies

}  // namespace server3
}  // namespace http
