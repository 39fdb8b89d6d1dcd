#include "http/server.h"

#include <thread>
#include <vector>

#include <boost/asio/error.hpp>

namespace http {
namespace server3 {

namespace {

// Accept errors that mean the process or the system is short of descriptors
// or memory: retrying at once would only spin.
bool is_exhaustion(const boost::system::error_code& error) {
    return error == boost::asio::error::no_descriptors || error == boost::system::errc::too_many_files_open_in_system ||
           error == boost::asio::error::no_buffer_space || error == boost::asio::error::no_memory;
}

}  // namespace

server::server(const std::string& address, const std::string& port, request_handler_function handler,
               std::size_t thread_pool_size, const server_limits& limits)
    : limits_(limits),
      request_handler_(std::move(handler)),
      thread_pool_size_(thread_pool_size == 0 ? 1 : thread_pool_size),
      acceptor_(io_context_),
      accept_pause_(io_context_) {
    boost::asio::ip::tcp::resolver resolver(io_context_);
    const auto results = resolver.resolve(address, port);
    if (results.empty()) throw boost::system::system_error(boost::asio::error::host_not_found);
    const boost::asio::ip::tcp::endpoint endpoint = *results.begin();
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen(listen_backlog);
    port_ = acceptor_.local_endpoint().port();
    start_accept();
}

void server::run() {
    std::vector<std::thread> threads;
    threads.reserve(thread_pool_size_);
    for (std::size_t i = 0; i < thread_pool_size_; ++i) {
        threads.emplace_back([this] {
            // Handlers catch what they expect; should one still throw (out
            // of memory), it loses its connection and the thread goes on.
            for (;;) {
                try {
                    io_context_.run();
                    return;
                } catch (...) {}
            }
        });
    }
    for (std::thread& t : threads) t.join();
}

void server::stop() { io_context_.stop(); }

void server::start_accept() {
    new_connection_ = std::make_shared<connection>(io_context_, request_handler_, limits_, open_connections_);
    acceptor_.async_accept(new_connection_->socket(),
                           [this](const boost::system::error_code& error) { handle_accept(error); });
}

void server::handle_accept(const boost::system::error_code& error) {
    if (!error) {
        if (open_connections_.load() >= limits_.max_connections) {
            boost::system::error_code ignored;
            new_connection_->socket().close(ignored);
        } else {
            new_connection_->start();
        }
        start_accept();
        return;
    }
    // Only a deliberate stop ends accepting; any other error is retried, so
    // one failure does not end the API for good.
    if (error == boost::asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (is_exhaustion(error)) {
        accept_pause_.expires_after(limits_.accept_retry_pause);
        accept_pause_.async_wait([this](const boost::system::error_code& e) {
            if (!e) start_accept();
        });
        return;
    }
    start_accept();
}

}  // namespace server3
}  // namespace http
