#include "http/server/server.h"

#include <thread>
#include <vector>

#include <boost/asio/error.hpp>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace http {
namespace server3 {

namespace {

// Accept errors that mean the process or the system is short of descriptors
// or memory: retrying at once would only spin.
bool is_exhaustion(const boost::system::error_code& error) {
    return error == boost::asio::error::no_descriptors || error == boost::system::errc::too_many_files_open_in_system ||
           error == boost::asio::error::no_buffer_space || error == boost::asio::error::no_memory;
}

// Hands the free memory of every allocator arena back to the system. The
// allocator keeps what a burst of large requests freed for reuse, which after
// a few hundred of them is hundreds of megabytes held for nothing.
void release_free_memory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace

server::server(const std::string& address, const std::string& port, request_handler_function handler,
               std::size_t thread_pool_size, const server_limits& limits)
    : limits_(limits),
      request_handler_(std::move(handler)),
      thread_pool_size_(thread_pool_size == 0 ? 1 : thread_pool_size),
      acceptor_(io_context_),
      accept_pause_(io_context_),
      memory_release_(io_context_) {
    connections_.set_large_release([this] { schedule_memory_release(); });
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

server::~server() {
    // Connections still pending are released with the I/O context below;
    // they must not arm a timer of a server that is going away.
    connections_.set_large_release(nullptr);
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
    new_connection_ = std::make_shared<connection>(io_context_, request_handler_, limits_, connections_);
    acceptor_.async_accept(new_connection_->socket(),
                           [this](const boost::system::error_code& error) { handle_accept(error); });
}

void server::handle_accept(const boost::system::error_code& error) {
    if (!error) {
        bool room = connections_.size() < limits_.max_connections;
        if (!room) {
            std::shared_ptr<connection> victim;
            room = connections_.take_victim(victim);
            if (victim) victim->evict();
        }
        if (room) {
            new_connection_->start();
        } else {
            boost::system::error_code ignored;
            new_connection_->socket().close(ignored);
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

void server::schedule_memory_release() {
    // Only the caller that arms the flag touches the timer, until its wait
    // has completed and cleared the flag again.
    if (release_armed_.exchange(true)) return;
    memory_release_.expires_after(limits_.memory_release_pause);
    memory_release_.async_wait([this](const boost::system::error_code& error) {
        release_armed_.store(false);
        if (!error) release_free_memory();
    });
}

}  // namespace server3
}  // namespace http
