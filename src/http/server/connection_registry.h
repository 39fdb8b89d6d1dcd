// The open connections of one HTTP server, by client address. The server
// counts its connections here against max_connections and, when the bound
// is reached, asks for the connection to close to make room for a newcomer:
// of the address that holds the most connections, the one whose request
// (head, or the body the head declared) has waited longest. So one client's slow connections can never shut other
// clients out, while one client may still hold many connections as long as
// there is room.
//
// Every address counts alike, loopback ones too. The registry holds weak
// pointers only: it never keeps a connection alive. All calls are thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "ledger/threadsafety.h"

namespace http {
namespace server3 {

class connection;

class connection_registry {
public:
    // Called, outside the registry's lock, after a connection that held at
    // least large_request_bytes of request was removed.
    using release_function = std::function<void()>;

    connection_registry() = default;
    connection_registry(const connection_registry&) = delete;
    connection_registry& operator=(const connection_registry&) = delete;

    // Sets the function told about the release of large requests.
    void set_large_release(release_function released);

    // Counts a started connection from address, waiting for its request.
    // Returns its id for the calls below (never 0).
    std::uint64_t add(const std::string& address, std::weak_ptr<connection> conn);
    // The request of connection id is complete (or refused): it is no longer
    // a candidate for eviction, though it still counts.
    void request_done(std::uint64_t id);
    // Forgets connection id (no-op when it was taken as a victim already).
    // held_bytes is what its request held, to tell large releases.
    void remove(std::uint64_t id, std::size_t held_bytes);

    // Connections counted now.
    std::size_t size() const;

    // Makes room for a newcomer: of the addresses that have a connection
    // still waiting for its request, takes the one that holds the most
    // connections, and of its waiting ones the one started first, which stops
    // counting at once. victim is that connection for the caller to close
    // (null when it is ending already). False, nothing taken, when no
    // connection waits for its request.
    bool take_victim(std::shared_ptr<connection>& victim);

    // A request holding this many bytes or more makes its release large.
    static constexpr std::size_t large_request_bytes = 64 * 1024;

private:
    struct entry {
        std::string address;          // the client's address
        std::weak_ptr<connection> c;  // the connection itself
        bool waiting = true;          // its request is not complete yet
    };
    struct per_address {
        std::size_t count = 0;            // connections counted from it
        std::set<std::uint64_t> waiting;  // ids of those waiting for their request, oldest first
    };

    // Drops id from the tables; false when it was not there.
    bool erase_locked(std::uint64_t id) REQUIRES(mutex_);

    mutable CMutex mutex_;
    std::uint64_t next_id_ GUARDED_BY(mutex_) = 1;                         // ids grow with start order
    std::unordered_map<std::uint64_t, entry> entries_ GUARDED_BY(mutex_);  // counted connections by id
    std::unordered_map<std::string, per_address> by_address_ GUARDED_BY(mutex_);
    release_function large_release_ GUARDED_BY(mutex_);  // told after a large release
};

}  // namespace server3
}  // namespace http
