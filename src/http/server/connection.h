// One client connection of the HTTP server: it reads exactly one request
// (the head through the parser, then the body the head declares), hands it to
// the handler, writes the reply and shuts the connection down. No keep-alive.
//
// A connection lives under shared ownership: every pending read or write
// holds a shared pointer to it, so it is released, its socket closed, when
// the last one completes without issuing another. Its handlers run through
// its own strand, so they never run concurrently with each other.
//
// Bounds (server_limits): a head over max_head_size, a declared body over
// max_body_size, or a Content-Length that is negative or not a decimal number
// gets the stock 400; a request not complete within request_timeout or a reply
// not written within reply_timeout closes the connection without more ado.
// A handler that throws is answered with the stock 500.
//
// The server's connection_registry counts the connection from start() until
// it is released, and may pick it for eviction while its request (head or
// body) is incomplete.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "http/server/connection_registry.h"
#include "http/server/handler_function.h"
#include "http/server/reply.h"
#include "http/server/request.h"
#include "http/server/request_parser.h"
#include "http/server/server_limits.h"

namespace http {
namespace server3 {

class connection : public std::enable_shared_from_this<connection> {
public:
    // A connection whose socket is not yet open. The handler, the limits and
    // the registry belong to the server and outlive it.
    connection(boost::asio::io_context& io_context, const request_handler_function& handler,
               const server_limits& limits, connection_registry& registry);
    ~connection();
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    // The socket the acceptor fills.
    boost::asio::ip::tcp::socket& socket();

    // Counts the connection in the registry under the client's address,
    // starts the request time-out and issues the first read.
    void start();

    // Closes the connection to make room for another, unless its request has
    // become complete meanwhile. May be called from any thread.
    void evict();

private:
    // Issues the next read into buffer_.
    void read_more();
    // Completion of a read: feeds the parser or collects the body.
    void handle_read(const boost::system::error_code& error, std::size_t bytes_transferred);
    // The head is complete: checks the declared body and collects what of it
    // came with the head.
    void handle_head(const char* rest, const char* end);
    // Calls the handler once and writes its reply.
    void process_request();
    // Writes reply_ completely, under the reply time-out.
    void write_reply();
    // Replaces the reply by the stock one of that status and writes it.
    void write_stock_reply(reply::status_type status);
    // The declared body length: from the first header named exactly
    // "Content-Length" or "content-length", 0 when there is none. False when
    // its value is not a decimal number (a negative one included).
    bool request_content_length(std::uint64_t& length) const;
    // Completion of the write: shuts the socket down in both directions.
    void handle_write(const boost::system::error_code& error);
    // The request is complete or refused: tells the registry, once.
    void request_finished();
    // Arms timer_ to close the socket after the given time.
    void arm_timer(std::chrono::milliseconds timeout);
    // Completion of timer_: closes the socket when its time has come.
    void handle_timeout(const boost::system::error_code& error);

    boost::asio::strand<boost::asio::io_context::executor_type> strand_;  // every handler runs through it
    boost::asio::ip::tcp::socket socket_;                                 // the accepted connection
    const request_handler_function& request_handler_;                     // the server's handler
    const server_limits& limits_;                                         // the server's bounds
    connection_registry& registry_;                                       // the server's count of open connections
    std::uint64_t registry_id_ = 0;                                       // this one's id there; 0 before start()
    bool request_complete_ = false;                                       // the request was complete or refused
    std::array<char, read_buffer_size> buffer_;                           // every read lands here, from its start
    request request_;                                                     // the request being filled
    request_parser request_parser_;    // parser of the head; keeps its state across reads
    std::size_t head_size_ = 0;        // bytes of the head consumed so far
    reply reply_;                      // the reply to be sent
    bool body_pending_ = false;        // the head is complete and body bytes are awaited
    std::uint64_t body_length_ = 0;    // the body length the head declared
    boost::asio::steady_timer timer_;  // the request or reply time-out
};

}  // namespace server3
}  // namespace http
