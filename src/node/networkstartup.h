// The network steps of the node's start-up and ordered stop, kept together
// so that start-up calls them at their places in its sequence: the API
// server on the API port with its status lines, and, at shutdown, stopping
// the server and joining its thread.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "node/nodeoptions.h"

namespace http {
namespace server3 {
class server;
}
}  // namespace http

class CNetworkStartup {
public:
    CNetworkStartup();
    // Stops and joins whatever still runs.
    ~CNetworkStartup();
    CNetworkStartup(const CNetworkStartup&) = delete;
    CNetworkStartup& operator=(const CNetworkStartup&) = delete;

    // When the API port is not empty: creates the API server on all
    // addresses with one worker, starts the thread that runs it and prints
    // its line; a server that cannot be created prints the failure line with
    // the reason, and the node goes on without it.
    void startApi(const CNodeOptions::settings& settings, std::ostream& out);
    // True while a server exists.
    bool hasApi() const { return server_ != nullptr; }
    // The port the server listens on, 0 without a server.
    unsigned short apiPort() const;

    // Stops the server (when one exists) and joins its thread.
    void stopApi();

private:
    std::unique_ptr<http::server3::server> server_;  // the API server, when it could be created
    std::thread serverThread_;                       // runs server_->run()
};
