// Maps the node's public TCP port on a home router so that other nodes can
// reach its API: NAT-PMP first, then UPnP IGD, then the router tools
// "upnpc" and "natpmpc". The mapping is renewed on a thread of its own and
// removed on stop; the outcome of every attempt is published as one
// process-wide status record that start-up, the console and the API read.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

class CNatMapper {
public:
    struct status {
        bool enabled = false;      // switched on from start until stop
        bool mapped = false;       // the last attempt mapped the port
        std::int32_t internal_port = 0;
        std::int32_t external_port = 0;  // equal to internal_port when written
        std::string method;              // "NAT-PMP" or "UPnP" when mapped
        std::string external_address;    // the router's public IPv4 address when known
        std::string message;             // the last progress or failure text
    };

    CNatMapper();
    ~CNatMapper();
    CNatMapper(const CNatMapper&) = delete;
    CNatMapper& operator=(const CNatMapper&) = delete;

    // Validates the port, publishes "starting", makes one attempt on the
    // caller's thread and starts the renewal thread.
    bool start(std::int32_t port, std::int32_t lease_seconds);
    // Ends the renewal thread and removes the mapping; nothing when not active.
    void stop();
    // A consistent copy of the published status.
    static status currentStatus();

private:
    bool mapOnce();
    void run();
    void clearMapping();
    static void updateStatus(bool enabled, bool mapped, std::int32_t internal_port, std::int32_t external_port,
                             const std::string& method, const std::string& external_address,
                             const std::string& message);

    std::int32_t port = 0;
    std::int32_t lease_seconds = 3600;
    std::atomic<bool> active{false};
    std::thread worker;
};
