// The reply's serialised form, byte for byte: the status lines, the stock
// HTML replies and the order of header lines and content.
#include "http/server/reply.h"

#include <gtest/gtest.h>

#include <string>

using http::server3::reply;

namespace {

// Everything the server would write for a reply, in order.
std::string written(const reply& rep) {
    // Both tests of whole replies compare through this one string, so how the reply is divided
    // into buffers does not matter, only the bytes and their order.
    std::string out;
    // The buffers do not own their memory, so the bytes are copied out here while rep is still
    // alive. Appending by pointer and size keeps zero bytes, where a plain C string append would
    // stop at the first one.
    for (const auto& buffer : rep.to_buffers()) out.append(static_cast<const char*>(buffer.data()), buffer.size());
    return out;
}

// One row pairs a code given to stock_reply with the complete text expected from written(): status
// line, two headers, blank line and page.
struct StockCase {
    // Also the value the built reply must still carry, even for a code outside the table such as
    // 429, whose text is that of 500.
    reply::status_type status;
    // Ends at its first zero byte, so a row can only describe a reply that has none.
    const char* bytes;  // the whole reply as written
};

// The expected bytes are written out literally, not derived from the code.
const StockCase stockCases[] = {
    {reply::ok, "HTTP/1.0 200 OK\r\nContent-Length: 0\r\nContent-Type: text/html\r\n\r\n"},
    {reply::created,
     "HTTP/1.0 201 Created\r\nContent-Length: 81\r\nContent-Type: "
     "text/html\r\n\r\n<html><head><title>Created</title></head><body><h1>201 Created</h1></body></html>"},
    {reply::accepted,
     "HTTP/1.0 202 Accepted\r\nContent-Length: 83\r\nContent-Type: "
     "text/html\r\n\r\n<html><head><title>Accepted</title></head><body><h1>202 Accepted</h1></body></html>"},
    {reply::no_content,
     "HTTP/1.0 204 No Content\r\nContent-Length: 84\r\nContent-Type: text/html\r\n\r\n<html><head><title>No "
     "Content</title></head><body><h1>204 Content</h1></body></html>"},
    {reply::multiple_choices,
     "HTTP/1.0 300 Multiple Choices\r\nContent-Length: 99\r\nContent-Type: "
     "text/html\r\n\r\n<html><head><title>Multiple Choices</title></head><body><h1>300 Multiple "
     "Choices</h1></body></html>"},
    {reply::moved_permanently,
     "HTTP/1.0 301 Moved Permanently\r\nContent-Length: 101\r\nContent-Type: text/html\r\n\r\n<html><head><title>Moved "
     "Permanently</title></head><body><h1>301 Moved Permanently</h1></body></html>"},
    {reply::moved_temporarily,
     "HTTP/1.0 302 Moved Temporarily\r\nContent-Length: 101\r\nContent-Type: text/html\r\n\r\n<html><head><title>Moved "
     "Temporarily</title></head><body><h1>302 Moved Temporarily</h1></body></html>"},
    {reply::not_modified,
     "HTTP/1.0 304 Not Modified\r\nContent-Length: 91\r\nContent-Type: text/html\r\n\r\n<html><head><title>Not "
     "Modified</title></head><body><h1>304 Not Modified</h1></body></html>"},
    {reply::bad_request,
     "HTTP/1.0 400 Bad Request\r\nContent-Length: 89\r\nContent-Type: text/html\r\n\r\n<html><head><title>Bad "
     "Request</title></head><body><h1>400 Bad Request</h1></body></html>"},
    {reply::unauthorized,
     "HTTP/1.0 401 Unauthorized\r\nContent-Length: 91\r\nContent-Type: "
     "text/html\r\n\r\n<html><head><title>Unauthorized</title></head><body><h1>401 Unauthorized</h1></body></html>"},
    {reply::forbidden,
     "HTTP/1.0 403 Forbidden\r\nContent-Length: 85\r\nContent-Type: "
     "text/html\r\n\r\n<html><head><title>Forbidden</title></head><body><h1>403 Forbidden</h1></body></html>"},
    {reply::not_found,
     "HTTP/1.0 404 Not Found\r\nContent-Length: 85\r\nContent-Type: text/html\r\n\r\n<html><head><title>Not "
     "Found</title></head><body><h1>404 Not Found</h1></body></html>"},
    {reply::internal_server_error,
     "HTTP/1.0 500 Internal Server Error\r\nContent-Length: 109\r\nContent-Type: "
     "text/html\r\n\r\n<html><head><title>Internal Server Error</title></head><body><h1>500 Internal Server "
     "Error</h1></body></html>"},
    {reply::not_implemented,
     "HTTP/1.0 501 Not Implemented\r\nContent-Length: 97\r\nContent-Type: text/html\r\n\r\n<html><head><title>Not "
     "Implemented</title></head><body><h1>501 Not Implemented</h1></body></html>"},
    {reply::bad_gateway,
     "HTTP/1.0 502 Bad Gateway\r\nContent-Length: 89\r\nContent-Type: text/html\r\n\r\n<html><head><title>Bad "
     "Gateway</title></head><body><h1>502 Bad Gateway</h1></body></html>"},
    {reply::service_unavailable,
     "HTTP/1.0 503 Service Unavailable\r\nContent-Length: 105\r\nContent-Type: "
     "text/html\r\n\r\n<html><head><title>Service Unavailable</title></head><body><h1>503 Service "
     "Unavailable</h1></body></html>"},
    {static_cast<reply::status_type>(429),
     "HTTP/1.0 500 Internal Server Error\r\nContent-Length: 109\r\nContent-Type: "
     "text/html\r\n\r\n<html><head><title>Internal Server Error</title></head><body><h1>500 Internal Server "
     "Error</h1></body></html>"},
};

}  // namespace

// Runs each row through stock_reply and then to_buffers, so a change in either the page text or
// the serialising shows up here. A changed page also needs its Content-Length updated: the Created
// page is 81 bytes, and its row says so.
TEST(ReplyTest, StockRepliesAreWrittenByteForByte) {
    for (const StockCase& c : stockCases) {
        SCOPED_TRACE(static_cast<int>(c.status));
        const reply rep = reply::stock_reply(c.status);
        // The code is kept as given: the 429 row expects 429 here, although its status line and
        // page read 500.
        EXPECT_EQ(rep.status, c.status);
        // This has to be an ASSERT, since the next lines index both headers. A failure ends the
        // whole test, leaving the later rows unchecked.
        ASSERT_EQ(rep.headers.size(), 2u);
        EXPECT_EQ(rep.headers[0].name, "Content-Length");
        EXPECT_EQ(rep.headers[1].name, "Content-Type");
        EXPECT_EQ(written(rep), c.bytes);
    }
}

// Builds replies by hand instead of through stock_reply, to check the serialising alone.
TEST(ReplyTest, HeadersAndContentAreWrittenInOrderUnchanged) {
    reply rep;
    rep.status = reply::not_found;
    rep.headers.push_back({"Content-Length", "7"});
    rep.headers.push_back({"Content-Type", "application/json"});
    // An empty value still gets its full line, "X-Empty: " with the blank after the colon, then
    // the line end.
    rep.headers.push_back({"X-Empty", ""});
    // The explicit 7 counts a, the zero byte, b, CR, LF and the two braces. Without it the string
    // would end after "a".
    rep.content = std::string("a\0b\r\n{}", 7);
    // The expected text holds the same zero byte, so it needs its length too: 24 for the status
    // line, 19, 32 and 11 for the headers, 2 for the blank line and 7 for the content make 95.
    EXPECT_EQ(written(rep), std::string("HTTP/1.0 404 Not Found\r\nContent-Length: 7\r\n"
                                        "Content-Type: application/json\r\nX-Empty: \r\n\r\na\0b\r\n{}",
                                        95));

    // With nothing set, the reply is expected to be a 200 with no added headers, and the blank
    // line that ends the head is still written.
    reply bare;
    EXPECT_EQ(written(bare), "HTTP/1.0 200 OK\r\n\r\n");
}

// Calls the two lookups directly, without building a reply. The codes fall below the known ones
// (0, 100), between them (205, 429) and above them (505, 511).
TEST(ReplyTest, CodesOutsideTheTableGiveTheLinesAndTextOf500) {
    // 511 is the largest value the enumeration can hold (its values need
    // nine bits); a cast of anything larger would itself be undefined.
    for (int code : {0, 100, 205, 429, 505, 511}) {
        SCOPED_TRACE(code);
        const auto status = static_cast<reply::status_type>(code);
        const auto line = http::server3::status_strings::to_buffer(status);
        EXPECT_EQ(std::string(static_cast<const char*>(line.data()), line.size()),
                  "HTTP/1.0 500 Internal Server Error\r\n");
        // Compared with the page for 500 itself; its literal text is pinned by the
        // internal_server_error row of stockCases.
        EXPECT_EQ(http::server3::stock_replies::to_string(status),
                  http::server3::stock_replies::to_string(reply::internal_server_error));
    }
}
