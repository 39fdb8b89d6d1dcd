/*
 * Turns a reply into a list of buffers for one gathered write, and builds the canned HTML replies.
 * One table of complete status lines feeds both: to_buffers sends a line as it stands, while the
 * stock text cuts its code and reason phrase out of the same line. Both look it up through
 * line_of, so the status line and the HTML agree even for a code outside the table.
 */
#include "http/server/reply.h"

#include <cstddef>
#include <cstring>

namespace http {
namespace server3 {

namespace {

struct status_line {
    reply::status_type status;
    const char* text;  // "HTTP/1.0 " + code + " " + reason phrase + CR LF
};

// The status lines are constants of static storage: the write buffers point
// into them, and they exist before any code runs.
const status_line status_lines[] = {
    {reply::ok, "HTTP/1.0 200 OK\r\n"},
    {reply::created, "HTTP/1.0 201 Created\r\n"},
    {reply::accepted, "HTTP/1.0 202 Accepted\r\n"},
    {reply::no_content, "HTTP/1.0 204 No Content\r\n"},
    {reply::multiple_choices, "HTTP/1.0 300 Multiple Choices\r\n"},
    {reply::moved_permanently, "HTTP/1.0 301 Moved Permanently\r\n"},
    {reply::moved_temporarily, "HTTP/1.0 302 Moved Temporarily\r\n"},
    {reply::not_modified, "HTTP/1.0 304 Not Modified\r\n"},
    {reply::bad_request, "HTTP/1.0 400 Bad Request\r\n"},
    {reply::unauthorized, "HTTP/1.0 401 Unauthorized\r\n"},
    {reply::forbidden, "HTTP/1.0 403 Forbidden\r\n"},
    {reply::not_found, "HTTP/1.0 404 Not Found\r\n"},
    {reply::internal_server_error, "HTTP/1.0 500 Internal Server Error\r\n"},
    {reply::not_implemented, "HTTP/1.0 501 Not Implemented\r\n"},
    {reply::bad_gateway, "HTTP/1.0 502 Bad Gateway\r\n"},
    {reply::service_unavailable, "HTTP/1.0 503 Service Unavailable\r\n"},
};

// "HTTP/1.0 " and the three digits and blank before the reason phrase.
constexpr std::size_t reason_offset = 13;

// The table entry of a code; the entry of 500 for a code outside the table.
const status_line& line_of(reply::status_type status) {
    // The fallback is noted in passing; the 500 entry must stay in the table, or an unknown code
    // would dereference null.
    const status_line* fallback = nullptr;
    for (const status_line& line : status_lines) {
        if (line.status == status) return line;
        if (line.status == reply::internal_server_error) fallback = &line;
    }
    return *fallback;
}

}  // namespace

namespace misc_strings {
// These are arrays of exactly two characters, not string literals, because the buffers made from
// them span the whole array and a terminating zero would be sent too.
const char name_value_separator[2] = {':', ' '};
const char crlf[2] = {'\r', '\n'};
}  // namespace misc_strings

namespace status_strings {
boost::asio::const_buffer to_buffer(reply::status_type status) {
    const char* text = line_of(status).text;
    return boost::asio::buffer(text, std::strlen(text));
}
}  // namespace status_strings

namespace stock_replies {
std::string to_string(reply::status_type status) {
    const status_line& line = line_of(status);
    if (line.status == reply::ok) return std::string();
    if (line.status == reply::no_content)
        return "<html><head><title>No Content</title></head><body><h1>204 Content</h1></body></html>";
    const std::string text = line.text;
    // For "HTTP/1.0 404 Not Found\r\n", 24 characters long, this takes 24 - 13 - 2 = 9 characters
    // from offset 13, "Not Found"; the code is the 3 characters from offset 9, "404".
    const std::string reason = text.substr(reason_offset, text.size() - reason_offset - 2);
    const std::string code = text.substr(reason_offset - 4, 3);
    return "<html><head><title>" + reason + "</title></head><body><h1>" + code + " " + reason + "</h1></body></html>";
}
}  // namespace stock_replies

std::vector<boost::asio::const_buffer> reply::to_buffers() const {
    std::vector<boost::asio::const_buffer> buffers;
    // Four buffers for each header, plus the status line, the blank line and the content: two
    // headers make 11.
    buffers.reserve(headers.size() * 4 + 3);
    buffers.push_back(status_strings::to_buffer(status));
    for (const header& h : headers) {
        buffers.push_back(boost::asio::buffer(h.name));
        buffers.push_back(boost::asio::buffer(misc_strings::name_value_separator));
        buffers.push_back(boost::asio::buffer(h.value));
        buffers.push_back(boost::asio::buffer(misc_strings::crlf));
    }
    buffers.push_back(boost::asio::buffer(misc_strings::crlf));
    buffers.push_back(boost::asio::buffer(content));
    return buffers;
}

reply reply::stock_reply(reply::status_type status) {
    reply rep;
    rep.status = status;
    // The content must be set before the headers, since Content-Length is taken from its size: 85
    // for a 404, 0 for a 200, whose stock text is empty.
    rep.content = stock_replies::to_string(status);
    rep.headers.push_back({"Content-Length", std::to_string(rep.content.size())});
    rep.headers.push_back({"Content-Type", "text/html"});
    return rep;
}

}  // namespace server3
}  // namespace http
