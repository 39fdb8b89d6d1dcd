#include "http/server/connection.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

namespace http {
namespace server3 {

namespace {

// A Content-Length value: decimal digits, with blanks allowed around them.
// False for anything else, a sign included; a number too large for 64 bits
// gives the largest value, which every bound refuses.
bool parse_length(const std::string& text, std::uint64_t& length) {
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    const std::size_t first_digit = i;
    std::uint64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const unsigned digit = static_cast<unsigned>(text[i] - '0');
        value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
    }
    if (i == first_digit) return false;
    while (i < text.size() && text[i] == ' ') ++i;
    if (i != text.size()) return false;
    length = value;
    return true;
}

}  // namespace

connection::connection(boost::asio::io_context& io_context, const request_handler_function& handler,
                       const server_limits& limits, connection_registry& registry)
    : strand_(boost::asio::make_strand(io_context)),
      socket_(io_context),
      request_handler_(handler),
      limits_(limits),
      registry_(registry),
      timer_(io_context) {}

connection::~connection() {
    if (registry_id_ != 0) registry_.remove(registry_id_, head_size_ + request_.body.size());
}

boost::asio::ip::tcp::socket& connection::socket() { return socket_; }

void connection::start() {
    boost::system::error_code ignored;
    const auto peer = socket_.remote_endpoint(ignored);
    if (!ignored) request_.remote_address = peer.address().to_string();
    registry_id_ = registry_.add(request_.remote_address, weak_from_this());
    arm_timer(limits_.request_timeout);
    read_more();
}

void connection::evict() {
    boost::asio::post(strand_, [self = shared_from_this()] {
        if (self->request_complete_) return;
        // Closing cancels the pending read, whose handler then ends the
        // connection.
        boost::system::error_code ignored;
        self->socket_.close(ignored);
    });
}

void connection::request_finished() {
    if (request_complete_) return;
    request_complete_ = true;
    registry_.request_done(registry_id_);
}

void connection::read_more() {
    socket_.async_read_some(
        boost::asio::buffer(buffer_),
        boost::asio::bind_executor(
            strand_, [self = shared_from_this()](const boost::system::error_code& error, std::size_t bytes) {
                self->handle_read(error, bytes);
            }));
}

void connection::handle_read(const boost::system::error_code& error, std::size_t bytes_transferred) {
    // A failed read, end of stream included, drops the connection unanswered.
    if (error) return;
    const char* begin = buffer_.data();
    const char* end = begin + bytes_transferred;

    if (body_pending_) {
        request_.body.append(begin, end);
        if (request_.body.size() >= body_length_) {
            process_request();
        } else {
            read_more();
        }
        return;
    }

    const auto parsed = request_parser_.parse(request_, begin, end);
    head_size_ += static_cast<std::size_t>(parsed.second - begin);
    if (parsed.first == request_parser::bad || head_size_ > limits_.max_head_size) {
        write_stock_reply(reply::bad_request);
    } else if (parsed.first == request_parser::good) {
        handle_head(parsed.second, end);
    } else {
        read_more();
    }
}

void connection::handle_head(const char* rest, const char* end) {
    std::uint64_t length = 0;
    if (!request_content_length(length) || length > limits_.max_body_size) {
        write_stock_reply(reply::bad_request);
        return;
    }
    body_length_ = length;
    // Without a declared body, bytes after the head are ignored. With one,
    // everything that came in the read completing it stays in the body.
    if (body_length_ != 0) {
        request_.body.append(rest, end);
        if (request_.body.size() < body_length_) {
            body_pending_ = true;
            read_more();
            return;
        }
    }
    process_request();
}

bool connection::request_content_length(std::uint64_t& length) const {
    for (const header& h : request_.headers) {
        if (h.name == "Content-Length" || h.name == "content-length") return parse_length(h.value, length);
    }
    length = 0;
    return true;
}

void connection::process_request() {
    // The request time-out ends here; the handler's own time is not bounded.
    timer_.cancel();
    request_finished();
    try {
        request_handler_(request_, reply_);
    } catch (...) {
        // Whatever the handler left half-filled is replaced.
        reply_ = reply::stock_reply(reply::internal_server_error);
    }
    write_reply();
}

void connection::write_stock_reply(reply::status_type status) {
    timer_.cancel();
    request_finished();
    reply_ = reply::stock_reply(status);
    write_reply();
}

void connection::write_reply() {
    arm_timer(limits_.reply_timeout);
    boost::asio::async_write(
        socket_, reply_.to_buffers(),
        boost::asio::bind_executor(strand_, [self = shared_from_this()](const boost::system::error_code& error,
                                                                        std::size_t) { self->handle_write(error); }));
}

void connection::handle_write(const boost::system::error_code& error) {
    // No further operation is issued, so the connection is released and its
    // socket closed when this returns; a second request is never read.
    if (!error) {
        boost::system::error_code ignored;
        socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    }
}

void connection::arm_timer(std::chrono::milliseconds timeout) {
    timer_.expires_after(timeout);
    // The wait holds only a weak pointer: a pending time-out does not keep a
    // finished connection, or its descriptor, alive.
    std::weak_ptr<connection> weak = shared_from_this();
    timer_.async_wait(boost::asio::bind_executor(strand_, [weak](const boost::system::error_code& error) {
        if (auto self = weak.lock()) self->handle_timeout(error);
    }));
}

void connection::handle_timeout(const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted) return;
    // A wait that completed just before the timer was cancelled or re-armed
    // finds a later expiry (or a cancelled timer's old one) and does nothing.
    if (timer_.expiry() > boost::asio::steady_timer::clock_type::now()) return;
    // Closing cancels the pending read or write, whose handler then ends the
    // connection.
    boost::system::error_code ignored;
    socket_.close(ignored);
}

}  // namespace server3
}  // namespace http
