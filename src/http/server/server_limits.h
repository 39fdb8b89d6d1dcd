// Every size, count and time-out of the HTTP server, in one place. The
// defaults bound what one client can make the server hold: memory per
// connection, descriptors, and how long a connection may sit idle.
#pragma once

#include <chrono>
#include <cstddef>

namespace http {
namespace server3 {

// Every read of a connection lands in a buffer of this size.
constexpr std::size_t read_buffer_size = 8192;

// The largest HTTP version number (major or minor) the parser accepts; a
// larger one is a bad request, so the counters cannot overflow.
constexpr int max_version_number = 65535;

// Headers one request may carry, counted as they are parsed; one more is a
// bad request. Each costs a few dozen bytes beside its text, so a head of
// thousands of tiny headers would cost many times its size.
constexpr std::size_t max_header_count = 100;

// Backlog of the listening socket.
constexpr int listen_backlog = 128;

// Worker threads that run the server when start-up does not say otherwise.
// More than one, so that a handler that waits on a peer (an announcement's
// fetch-back, a probe of up to 12 s) does not stall every other client.
constexpr std::size_t default_thread_pool_size = 4;

// The bounds of one server; tests shorten the time-outs.
struct server_limits {
    // A request head (request line and headers) longer than this gets the
    // stock 400. A GET whose target carries a whole record can reach about
    // 400 KB, so the bound sits above it.
    std::size_t max_head_size = 512 * 1024;
    // A declared body longer than this gets the stock 400 and is never read.
    // A block of a full slot stays far below it.
    std::size_t max_body_size = 1024 * 1024;
    // Connections open at once, so clients cannot exhaust the descriptors.
    // A newcomer beyond it takes the place of the longest-waiting request of
    // the client address that holds the most connections.
    std::size_t max_connections = 256;
    // Time from accept to the complete request (head and body); then the
    // connection is closed without a reply.
    std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
    // Time to write the whole reply to a client that reads slowly or not at
    // all; then the connection is closed.
    std::chrono::milliseconds reply_timeout{std::chrono::seconds(60)};
    // Pause before accepting again after the process or system ran out of
    // descriptors, so the listener does not spin while none are free.
    std::chrono::milliseconds accept_retry_pause{100};
    // Pause after the release of a large request before free memory is
    // handed back, so that one hand-back serves a whole burst of releases.
    std::chrono::milliseconds memory_release_pause{200};
};

}  // namespace server3
}  // namespace http
