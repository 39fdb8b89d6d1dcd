// The network steps of the node's start-up and ordered stop, kept together
// so that start-up calls them at their places in its sequence: handing the
// advertised URL and the peer list to the peer client and synchronising the
// network clock, the peer lines of the status block, the API server on the
// API port with its status lines, the router port mapping in public-peer
// mode, the peer sync thread, and at shutdown stopping the peer client and
// the mapping, joining the sync thread, stopping the server and the gossip
// thread.
//
// Nothing is sent to a router unless public-peer mode is on; it is off
// unless "varnel.conf" or an option switches it on.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "net/natmapper.h"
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

    // The advertised URL first (so that the peer cache cannot register the
    // node's own URL), then the peer list, then one time synchronisation
    // with the peers (its result is not used).
    static void handOverPeers(const CNodeOptions::settings& settings);

    // The status block's peer lines (only for a non-empty peer list): peer
    // sync, the best peer's tip and hash, the first configured peer.
    static void printPeerLines(const CNodeOptions::settings& settings, std::ostream& out);

    // When the API port is not empty: creates the API server on all
    // addresses with the server's default of four workers (announces that
    // wait for a fetch hold at most two of them), starts the thread that
    // runs it and prints
    // its lines, then the public-peer mode line: "[off]" when the mode is
    // off (the router is not contacted), else the mapping is started for the
    // port's decimal value and its outcome printed ("[mapped]" with method
    // and external port, or "[pending]" with the mapper's message). A port
    // text that is not a number from 1 to 65535, or a server that cannot be
    // created, prints the failure line with the reason, and the node goes
    // on without a server and without a mapping.
    void startApi(const CNodeOptions::settings& settings, std::ostream& out);
    // When the peer list is not empty: starts the peer sync thread (its
    // arguments are the process's command line) and prints its line.
    void startPeerSync(const CNodeOptions::settings& settings, int argc, char** argv, std::ostream& out);
    // First step of the stop: every peer operation ends at its next check,
    // the sync thread's pause ends, and the mapping (when started) is
    // renewed no more and removed.
    void stopPeerClientAndMapping();
    // After the workers are joined: joins the peer sync thread (when started).
    void joinPeerSync();
    // Last step of the stop: stops the server (when one exists), joins its
    // thread and ends the announce fetches; then ends the gossip thread.
    void stopApi();

    // True while an API server exists.
    bool hasApiServer() const { return server_ != nullptr; }

private:
    std::unique_ptr<http::server3::server> server_;  // the API server, when it could be created
    std::thread serverThread_;                       // runs server_->run()
    CNatMapper natMapper_;                           // made in every case; started only in public-peer mode
    std::thread syncThread_;                         // the peer sync thread, when peers are configured
};
