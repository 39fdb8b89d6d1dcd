// The HTTP/1.0 server of the node's API: it listens on one address and port,
// accepts connections and serves one request on each (see connection.h),
// with a pool of worker threads running every handler.
//
// The acceptor keeps accepting after any error but a deliberate stop,
// pausing briefly when descriptors ran out. At most max_connections are open
// at once: a newcomer beyond that takes the place of the connection whose
// request has waited longest, from the client address holding the most
// connections (connection_registry.h); it is closed only when every open
// connection is already past its request. Memory that large requests held is
// handed back to the system shortly after they are released.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/server/connection.h"
#include "http/server/handler_function.h"
#include "http/server/server_limits.h"

namespace http {
namespace server3 {

class server {
public:
    // Resolves address and port (a port may be a number or a service name;
    // "0" picks a free one), opens, binds with reuse-address and listens,
    // then arms the first accept. Every request is handed to handler. Throws
    // boost::system::system_error when resolving, opening, binding or
    // listening fails (a port in use, say). A pool size of 0 is taken as 1.
    server(const std::string& address, const std::string& port, request_handler_function handler,
           std::size_t thread_pool_size = default_thread_pool_size, const server_limits& limits = server_limits());
    ~server();
    server(const server&) = delete;
    server& operator=(const server&) = delete;

    // Runs the I/O service on thread_pool_size threads and returns when all
    // have ended, after stop(). Blocks its caller.
    void run();

    // Stops the I/O service, so that run() returns; pending operations are
    // abandoned. May be called from any thread, also before run().
    void stop();

    // The port the server listens on, the chosen one when "0" was asked.
    unsigned short port() const { return port_; }

private:
    // Arms an accept into a fresh connection.
    void start_accept();
    // Completion of an accept: makes room when the bound is reached, starts
    // the connection (or closes it when no room can be made), and accepts
    // again.
    void handle_accept(const boost::system::error_code& error);
    // A large request was released: hands free memory back to the system
    // after a short pause, once for every burst of releases.
    void schedule_memory_release();

    const server_limits limits_;                      // bounds of every connection
    connection_registry connections_;                 // the open connections by client address
    const request_handler_function request_handler_;  // shared by every connection
    const std::size_t thread_pool_size_;              // threads that run the I/O service
    // Declared after what connections refer to, so that connections still
    // pending when the server is destroyed are released first.
    boost::asio::io_context io_context_;
    boost::asio::ip::tcp::acceptor acceptor_;     // the listening socket
    boost::asio::steady_timer accept_pause_;      // the pause after running out of descriptors
    boost::asio::steady_timer memory_release_;    // the pause before handing memory back
    std::atomic<bool> release_armed_{false};      // memory_release_ is waiting; whoever sets it arms it
    std::shared_ptr<connection> new_connection_;  // receives the next accepted connection
    unsigned short port_ = 0;                     // the bound port
};

}  // namespace server3
}  // namespace http
