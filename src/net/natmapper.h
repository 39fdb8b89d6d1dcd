// Maps the node's public TCP port on a home router so that other nodes can
// reach its API: NAT-PMP first, then UPnP IGD, then the router tools
// "upnpc" and "natpmpc". The mapping is renewed on a thread of its own and
// removed on stop; the outcome of every attempt is published as one
// process-wide status record that start-up, the console and the API read.
//
// The router tools run without a shell: the program found on the search
// path, with an argument list, its error output merged into its output,
// for at most a bounded time, after which it is killed by its process id.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "net/natpmp.h"
#include "net/routerlimits.h"
#include "net/upnp.h"

class CNatMapper {
public:
    struct status {
        bool enabled = false;  // switched on from start until stop
        bool mapped = false;   // the last attempt mapped the port
        std::int32_t internal_port = 0;
        std::int32_t external_port = 0;  // equal to internal_port when written
        std::string method;              // "NAT-PMP" or "UPnP" when mapped
        std::string external_address;    // the router's public IPv4 address when known
        std::string message;             // the last progress or failure text
    };

    // Where the mapper looks for routers and tools, and its time bounds; the
    // defaults are the real ones (tests point them at 127.0.0.1).
    struct options {
        natpmp::endpoint natpmp;
        upnp::search upnp;
        bool tool_path_given = false;  // search tool_path instead of the environment's "PATH"
        std::string tool_path;
        int tool_timeout_ms = routerlimits::tool_timeout_ms;
        int wait_step_ms = 1000;  // one step of the renewal wait (a second)
    };

    CNatMapper();
    explicit CNatMapper(const options& settings);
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

    // The lease start keeps: the requested one, or 3600 for 300 s or less.
    static std::int32_t leaseFor(std::int32_t requested);
    // The wait between renewals: half the lease, at least 300 s.
    static std::int32_t renewalWaitSeconds(std::int32_t lease);

    // --- The router tools ---------------------------------------------------

    // The first directory of the search list holding a file named name that
    // this process may execute, joined with "/" and name; empty when none.
    // The list is pathValue followed by ":/usr/local/bin:/opt/homebrew/bin",
    // or "/usr/local/bin:/opt/homebrew/bin:/usr/bin:/bin:/usr/sbin:/sbin"
    // when pathValue is null or empty. Empty entries are skipped.
    static std::string findExecutable(const std::string& name, const char* pathValue);
    // The same with the environment's "PATH".
    static std::string findExecutable(const std::string& name);

    // Runs argv[0] with the other arguments, without a shell, its standard
    // input on "/dev/null" and its output and error output read together.
    // Everything it writes (up to a cap) when it ends by itself; empty when
    // it cannot be started or keepGoing was cleared; "router tool timed out"
    // when it was still running after timeoutMs and was killed.
    static std::string runCommand(const std::vector<std::string>& argv, int timeoutMs,
                                  const std::atomic<bool>* keepGoing = nullptr);

    // A failure when the lower-case output holds "failed", "not found",
    // "no igd", "error", "can't" or "cannot"; else a success when it holds
    // "is redirected to internal", "AddPortMapping() returned", "Mapped
    // public port" or "mapping successful".
    static bool outputLooksSuccessful(const std::string& output);
    // The address after "ExternalIPAddress = ", else after "Public IP
    // address : ".
    static std::string parseExternalIp(const std::string& output);
    // The trimmed rest of the line after the first token; empty without it.
    static std::string parseAfterToken(const std::string& text, const std::string& token);
    // The last line holding more than line ends, trimmed; empty when none.
    static std::string lastLine(const std::string& text);

private:
    bool mapOnce();
    void run();
    void clearMapping();
    static void updateStatus(bool enabled, bool mapped, std::int32_t internal_port, std::int32_t external_port,
                             const std::string& method, const std::string& external_address,
                             const std::string& message);
    // findExecutable with the search list of the options.
    std::string findTool(const std::string& name) const;

    std::int32_t port = 0;
    std::int32_t lease_seconds = routerlimits::default_lease_seconds;
    std::atomic<bool> active{false};
    std::thread worker;
    options settings;  // router addresses, tool search list and bounds
};
